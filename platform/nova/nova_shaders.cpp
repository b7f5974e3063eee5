// Shaders (a checked SPIR-V module each) and shader pipelines (a vertex and a fragment
// shader linked by their interface).
#include "nova_shaders.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file.h"
#include "hooks.h"
#include "nova_clipspace.h"
#include "nova_context.h"
#include "nova_library.h"
#include "nova_ops.h"
#include "report.h"

namespace platform::nova {
namespace {

// Logs are handed out in memory the caller gives back with ReleaseShaderLog.
char* copyText(const std::string& text) {
    // The extra byte carries the terminator, so "abc" takes 4 bytes. The memory comes from malloc
    // because releaseShaderLog gives it back with free. When the allocation fails the result is
    // null: the caller gets no log, and the outcome of the compile stays the same.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A value outside the listed ones falls past the switch and counts as GPU_ERR_BAD_SHADER, so a
// failure can never come out as GPU_OK by accident.
uint32_t fromFailure(spirv::Failure failure) {
    switch (failure) {
        case spirv::Failure::None: return GPU_OK;
        case spirv::Failure::FileNotFound: return GPU_ERR_FILE_NOT_FOUND;
        case spirv::Failure::FileRead: return GPU_ERR_FILE_READ;
        case spirv::Failure::NotSpirv: return GPU_ERR_BAD_SHADER;
        case spirv::Failure::Interface: return GPU_ERR_SHADER_INTERFACE;
    }
    return GPU_ERR_BAD_SHADER;
}

}  // namespace

// The pipeline must be one of the context's own, since its fields are read at once. The id and the
// last use are passed on before the delete, and the render state lets go of the pointer so that no
// later draw follows it to freed memory.
void freeShaderPipeline(GpuContextState* s, GpuShaderPipeline* pipeline) {
    retirePipelines(s, pipeline->id, pipeline->lastUse);
    if (s->rs.pipeline == pipeline) s->rs.pipeline = nullptr;
    s->shaderPipelines.erase(pipeline);
    delete pipeline;
}

// Each failure sets the error code and returns null, with nothing added to the context. A shader
// that is returned belongs to `shaders` until destroyShader.
GpuShader* compileShader(GpuContext* c, uint32_t* errCode, const TagItem* tags) {
    GpuContextState* s = c->state;
    const char* path = reinterpret_cast<const char*>(tags::value(tags, GPUTAG_ShaderFile, 0));
    char** logOut = reinterpret_cast<char**>(tags::value(tags, GPUTAG_ShaderLog, 0));
    const uintptr_t level = tags::value(tags, GPUTAG_ShaderLogLevel, 0);
    // The caller's log pointer never keeps what it held before.
    if (logOut) *logOut = nullptr;
    uint32_t code = GPU_OK;
    tags::forEach(tags, [&](Tag tag, uintptr_t) {
        if (tag != GPUTAG_ShaderFile && tag != GPUTAG_ShaderLog && tag != GPUTAG_ShaderLogLevel)
            code = GPU_ERR_UNSUPPORTED;
    });
    // An unknown tag keeps its own error. Otherwise a missing path or a log level above 200 is
    // illegal input: 200 passes, 201 does not.
    if (!code && (!path || level > 200)) code = GPU_ERR_ILLEGAL_INPUT;
    if (code) {
        setError(errCode, code);
        return nullptr;
    }

    spirv::LoadedModule loaded = spirv::loadModule(path, s->shaderLimits);
    if (loaded.failure != spirv::Failure::None) {
        if (loaded.failure == spirv::Failure::FileNotFound) platform::sayRunFileMissing(path);
        // A failed load hands out its log whatever the level; a successful one does so only for a
        // level above 0.
        if (logOut && !loaded.log.empty()) *logOut = copyText(loaded.log);
        setError(errCode, fromFailure(loaded.failure));
        return nullptr;
    }
    // This has to come before the module is created, because the size and the pointer given to
    // Vulkan are taken from the rewritten words.
    if (loaded.info.stage == spirv::Stage::Vertex && !s->depthClipControl)
        loaded.words = remapClipDepth(std::move(loaded.words));
    auto module = std::make_shared<ModuleRef>();
    module->device = s->device;
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes: 300 words give 1200.
    info.codeSize = loaded.words.size() * sizeof(uint32_t);
    info.pCode = loaded.words.data();
    if ((code = fromVk(vkCreateShaderModule(s->device, &info, nullptr, &module->module)))) {
        module->module = VK_NULL_HANDLE;
        setError(errCode, code);
        return nullptr;
    }
    // The module is shared, so pipelines can hold it beyond this shader's life.
    auto* shader = new GpuShader{std::move(module), std::move(loaded.info)};
    s->shaders.insert(shader);
    if (logOut && level > 0 && !loaded.log.empty()) *logOut = copyText(loaded.log);
    setError(errCode, GPU_OK);
    return shader;
}

void releaseShaderLog(GpuContext*, char* log) { std::free(log); }

// An unknown or null shader gives 0, the same answer as a shader whose block size is 0.
uint64_t shaderDataSize(GpuContext* c, GpuShader* shader) {
    if (!shader || !c->state->shaders.count(shader)) return 0;
    return shader->info.dataBlockSize;
}

// The pointer is looked up before it is followed, so null or a shader already destroyed is
// ignored.
void destroyShader(GpuContext* c, GpuShader* shader) {
    // Pipelines linked from the shader keep its module alive for themselves.
    if (shader && c->state->shaders.erase(shader)) delete shader;
}

// The link goes in three steps: gather the shaders from the tags, check that their interfaces fit,
// then have the device pipeline built. Only a pipeline that passes all three enters the context.
GpuShaderPipeline* createShaderPipeline(GpuContext* c, uint32_t* errCode, const TagItem* tags) {
    GpuContextState* s = c->state;
    uint32_t code = GPU_OK;
    GpuShader* vertex = nullptr;
    GpuShader* fragment = nullptr;
    uint32_t vertexCount = 0;
    uint32_t fragmentCount = 0;
    tags::forEach(tags, [&](Tag tag, uintptr_t value) {
        if (tag != GPUTAG_PipelineShader) {
            code = GPU_ERR_UNSUPPORTED;
            return;
        }
        auto* shader = reinterpret_cast<GpuShader*>(value);
        if (!shader || !s->shaders.count(shader)) {
            // An error found earlier in the tags is kept.
            if (!code) code = GPU_ERR_ILLEGAL_INPUT;
            return;
        }
        if (shader->info.stage == spirv::Stage::Vertex) {
            vertex = shader;
            ++vertexCount;
        } else {
            fragment = shader;
            ++fragmentCount;
        }
    });
    // Counting catches duplicates that the pointers would hide, as a second vertex shader merely
    // replaces the first. Past this check both pointers are set.
    if (!code && (vertexCount != 1 || fragmentCount != 1)) code = GPU_ERR_PIPELINE;
    if (!code) {
        // Every fragment input needs a vertex output of the same location and size.
        for (const spirv::Variable& in : fragment->info.inputs) {
            const auto& outs = vertex->info.outputs;
            // The match is exact: an input of 3 components at location 1 is refused against an
            // output of 4 there. Outputs that no input reads are allowed.
            const bool matched =
                std::any_of(outs.begin(), outs.end(), [&](const spirv::Variable& o) {
                    return o.location == in.location && o.components == in.components;
                });
            if (!matched) code = GPU_ERR_PIPELINE;
        }
        // Samplers are visible to the fragment stage only.
        if (vertex->info.textureUnits) code = GPU_ERR_PIPELINE;
        // A size of 0 means the stage has no data block and agrees with any other: 64 with 0
        // links, 64 with 80 does not.
        const uint64_t a = vertex->info.dataBlockSize;
        const uint64_t b = fragment->info.dataBlockSize;
        if (a && b && a != b) code = GPU_ERR_PIPELINE;
    }
    if (code) {
        setError(errCode, code);
        return nullptr;
    }
    // The sizes are equal or one is 0 by now, so the larger is the pipeline's. The id is used up
    // even if the build below fails, so no later pipeline shares it.
    auto* pipeline =
        new GpuShaderPipeline{s->nextPipelineId++,
                              vertex->module,
                              fragment->module,
                              vertex->info.inputs,
                              std::max(vertex->info.dataBlockSize, fragment->info.dataBlockSize),
                              0};
    // The driver builds the pipeline once here, so that one it cannot build fails the
    // link rather than every draw. The state is the render state's as it stands, the
    // inputs tightly packed; a draw with that key uses this very pipeline.
    PipelineKey key;
    key.pipelineId = pipeline->id;
    // The depth test counts only while a depth buffer is bound.
    key.depthTest = s->rs.depthTest && s->depthBound;
    key.depthWrite = s->rs.depthWrite;
    key.cullBack = s->rs.cullBack;
    key.compare = s->rs.compare;
    key.frontFace = s->rs.frontFace;
    key.inputCount = static_cast<uint32_t>(pipeline->inputs.size());
    for (uint32_t i = 0; i < key.inputCount; ++i) {
        const spirv::Variable& in = pipeline->inputs[i];
        // The last value is the input's size at 4 bytes a component: 3 components give 12.
        key.inputs[i] = {in.location, in.components, in.components * 4};
    }
    VkPipeline built = VK_NULL_HANDLE;
    // The handle is not needed here, only whether the build succeeded. The precise reason goes to
    // the report, while the caller sees GPU_ERR_PIPELINE.
    if ((code = pipelineFor(s, key, pipeline, &built))) {
        report<Report::NOVA_PIPELINE_REFUSED>(errorText(code));
        delete pipeline;
        setError(errCode, GPU_ERR_PIPELINE);
        return nullptr;
    }
    s->shaderPipelines.insert(pipeline);
    setError(errCode, GPU_OK);
    return pipeline;
}

void destroyShaderPipeline(GpuContext* c, GpuShaderPipeline* pipeline) {
    // Membership is tested without erasing, because freeShaderPipeline takes the pipeline out of
    // the set itself.
    if (pipeline && c->state->shaderPipelines.count(pipeline))
        freeShaderPipeline(c->state, pipeline);
}

}  // namespace platform::nova
