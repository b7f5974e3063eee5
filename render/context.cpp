/*
 * Wraps the Warp3D Nova calls that make a context, attach colour and depth targets, build a shader
 * pipeline and set the drawing state. The context comes first, since the GPU calls after it go
 * through it; two compiled shaders are then joined into the pipeline that setRenderState binds. A
 * failed creation or a wrong data size is printed here and handed back as null or false, which
 * leaves the caller to stop and to release what it already holds.
 */
#include "context.h"

#include <cinttypes>
#include <cstdio>

const float opaqueBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};
// The far end of the depth range: with the "less" comparison in setRenderState, anything nearer
// than 1.0 passes against a freshly cleared buffer.
const double clearDepth = 1.0;
// Two 4x4 float matrices of 64 bytes each and a light position of four floats: 64 + 64 + 16 = 144.
// A change to VertexShaderData has to change this number and the shader's block with it.
const uint64_t expectedShaderDataSize = 144;

void printGpuFailure(const char* operation, uint32_t errCode) {
    printf("context->%s() failed (%u): %s\n", operation, errCode, IW3DNova->ErrorText(errCode));
}

GpuContext* createGpuContext(uint32_t* errCode) {
    GpuContext* context = IW3DNova->CreateContextTags(errCode, GPUTAG_Screen, 0, TAG_DONE);
    if (!context) {
        puts(
            "ERROR: Couldn't create a Warp3D Nova context for the Workbench/default public "
            "screen.");
    }
    return context;
}

void composeTitleText(char* titleText, const char* programName, const GpuContext* context) {
    snprintf(titleText, 1024, "%s: GPU: %u, %s (%s)", programName, context->deviceIndex,
             context->deviceName, context->driverName);
}

void bindColourTarget(GpuContext* context, BitMap* backBuffer) {
    context->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap, backBuffer,
                                  TAG_DONE);
}

void bindDepthTarget(GpuContext* context) {
    context->BindRenderTargetTags(nullptr, GPU_ATTACH_DEPTH, GPUTAG_DepthBuffer, 0, TAG_DONE);
}

void clearTarget(GpuContext* context) {
    context->Clear(nullptr, opaqueBlack, &clearDepth, nullptr);
}

namespace {

// Takes the address of the pointer so that it can be cleared too, which leaves the caller no
// pointer to a released log.
void releaseLog(GpuContext* context, char** shaderLog) {
    context->ReleaseShaderLog(*shaderLog);
    *shaderLog = nullptr;
}

}  // namespace

GpuShader* compileShader(GpuContext* context, const char* fileName, uint32_t* errCode,
                         char** shaderLog, Bool16 verbose) {
    GpuShader* shader =
        context->CompileShaderTags(errCode, GPUTAG_ShaderFile, fileName, GPUTAG_ShaderLog,
                                   shaderLog, GPUTAG_ShaderLogLevel, 200, TAG_DONE);
    if (!shader) {
        printf("Compiling %s failed (%u) with error: %s\n", fileName, *errCode,
               IW3DNova->ErrorText(*errCode));
        if (*shaderLog) {
            printf("Log:\n%s\n", *shaderLog);
            releaseLog(context, shaderLog);
        }
        return nullptr;
    }
    if (*shaderLog) {
        if (verbose) printf("Log:\n%s\n", *shaderLog);
        releaseLog(context, shaderLog);
    }
    return shader;
}

GpuShaderPipeline* createShaderPipeline(GpuContext* context, GpuShader* vertShader,
                                        GpuShader* fragShader, uint32_t* errCode) {
    GpuShaderPipeline* pipeline = context->CreateShaderPipelineTags(
        errCode, GPUTAG_PipelineShader, vertShader, GPUTAG_PipelineShader, fragShader, TAG_DONE);
    if (!pipeline) {
        printf("Creating the shader pipeline failed (%u) with error: %s\n", *errCode,
               IW3DNova->ErrorText(*errCode));
    }
    return pipeline;
}

bool checkShaderDataSize(GpuContext* context, GpuShader* vertShader, uint64_t* dataSize) {
    *dataSize = context->ShaderDataSize(vertShader);
    // The match must be exact: a larger block is refused just as a smaller one is, because the
    // buffer is filled by the offsets of VertexShaderData.
    if (*dataSize != expectedShaderDataSize) {
        printf("ERROR: Expected the vertex shader's data size to be %" PRIu64
               " bytes, but it was %" PRIu64
               " instead. Did you update the shader without updating VertexShaderData?",
               expectedShaderDataSize, *dataSize);
        return false;
    }
    return true;
}

void setRenderState(GpuContext* context, GpuShaderPipeline* shaderPipeline) {
    context->BindShaderPipeline(nullptr, shaderPipeline);
    context->SetState(nullptr, GPU_STATE_DEPTH_TEST, 1);
    context->SetState(nullptr, GPU_STATE_DEPTH_WRITE, 1);
    context->SetDepthCompare(nullptr, GPU_COMPARE_LESS);
    // Has to agree with the corner order in cubeVertices and with the negative viewport height in
    // resize. Reversing one of these alone would make the culling drop the outward faces.
    context->SetFrontFace(nullptr, GPU_FRONT_CCW);
    context->SetState(nullptr, GPU_STATE_CULL_BACK, 1);
}
