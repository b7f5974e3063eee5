// Contexts: made on a device with everything the rooms need, ended with everything
// made through them, and the table of their operations.
#include "nova_context.h"
#include "presenter.h"

#include <new>
#include <string>

#include "nova_device.h"
#include "nova_library.h"
#include "nova_ops.h"
#include "nova_prepare.h"
#include "report.h"
#include "settings.h"

namespace platform::nova {
namespace {

// The live contexts, newest first, linked through their states. Plain data with a
// constant initialiser and no destructor: the exit handler that ends what the program
// left open (destroyAllContexts) runs after every static with a destructor is gone.
struct LiveContexts {
    GpuContext* first;
};
constinit LiveContexts live{nullptr};

void addLive(GpuContext* context) {
    context->state->nextLive = live.first;
    live.first = context;
}

// False when `context` is not a live context of ours.
bool removeLive(GpuContext* context) {
    for (GpuContext** link = &live.first; *link; link = &(*link)->state->nextLive) {
        if (*link == context) {
            *link = context->state->nextLive;
            context->state->nextLive = nullptr;
            return true;
        }
    }
    return false;
}

void printStatistics(GpuContextState* s) {
    if (!settings().stats) return;
    report<Report::NOVA_STATISTICS>(s->submitted, s->framesCopied, s->draws, s->pipelinesBuilt);
    if (s->presentersMade == 0) {
        report<Report::NOVA_PATH_HOST>();
    } else {
        report<Report::NOVA_PATH_SWAPCHAIN>(s->framesPresented, s->framesDrawnInWindow,
                                            s->swapchainsMade);
    }
    // Shared colour targets serve only a window whose server reads them; no target
    // made in them (a window that could not share its frames) read back.
    const std::string target = s->presentersMade ? "the device's own, or the swapchain's images"
                               : !s->sharedTargets || s->imageChoice.empty()
                                   ? "the device's own, read back"
                                   : s->imageChoice;
    report<Report::NOVA_FRAME_PATH>(target.c_str(), threadsChosen(), driversChosen(),
                                    s->depthChoice.c_str(), s->clearChoice.c_str());
}

// The device and frames, then what every draw may fall back on: a white texture
// and a default sampler for the units with nothing bound.
uint32_t makeState(GpuContextState* s, uint32_t* index, PreparedDevice* prepared) {
    uint32_t code = GPU_OK;
    if (prepared) {
        // Made ahead by the preparing thread: said and answered as if made now.
        sayHeld(prepared->said);
        *index = prepared->index;
        code = prepared->code;
    } else {
        code = makeDevice(s, index);
    }
    if (code) return code;
    if ((code = makeFrames(s))) return code;
    const VkClearColorValue white{{1.0f, 1.0f, 1.0f, 1.0f}};
    s->whiteTexture = makeTexture(s, &code, 1, 1, false, white);
    if (!s->whiteTexture) return code;
    s->defaultSampler = makeSampler(s, &code);
    if (!s->defaultSampler) return code;
    return GPU_OK;
}

// Whether every submission has finished, given a last second to.
bool allFinished(GpuContextState* s) {
    constexpr uint64_t kLastWaitNs = 1000ull * 1000 * 1000;
    VkFence fences[kFrameSlots + 1];
    uint32_t count = 0;
    for (const FrameSlot& slot : s->slots) {
        if (slot.serial) fences[count++] = slot.fence;
    }
    if (s->readbackBatch.running) fences[count++] = s->readbackBatch.fence;
    return !count || vkWaitForFences(s->device, count, fences, VK_TRUE, kLastWaitNs) == VK_SUCCESS;
}

// Ends everything the context made, also after a creation that stopped half way.
void teardown(GpuContextState* s) {
    // A copy still waiting for its frame goes to the window before the images go.
    if (s->shared.frames) {
        s->shared.frames->flush(true);
        s->shared.frames->attach(nullptr);
    }
    releaseSpareImages(s);
    detachBitmap(s, true);
    // A device that stopped answering, with work still unfinished a second later, is
    // left to the process's end: its idle wait, its queue's and its own end would wait
    // for ever.
    if (s->device && (!s->stalled || allFinished(s))) {
        // The one device-wide wait: nothing may be in flight while everything goes.
        vkDeviceWaitIdle(s->device);
        // Work still being recorded is never submitted: count it as finished too, so
        // everything it used can go now.
        s->recording = false;
        s->inPass = false;
        s->submitted = s->recordingSerial();
        s->completed = s->submitted;
        for (FrameSlot& slot : s->slots) slot.serial = 0;
        for (GpuShaderPipeline* p :
             std::vector<GpuShaderPipeline*>(s->shaderPipelines.begin(), s->shaderPipelines.end()))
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
        freePresenters(s);
        retireAllPipelines(s);
        freeTarget(s);
        collect(s);
        freeCopyOut(s);
        freeFrames(s);
        freeDevice(s);
    }
    delete s;
}

}  // namespace

GpuContext* createContext(uint32_t* errCode, const TagItem* tags) {
    if (!instance()) {
        report<Report::NOVA_NOT_OPEN>();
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

    PreparedDevice prepared = takePreparedDevice();
    auto* s = prepared.state ? prepared.state : new GpuContextState;
    GpuContext* context = nullptr;
    // Out of memory half way ends what was made; the entry's guard gives the answer.
    try {
        uint32_t index = 0;
        if ((code = makeState(s, &index, prepared.state ? &prepared : nullptr))) {
            teardown(s);
            setError(errCode, code);
            return nullptr;
        }
        context = new GpuContext{};
        s->owner = context;
        context->deviceName = s->deviceName.c_str();
        context->driverName = s->driverName.c_str();
        context->deviceIndex = index;
        context->state = s;
        context->ops = contextOps();
        addLive(context);
    } catch (const std::bad_alloc&) {
        delete context;
        teardown(s);
        throw;
    }
    setError(errCode, GPU_OK);
    return context;
}

void destroyContext(GpuContext* context) {
    if (!context || !removeLive(context)) return;
    GpuContextState* s = context->state;
    printStatistics(s);
    teardown(s);
    delete context;
}

void destroyAllContexts() {
    while (live.first) destroyContext(live.first);
}

}  // namespace platform::nova
