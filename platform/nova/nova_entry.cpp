// The entry of every operation of a context, and the table every context points to.
// Each operation enters through the guard (hooks.h): the trace line, the fault asked
// for, and std::bad_alloc out of the room's body answered with GPU_ERR_NO_MEMORY. The
// rooms' functions (nova_ops.h) do the work and rely on having been entered here.
//
// A trace line that makes or releases an object names it: a shader by its stage and
// file, a shader pipeline by its shaders' files, a texture by its size, a buffer by its
// size and parts, the context as "context".
//
// The program does not look at what a binding, a clear, a state setter, a draw, an
// unlock or its set-up's submission answers. When one of them fails, the trace gets
// "<Op> REFUSED <code>" each time, and stderr the reason once per operation, so a
// failure in every frame does not flood it. A context it does not get, it prints
// without the reason: that is said here when nothing below said one.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "hex.h"
#include "hooks.h"
#include "nova_context.h"
#include "nova_internal.h"
#include "nova_library.h"
#include "nova_ops.h"
#include "report.h"

#include "nova_entry.h"

namespace platform::nova {

using namespace entry;

namespace {

// The operations whose failure stderr has heard of.
std::mutex saidLock;
std::set<std::string_view>& said() {
    static std::set<std::string_view> ops;
    return ops;
}

const char* stageName(spirv::Stage stage) {
    return stage == spirv::Stage::Vertex ? "vertex" : "fragment";
}

// The trace's names of objects; a handle that is not live is named as such and never
// read.
std::string shaderName(GpuContextState* s, GpuShader* shader) {
    if (!shader) return "null";
    if (!s->shaders.count(shader)) return "(not a shader)";
    return std::string(stageName(shader->info.stage)) + " " + shader->file;
}

std::string pipelineName(GpuContextState* s, GpuShaderPipeline* pipeline) {
    if (!pipeline) return "null";
    if (!s->shaderPipelines.count(pipeline)) return "(not a shader pipeline)";
    return pipeline->name;
}

// The files of the shaders a pipeline is linked from, in the order given.
std::string shaderFiles(GpuContextState* s, const TagItem* tags) {
    std::string text;
    tags::forEach(tags, [&](Tag tag, uintptr_t value) {
        if (tag != GPUTAG_PipelineShader) return;
        if (!text.empty()) text += " + ";
        auto* shader = reinterpret_cast<GpuShader*>(value);
        text += s->shaders.count(shader) ? shader->file : std::string("(not a shader)");
    });
    return text;
}

}  // namespace

namespace entry {

// A call the program does not examine: its failure is said, here.
uint32_t unexamined(const char* op, uint32_t code) {
    if (code == GPU_OK) return code;
    try {
        hooks::record(std::string(op) + " REFUSED " + std::to_string(code));
        std::lock_guard<std::mutex> guard(saidLock);
        if (said().insert(op).second) report<Report::NOVA_CALL_REFUSED>(op, errorText(code), code);
    } catch (const std::bad_alloc&) {
        // Out of memory for the words about it: the code is still the answer.
    }
    return code;
}

std::string textureName(GpuContextState* s, GpuTexture* texture) {
    if (!texture) return "null";
    if (!s->textures.count(texture)) return "(not a texture)";
    return std::to_string(texture->width) + "x" + std::to_string(texture->height);
}

std::string bufferName(uint64_t size, size_t parts, const char* part) {
    return std::to_string(size) + " bytes, " + std::to_string(parts) + " " + part +
           (parts == 1 ? "" : "s");
}

}  // namespace entry

namespace {

// Render target (nova_target.cpp).

uint32_t enterBindRenderTarget(GpuContext* c, GpuRenderState* rs, uint32_t attachment,
                               const TagItem* tags) {
    const auto detail = [&] {
        std::string text = "attachment=" + platform::hex(attachment);
        if (attachment == GPU_ATTACH_COLOUR0) {
            auto* bitmap = reinterpret_cast<BitMap*>(tags::value(tags, GPUTAG_ColourBitMap, 0));
            text += bitmap ? " bitmap=" + std::to_string(bitmap->width) + "x" +
                                 std::to_string(bitmap->height)
                           : std::string(" bitmap=null");
        } else {
            text += " depth=" + std::to_string(tags::value(tags, GPUTAG_DepthBuffer, 0));
        }
        return text;
    };
    const uint32_t code = unexaminedCall("BindRenderTarget", detail,
                                         [&] { return bindRenderTarget(c, rs, attachment, tags); });
    // A colour bitmap left unbound by a fault asked of the call leaves nothing to draw
    // into, as one whose images could not be made does (bindRenderTarget).
    if (code && attachment == GPU_ATTACH_COLOUR0 && c && c->state && !c->state->target.bitmap &&
        !c->state->targetFault)
        c->state->targetFault = code;
    return code;
}

uint32_t enterClear(GpuContext* c, GpuRenderState* rs, const float* colour, const double* depth,
                    const uint32_t* stencil) {
    const auto detail = [&] {
        std::string text = "colour=";
        if (colour) {
            char buffer[96];
            std::snprintf(buffer, sizeof buffer, "%g,%g,%g,%g", colour[0], colour[1], colour[2],
                          colour[3]);
            text += buffer;
        } else {
            text += "null";
        }
        text += " depth=" + (depth ? std::to_string(*depth) : std::string("null"));
        return text;
    };
    return unexaminedCall("Clear", detail, [&] { return clear(c, rs, colour, depth, stencil); });
}

// The program looks at what Submit answers in its frames but not at set-up: a failure
// is said like one of a call it never examines, unless the layer below said why.
uint64_t enterSubmit(GpuContext* c, uint32_t* errCode) {
    const uint64_t saidBefore = failuresSaid();
    uint32_t code = GPU_OK;
    const uint64_t serial =
        guarded("Submit", HandsOut<uint64_t>{&code}, [&] { return submit(c, &code); });
    setError(errCode, code);
    if (!serial && code != GPU_OK && failuresSaid() == saidBefore) unexamined("Submit", code);
    // The program returns 10 at its end after a failed submission; a run ended after
    // a quit request that would not end (quit_signals.cpp) returns the same.
    if (!serial) platform::hooks::earnedExitCode.store(10, std::memory_order_relaxed);
    return serial;
}

// Shaders (nova_shaders.cpp).

GpuShader* enterCompileShader(GpuContext* c, uint32_t* errCode, const TagItem* tags) {
    const char* path = reinterpret_cast<const char*>(tags::value(tags, GPUTAG_ShaderFile, 0));
    const uintptr_t level = tags::value(tags, GPUTAG_ShaderLogLevel, 0);
    // The caller's log pointer never keeps what it held before, also when the call
    // is stopped before the body.
    if (char** logOut = reinterpret_cast<char**>(tags::value(tags, GPUTAG_ShaderLog, 0)))
        *logOut = nullptr;
    const auto detail = [&] {
        return std::string("file=") + (path ? path : "null") + " level=" + std::to_string(level);
    };
    return guarded("CompileShader", detail, makes<GpuShader*>(errCode), [&] {
        GpuShader* shader = compileShader(c, errCode, tags);
        if (shader) shader->file = std::filesystem::path(path).filename().string();
        return shader;
    });
}

void enterReleaseShaderLog(GpuContext* c, char* log) {
    guarded(
        "ReleaseShaderLog", [&] { return std::string("log=") + setOrNull(log); }, Unfailing{},
        [&] { releaseShaderLog(c, log); });
}

GpuShaderPipeline* enterCreateShaderPipeline(GpuContext* c, uint32_t* errCode,
                                             const TagItem* tags) {
    GpuContextState* s = c->state;
    return guarded(
        "CreateShaderPipeline", [&] { return shaderFiles(s, tags); },
        makes<GpuShaderPipeline*>(errCode),
        [&] {
            GpuShaderPipeline* pipeline = createShaderPipeline(c, errCode, tags);
            if (pipeline) pipeline->name = shaderFiles(s, tags);
            return pipeline;
        });
}

uint64_t enterShaderDataSize(GpuContext* c, GpuShader* shader) {
    return guarded(
        "ShaderDataSize", [&] { return shaderName(c->state, shader); }, Returns<uint64_t>{0, 0},
        [&] { return shaderDataSize(c, shader); });
}

void enterDestroyShader(GpuContext* c, GpuShader* shader) {
    guarded(
        "DestroyShader", [&] { return shaderName(c->state, shader); }, Unfailing{},
        [&] { destroyShader(c, shader); });
}

void enterDestroyShaderPipeline(GpuContext* c, GpuShaderPipeline* pipeline) {
    guarded(
        "DestroyShaderPipeline", [&] { return pipelineName(c->state, pipeline); }, Unfailing{},
        [&] { destroyShaderPipeline(c, pipeline); });
}

// Render state and draws (nova_draw.cpp).

uint32_t enterBindShaderPipeline(GpuContext* c, GpuRenderState* rs, GpuShaderPipeline* pipeline) {
    return unexaminedCall(
        "BindShaderPipeline", [&] { return pipelineName(c->state, pipeline); },
        [&] { return bindShaderPipeline(c, rs, pipeline); });
}

uint32_t enterSetState(GpuContext* c, GpuRenderState* rs, uint32_t which, uint32_t value) {
    const auto detail = [&] {
        return "state=" + std::to_string(which) + " value=" + std::to_string(value);
    };
    return unexaminedCall("SetState", detail, [&] { return setState(c, rs, which, value); });
}

uint32_t enterSetDepthCompare(GpuContext* c, GpuRenderState* rs, uint32_t function) {
    return unexaminedCall(
        "SetDepthCompare", [&] { return "function=" + std::to_string(function); },
        [&] { return setDepthCompare(c, rs, function); });
}

uint32_t enterSetFrontFace(GpuContext* c, GpuRenderState* rs, uint32_t face) {
    return unexaminedCall(
        "SetFrontFace", [&] { return "face=" + std::to_string(face); },
        [&] { return setFrontFace(c, rs, face); });
}

uint32_t enterSetViewport(GpuContext* c, GpuRenderState* rs, double x, double y, double width,
                          double height, double depthNear, double depthFar) {
    const auto detail = [&] {
        char text[160];
        std::snprintf(text, sizeof text, "x=%g y=%g width=%g height=%g near=%g far=%g", x, y, width,
                      height, depthNear, depthFar);
        return std::string(text);
    };
    return unexaminedCall("SetViewport", detail, [&] {
        return setViewport(c, rs, x, y, width, height, depthNear, depthFar);
    });
}

uint32_t enterBindTexture(GpuContext* c, GpuRenderState* rs, uint32_t unit, GpuTexture* texture,
                          GpuSampler* sampler) {
    const auto detail = [&] {
        return "unit=" + std::to_string(unit) + " texture=" + setOrNull(texture) +
               " sampler=" + setOrNull(sampler);
    };
    return unexaminedCall("BindTexture", detail,
                          [&] { return bindTexture(c, rs, unit, texture, sampler); });
}

uint32_t enterBindVertexAttribute(GpuContext* c, GpuRenderState* rs, uint32_t attribute,
                                  GpuVertexBuffer* buffer, uint32_t array) {
    const auto detail = [&] {
        return "attribute=" + std::to_string(attribute) + " buffer=" + setOrNull(buffer) +
               " array=" + std::to_string(array);
    };
    return unexaminedCall("BindVertexAttribute", detail,
                          [&] { return bindVertexAttribute(c, rs, attribute, buffer, array); });
}

uint32_t enterBindDataBuffer(GpuContext* c, GpuRenderState* rs, uint32_t index,
                             GpuDataBuffer* buffer, uint32_t subBuffer) {
    const auto detail = [&] {
        return "index=" + std::to_string(index) + " buffer=" + setOrNull(buffer) +
               " sub=" + std::to_string(subBuffer);
    };
    return unexaminedCall("BindDataBuffer", detail,
                          [&] { return bindDataBuffer(c, rs, index, buffer, subBuffer); });
}

uint32_t enterDrawIndexed(GpuContext* c, GpuRenderState* rs, uint32_t primitive,
                          uint32_t baseVertex, uint32_t count, GpuVertexBuffer* buffer,
                          uint32_t indexArray) {
    const auto detail = [&] {
        return "primitive=" + std::to_string(primitive) + " base=" + std::to_string(baseVertex) +
               " count=" + std::to_string(count) + " array=" + std::to_string(indexArray);
    };
    return unexaminedCall("DrawIndexed", detail, [&] {
        return drawIndexed(c, rs, primitive, baseVertex, count, buffer, indexArray);
    });
}

// The context (nova_context.cpp).

void enterDestroy(GpuContext* c) {
    guarded(
        "Destroy", [] { return std::string("context"); }, Unfailing{}, [&] { destroyContext(c); });
}

constexpr GpuContextOps kOps = {
    .BindRenderTarget = enterBindRenderTarget,
    .Clear = enterClear,
    .Submit = enterSubmit,
    .CompileShader = enterCompileShader,
    .ReleaseShaderLog = enterReleaseShaderLog,
    .CreateShaderPipeline = enterCreateShaderPipeline,
    .ShaderDataSize = enterShaderDataSize,
    .DestroyShader = enterDestroyShader,
    .DestroyShaderPipeline = enterDestroyShaderPipeline,
    .BindShaderPipeline = enterBindShaderPipeline,
    .SetState = enterSetState,
    .SetDepthCompare = enterSetDepthCompare,
    .SetFrontFace = enterSetFrontFace,
    .SetViewport = enterSetViewport,
    .CreateTexture = enterCreateTexture,
    .TexUpdateImage = enterTexUpdateImage,
    .SetTexParameters = enterSetTexParameters,
    .GenerateMipMaps = enterGenerateMipMaps,
    .DestroyTexture = enterDestroyTexture,
    .CreateTexSampler = enterCreateTexSampler,
    .SetSamplerParameters = enterSetSamplerParameters,
    .DestroySampler = enterDestroySampler,
    .BindTexture = enterBindTexture,
    .CreateVertexBufferObject = enterCreateVertexBufferObject,
    .DescribeVertexArray = enterDescribeVertexArray,
    .VBOLock = enterVBOLock,
    .BindVertexAttribute = enterBindVertexAttribute,
    .DestroyVertexBuffer = enterDestroyVertexBuffer,
    .CreateDataBuffer = enterCreateDataBuffer,
    .SetupSubBuffer = enterSetupSubBuffer,
    .LockDataBuffer = enterLockDataBuffer,
    .BindDataBuffer = enterBindDataBuffer,
    .DestroyDataBuffer = enterDestroyDataBuffer,
    .UnlockBuffer = enterUnlockBuffer,
    .DrawIndexed = enterDrawIndexed,
    .Destroy = enterDestroy,
};

}  // namespace

const GpuContextOps* contextOps() { return &kOps; }

void forgetFailuresSaid() {
    std::lock_guard<std::mutex> guard(saidLock);
    said().clear();
}

GpuContext* enterCreateContext(uint32_t* errCode, const TagItem* tags) {
    // The program prints its own line for a context it did not get; the reason is
    // said here when nothing below said one (the device's choice says its own).
    const uint64_t saidBefore = failuresSaid();
    uint32_t code = GPU_OK;
    GpuContext* context = guarded(
        "CreateContext",
        [&] { return "screen=" + std::to_string(tags::value(tags, GPUTAG_Screen, 0)); },
        makes<GpuContext*>(&code), [&] { return createContext(&code, tags); });
    setError(errCode, code);
    if (!context && code != GPU_OK && failuresSaid() == saidBefore)
        report<Report::NOVA_NO_CONTEXT>(errorText(code), code);
    return context;
}

}  // namespace platform::nova
