// Frame slots, serials, fences, recording and deferred destruction.
#include "nova_frames.h"

#include "frame_memory.h"

#include <algorithm>
#include <atomic>

#include "nova_context.h"
#include "nova_faults.h"
#include "nova_internal.h"
#include "nova_library.h"
#include "nova_target.h"
#include "nova_textures.h"
#include "report.h"

namespace platform::nova {
namespace {

std::atomic<bool> submissionsSeenRunning{false};

// The handle is kept as a bare 64-bit number, and the kind alone decides what it is cast back to,
// so an entry retired under the wrong kind would reach the wrong destroy call. A new kind needs
// its case here: without one its objects would drop out of the list undestroyed.
void destroy(GpuContextState* s, const Garbage& g) {
    switch (g.kind) {
        case Garbage::Image:
            vkDestroyImage(s->device, reinterpret_cast<VkImage>(g.handle), nullptr);
            break;
        case Garbage::ImageView:
            vkDestroyImageView(s->device, reinterpret_cast<VkImageView>(g.handle), nullptr);
            break;
        case Garbage::Sampler:
            vkDestroySampler(s->device, reinterpret_cast<VkSampler>(g.handle), nullptr);
            break;
        case Garbage::Buffer:
            vkDestroyBuffer(s->device, reinterpret_cast<VkBuffer>(g.handle), nullptr);
            break;
        case Garbage::Memory:
            vkFreeMemory(s->device, reinterpret_cast<VkDeviceMemory>(g.handle), nullptr);
            break;
        case Garbage::Pipeline:
            vkDestroyPipeline(s->device, reinterpret_cast<VkPipeline>(g.handle), nullptr);
            break;
        case Garbage::Framebuffer:
            vkDestroyFramebuffer(s->device, reinterpret_cast<VkFramebuffer>(g.handle), nullptr);
            break;
        case Garbage::Segment:
            platform::releaseFrameMemory(reinterpret_cast<void*>(g.handle));
            break;
    }
}

}  // namespace

void seeSubmissionsRunning(bool on) { submissionsSeenRunning = on; }

// Stops at the first refusal and leaves what was already made in the state; freeFrames skips null
// handles, so it can end a half-made set too.
uint32_t makeFrames(GpuContextState* s) {
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets a single command buffer be begun again after use: commands() never resets one itself
    // and relies on vkBeginCommandBuffer doing so.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = s->queueFamily;
    uint32_t code = fromVk(vkCreateCommandPool(s->device, &poolInfo, nullptr, &s->commandPool));
    if (code) return code;
    VkCommandBuffer buffers[kFrameSlots];
    VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocInfo.commandPool = s->commandPool;
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandBufferCount = kFrameSlots;
    code = fromVk(vkAllocateCommandBuffers(s->device, &allocInfo, buffers));
    if (code) return code;
    for (uint32_t i = 0; i < kFrameSlots; ++i) {
        FrameSlot& slot = s->slots[i];
        slot.commands = buffers[i];
        VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        code = fromVk(vkCreateFence(s->device, &fenceInfo, nullptr, &slot.fence));
        if (code) return code;
        if (!s->pushDescriptors) {
            // Sized so that every set can hold one uniform buffer and kTextureUnits textures: with
            // 256 sets and, say, 16 units, that is 256 and 4096 descriptors.
            VkDescriptorPoolSize sizes[2] = {
                {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kSetsPerSlot},
                {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kSetsPerSlot * kTextureUnits}};
            VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
            info.maxSets = kSetsPerSlot;
            info.poolSizeCount = 2;
            info.pPoolSizes = sizes;
            code = fromVk(vkCreateDescriptorPool(s->device, &info, nullptr, &slot.descriptorPool));
            if (code) return code;
        }
    }
    return GPU_OK;
}

void freeFrames(GpuContextState* s) {
    for (FrameSlot& slot : s->slots) {
        if (slot.fence) vkDestroyFence(s->device, slot.fence, nullptr);
        if (slot.descriptorPool) vkDestroyDescriptorPool(s->device, slot.descriptorPool, nullptr);
    }
    // The command buffers go with their pool and need no call of their own.
    if (s->commandPool) vkDestroyCommandPool(s->device, s->commandPool, nullptr);
}

FrameSlot& recordingSlot(GpuContextState* s) {
    // With three slots, serial 7 records in slot 1, which serial 4 used before it.
    return s->slots[s->recordingSerial() % kFrameSlots];
}

void collect(GpuContextState* s) {
    uint64_t oldestBusy = 0;
    for (FrameSlot& slot : s->slots) {
        if (!slot.serial) continue;
        // A fence's status has one failure: the device is lost.
        const VkResult status = faultPoint("vkGetFenceStatus", VK_ERROR_DEVICE_LOST, [&] {
            if (submissionsSeenRunning.load(std::memory_order_relaxed)) return VK_NOT_READY;
            return vkGetFenceStatus(s->device, slot.fence);
        });
        if (status == VK_SUCCESS) {
            vkResetFences(s->device, 1, &slot.fence);
            slot.serial = 0;
            continue;
        }
        if (status == VK_ERROR_DEVICE_LOST && !s->lost) {
            s->lost = true;
            report<Report::NOVA_DEVICE_LOST>(errorText(fromVk(status)));
        }
        if (!oldestBusy || slot.serial < oldestBusy) {
            oldestBusy = slot.serial;
        }
    }
    s->completed = oldestBusy ? oldestBusy - 1 : s->submitted;
    auto done = [s](const Garbage& g) {
        if (g.serial > s->completed) return false;
        destroy(s, g);
        return true;
    };
    s->garbage.erase(std::remove_if(s->garbage.begin(), s->garbage.end(), done), s->garbage.end());
}

uint32_t waitFor(GpuContextState* s, uint64_t serial) {
    if (serial <= s->completed || serial > s->submitted) return GPU_OK;
    if (s->stalled) return GPU_ERR_DEVICE_LOST;
    VkFence fences[kFrameSlots];
    uint32_t count = 0;
    for (FrameSlot& slot : s->slots) {
        if (slot.serial && slot.serial <= serial) fences[count++] = slot.fence;
    }
    if (count) {
        const VkResult result = faultPoint("vkWaitForFences", kInjectedTimeout, [&] {
            return vkWaitForFences(s->device, count, fences, VK_TRUE, kFenceTimeoutNs);
        });
        // A wait that runs out of time is no verdict on the device: the caller fails
        // this once with GPU_ERR_TIMEOUT and a later wait may well see it finish. A
        // submission given up on that is still unfinished when a second whole wait runs
        // out is: the device stopped answering (a driver's thread gone, out of memory).
        if (result == VK_TIMEOUT && s->timedOut > s->completed) {
            s->stalled = true;
            if (!s->lost) report<Report::NOVA_DEVICE_LOST>(errorText(GPU_ERR_TIMEOUT));
            s->lost = true;
        }
        if (result == VK_TIMEOUT) s->timedOut = serial;
        if (result == VK_ERROR_DEVICE_LOST) s->lost = true;
        if (result != VK_SUCCESS) return fromVk(result);
    }
    collect(s);
    return GPU_OK;
}

void retire(GpuContextState* s, Garbage::Kind kind, uint64_t handle, uint64_t serial) {
    s->garbage.push_back(Garbage{kind, handle, serial});
    // An object whose submission is already done, or that has serial 0, goes through the list all
    // the same and is destroyed by this collect().
    if (serial <= s->completed) collect(s);
}

VkResult queueRecorded(GpuContextState* s) {
    const uint64_t serial = s->recordingSerial();
    FrameSlot& slot = s->slots[serial % kFrameSlots];
    VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    info.commandBufferCount = 1;
    info.pCommandBuffers = &slot.commands;
    // A frame drawn or copied into a swapchain image waits for its acquire where the
    // image is first moved, and tells its present when it is there.
    const BatchImage batch = s->batchImage;
    const VkPipelineStageFlags waitStage = scopeOf(Usage::Acquired).stages;
    if (batch.presenter) {
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &batch.wait;
        info.pWaitDstStageMask = &waitStage;
        info.signalSemaphoreCount = 1;
        info.pSignalSemaphores = &batch.signal;
    }
    const VkResult result = faultPoint("vkQueueSubmit", kInjectedNoMemory, [&] {
        return vkQueueSubmit(s->queue, 1, &info, slot.fence);
    });
    if (result != VK_SUCCESS) return result;
    slot.serial = serial;
    s->submitted = serial;
    if (s->batchCopiesOut) targetQueued(s, serial);
    s->batchImage = BatchImage{};
    if (batch.presenter) batch.presenter->submitted(batch.image, serial);
    return VK_SUCCESS;
}

uint32_t endBatch(GpuContextState* s, VkCommandBuffer cb) {
    s->recording = false;
    VkResult result =
        faultPoint("vkEndCommandBuffer", kInjectedNoMemory, [&] { return vkEndCommandBuffer(cb); });
    if (result != VK_SUCCESS) {
        // The batch cannot be ended, so it is gone: its commands are dropped and its
        // serial goes to the next batch, which first redoes what this one did to the
        // target (resetTarget). The readback buffer and pendingSerial still hold the
        // last frame copied out; one left in the colour image is copied out first, as
        // the reset takes the buffer's. A swapchain image it went into is given back.
        vkResetCommandBuffer(cb, 0);
        if (const BatchImage batch = s->batchImage; batch.presenter) {
            s->batchImage = BatchImage{};
            batch.presenter->dropped(batch.image);
        }
        if (s->target.frameInImage) copyOutLast(s, false);
        const uint32_t code = fromVk(result);
        report<Report::NOVA_RECORDING_FAILED>(errorText(code));
        batchDropped(s);
        return code;
    }
    result = queueRecorded(s);
    if (result != VK_SUCCESS) {
        const uint32_t code = fromVk(result);
        if (result == VK_ERROR_DEVICE_LOST) {
            vkResetCommandBuffer(cb, 0);
            s->lost = true;
            report<Report::NOVA_DEVICE_LOST>(errorText(code));
        } else {
            // Nothing of the batch has run and it is still whole: it is held and
            // handed to the queue again before anything is recorded after it.
            s->held = true;
            report<Report::NOVA_SUBMISSION_FAILED>(errorText(code));
        }
        return code;
    }
    collect(s);
    return GPU_OK;
}

VkCommandBuffer commands(GpuContextState* s, uint32_t* err) {
    if (s->held && !s->lost) {
        // A batch the queue refused goes first, so that everything recorded after it
        // finds the images and buffers as it left them.
        const VkResult result = queueRecorded(s);
        // Once accepted, the batch has its serial, and the code below picks the slot after it. On
        // a refusal other than a lost device, held stays true and the next call tries again.
        if (result == VK_SUCCESS) {
            s->held = false;
            collect(s);
        } else if (result == VK_ERROR_DEVICE_LOST) {
            s->lost = true;
        } else {
            setError(err, fromVk(result));
            return VK_NULL_HANDLE;
        }
    }
    if (s->lost) {
        setError(err, GPU_ERR_DEVICE_LOST);
        return VK_NULL_HANDLE;
    }
    FrameSlot& slot = recordingSlot(s);
    if (s->recording) return slot.commands;
    // The slot is reused only once the submission it carried has finished.
    if (slot.serial) {
        // To record serial 7 this waits for 4 if that still runs, which bounds the submissions in
        // flight to the number of slots. Success also means that collect() has reset the fence.
        if (const uint32_t code = waitFor(s, slot.serial)) {
            setError(err, code);
            return VK_NULL_HANDLE;
        }
    }
    // Gives back all the slot's sets at once, which is allowed only because the submission that
    // used them has finished.
    if (slot.descriptorPool) vkResetDescriptorPool(s->device, slot.descriptorPool, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    const VkResult begun = faultPoint("vkBeginCommandBuffer", kInjectedNoMemory,
                                      [&] { return vkBeginCommandBuffer(slot.commands, &begin); });
    if (const uint32_t code = fromVk(begun)) {
        setError(err, code);
        return VK_NULL_HANDLE;
    }
    s->recording = true;
    // A command buffer begins with no pipeline bound, so the remembered one must not make the next
    // draw skip its bind.
    s->boundPipeline = VK_NULL_HANDLE;
    // The first commands after a submission that failed put the target back in the
    // state the commands lost with it would have left it in.
    if (s->targetStale) resetTarget(s, slot.commands);
    if (s->texturesStale) layOutAgain(s, slot.commands);
    return slot.commands;
}

void batchDropped(GpuContextState* s) {
    s->targetStale = true;
    // The dropped batch was never submitted, so recordingSerial() is still its number and picks
    // out the writes that were lost.
    if (const uint32_t written = texturesDropped(s, s->recordingSerial()))
        report<Report::NOVA_TEXTURE_WRITES_DROPPED>(written, written == 1 ? "" : "s");
}

void endPass(GpuContextState* s) {
    // Harmless when no pass is open. An open one must be ended before its batch is queued, as
    // recordingSlot() then names another command buffer.
    if (!s->inPass) return;
    vkCmdEndRenderPass(recordingSlot(s).commands);
    s->inPass = false;
}

}  // namespace platform::nova
