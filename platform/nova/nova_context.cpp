// Contexts: made on a device with everything the rooms need, ended with everything
// made through them, and the table of their operations.
#include "nova_context.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "hooks.h"
#include "nova_device.h"
#include "nova_library.h"
#include "nova_ops.h"
#include "report.h"

using platform::Fault;

namespace platform::nova {
namespace {

std::unordered_set<GpuContext*>& contexts() {
    static std::unordered_set<GpuContext*> all;
    return all;
}

void printStatistics(GpuContextState* s) {
    const char* setting = std::getenv("VORTHANE_STATS");
    if (!setting || !setting[0] || std::strcmp(setting, "0") == 0) return;
    std::fprintf(stderr,
                 "vorthane: nova: %" PRIu64 " submissions, %" PRIu64 " frames copied out, %" PRIu64
                 " draws, %" PRIu64 " pipelines built\n",
                 s->submitted, s->framesCopied, s->draws, s->pipelinesBuilt);
    report<Report::NOVA_FRAME_PATH>(s->sharedTargets ? "two images in shared memory"
                                                     : "the device's own, read back",
                                    threadsChosen(), driversChosen());
}

// The device and frames, then what every draw may fall back on: a white texture
// and a default sampler for the units with nothing bound.
uint32_t makeState(GpuContextState* s, uint32_t* index) {
    uint32_t code = makeDevice(s, index);
    if (code) return code;
    if ((code = makeFrames(s))) return code;
    const VkClearColorValue white{{1.0f, 1.0f, 1.0f, 1.0f}};
    s->whiteTexture = makeTexture(s, &code, 1, 1, false, white);
    if (!s->whiteTexture) return code;
    s->defaultSampler = makeSampler(s, &code);
    if (!s->defaultSampler) return code;
    return GPU_OK;
}

// Ends everything the context made, also after a creation that stopped half way.
void teardown(GpuContextState* s) {
    releaseSpareImages(s);
    detachBitmap(s);
    if (s->device) {
        // The one device-wide wait: nothing may be in flight while everything goes.
        vkDeviceWaitIdle(s->device);
        // Work still being recorded is never submitted: count it as finished too, so
        // everything it used can go now.
        s->recording = false;
        s->inPass = false;
        s->submitted = s->recordingSerial();
        s->completed = s->submitted;
        for (FrameSlot& slot : s->slots) slot.serial = 0;
        for (GpuShaderPipeline* p : std::vector<GpuShaderPipeline*>(s->shaderPipelines.begin(),
                                                                    s->shaderPipelines.end()))
            freeShaderPipeline(s, p);
        for (GpuShader* shader : s->shaders) delete shader;
        s->shaders.clear();
        for (GpuTexture* texture : s->textures) freeTexture(s, texture);
        s->textures.clear();
        for (GpuSampler* sampler : s->samplers) freeSampler(s, sampler);
        s->samplers.clear();
        for (GpuVertexBuffer* buffer : s->vertexBuffers) {
            freeBuffer(s, buffer->core);
            delete buffer;
        }
        s->vertexBuffers.clear();
        for (GpuDataBuffer* buffer : s->dataBuffers) {
            freeBuffer(s, buffer->core);
            delete buffer;
        }
        s->dataBuffers.clear();
        if (s->whiteTexture) freeTexture(s, s->whiteTexture);
        if (s->defaultSampler) freeSampler(s, s->defaultSampler);
        retireAllPipelines(s);
        freeTarget(s);
        collect(s);
        freeFrames(s);
        freeDevice(s);
    }
    delete s;
}

void destroyContext(GpuContext* context) {
    if (!contexts().erase(context)) return;
    GpuContextState* s = context->state;
    printStatistics(s);
    teardown(s);
    delete context;
}

void destroy(GpuContext* context) {
    // Ending a context cannot fail: the hook only records the call.
    platform::enter("Destroy");
    destroyContext(context);
}

constexpr GpuContextOps kOps = {
    .BindRenderTarget = bindRenderTarget,
    .Clear = clear,
    .Submit = submit,
    .CompileShader = compileShader,
    .ReleaseShaderLog = releaseShaderLog,
    .CreateShaderPipeline = createShaderPipeline,
    .ShaderDataSize = shaderDataSize,
    .DestroyShader = destroyShader,
    .DestroyShaderPipeline = destroyShaderPipeline,
    .BindShaderPipeline = bindShaderPipeline,
    .SetState = setState,
    .SetDepthCompare = setDepthCompare,
    .SetFrontFace = setFrontFace,
    .SetViewport = setViewport,
    .CreateTexture = createTexture,
    .TexUpdateImage = texUpdateImage,
    .SetTexParameters = setTexParameters,
    .GenerateMipMaps = generateMipMaps,
    .DestroyTexture = destroyTexture,
    .CreateTexSampler = createTexSampler,
    .SetSamplerParameters = setSamplerParameters,
    .DestroySampler = destroySampler,
    .BindTexture = bindTexture,
    .CreateVertexBufferObject = createVertexBufferObject,
    .DescribeVertexArray = describeVertexArray,
    .VBOLock = vboLock,
    .BindVertexAttribute = bindVertexAttribute,
    .DestroyVertexBuffer = destroyVertexBuffer,
    .CreateDataBuffer = createDataBuffer,
    .SetupSubBuffer = setupSubBuffer,
    .LockDataBuffer = lockDataBuffer,
    .BindDataBuffer = bindDataBuffer,
    .DestroyDataBuffer = destroyDataBuffer,
    .UnlockBuffer = unlockBuffer,
    .DrawIndexed = drawIndexed,
    .Destroy = destroy,
};

}  // namespace

GpuContext* createContext(uint32_t* errCode, const TagItem* tags) {
    const Fault fault = platform::enter("CreateContext", [&] {
        return "screen=" + std::to_string(tags::value(tags, GPUTAG_Screen, 0));
    });
    if (fault == Fault::Fail) {
        setError(errCode, GPU_ERR_FAULT_INJECTED);
        return nullptr;
    }
    if (!instance()) {
        std::fprintf(stderr, "vorthane: nova: the library is not open\n");
        setError(errCode, GPU_ERR_NO_DEVICE);
        return nullptr;
    }
    uint32_t code = GPU_OK;
    tags::forEach(tags, [&](Tag tag, uintptr_t value) {
        if (tag != GPUTAG_Screen || value != 0) code = GPU_ERR_UNSUPPORTED;
    });
    if (code) {
        setError(errCode, code);
        return nullptr;
    }

    auto* s = new GpuContextState;
    uint32_t index = 0;
    if ((code = makeState(s, &index))) {
        teardown(s);
        setError(errCode, code);
        return nullptr;
    }
    auto* context = new GpuContext{};
    s->owner = context;
    context->deviceName = s->deviceName.c_str();
    context->driverName = s->driverName.c_str();
    context->deviceIndex = index;
    context->state = s;
    context->ops = &kOps;
    contexts().insert(context);
    setError(errCode, fault == Fault::FailKeep ? GPU_ERR_FAULT_INJECTED : GPU_OK);
    return context;
}

void destroyAllContexts() {
    while (!contexts().empty()) destroyContext(*contexts().begin());
}

}  // namespace platform::nova
