// The frames that come back through the readback buffer: with the batch that drew
// them, or, for a context that shows its frames through a swapchain, only when the
// processor reads them.
#include <algorithm>

#include "nova_context.h"
#include "nova_faults.h"
#include "nova_library.h"

namespace platform::nova {
namespace {

// The copy of the colour image, resting, into the readback buffer, ready for the host.
void recordCopy(GpuContextState* s, VkCommandBuffer cb) {
    Target& t = s->target;
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {t.width, t.height, 1};
    vkCmdCopyImageToBuffer(cb, t.colour, scopeOf(Target::kColourRest).layout, t.readback, 1,
                           &region);
    bufferBarrier(cb, t.readback, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT);
}

// The batch of its own the copy out goes in, made on its first use.
uint32_t makeCopyOut(GpuContextState* s) {
    ReadbackBatch& r = s->readbackBatch;
    if (r.commands) return GPU_OK;
    VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocInfo.commandPool = s->commandPool;
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandBufferCount = 1;
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    uint32_t code = fromVk(vkCreateFence(s->device, &fenceInfo, nullptr, &r.fence));
    if (code) return code;
    code = fromVk(vkAllocateCommandBuffers(s->device, &allocInfo, &r.commands));
    if (code) r.commands = VK_NULL_HANDLE;
    return code;
}

// Records and queues the copy of the last frame; it runs before everything queued
// after it, the commands being recorded among them.
uint32_t queueCopyOut(GpuContextState* s) {
    ReadbackBatch& r = s->readbackBatch;
    Target& t = s->target;
    if (const uint32_t code = makeCopyOut(s)) return code;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    const VkCommandBuffer cb = r.commands;
    uint32_t code = fromVk(faultPoint("vkBeginCommandBuffer", kInjectedNoMemory,
                                      [&] { return vkBeginCommandBuffer(cb, &begin); }));
    if (code) return code;
    const Levels one{0, 1};
    // The frame's drawing (or the window's copy of it) is done before the copy reads
    // it, and what is queued after draws into the image only once the copy has.
    transition(cb, t.colour, one, Target::kColourRest, Usage::CopySource);
    // The buffer was last read into the image, or written by an earlier copy.
    bufferBarrier(cb, t.readback, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    recordCopy(s, cb);
    transition(cb, t.colour, one, Usage::CopySource, Target::kColourRest);
    code = fromVk(faultPoint("vkEndCommandBuffer", kInjectedNoMemory,
                             [&] { return vkEndCommandBuffer(cb); }));
    if (code == GPU_OK) {
        VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        info.commandBufferCount = 1;
        info.pCommandBuffers = &cb;
        code = fromVk(faultPoint("vkQueueSubmit", kInjectedNoMemory,
                                 [&] { return vkQueueSubmit(s->queue, 1, &info, r.fence); }));
    }
    if (code) {
        vkResetCommandBuffer(cb, 0);
        return code;
    }
    r.running = true;
    r.frame = t.pendingSerial;
    // Whatever is queued from now on runs after the copy: the images and the buffer
    // it uses go no earlier than the next submission.
    r.before = s->recordingSerial();
    return GPU_OK;
}

}  // namespace

bool copiesOutAtSubmit(const GpuContextState* s) { return s->shared.on || !presentsOnGpu(s); }

void recordCopyOut(GpuContextState* s, VkCommandBuffer cb) {
    // The previous copy into the readback buffer, if no pass came between, must be
    // done before this one writes it again.
    bufferBarrier(cb, s->target.readback, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    recordCopy(s, cb);
}

uint32_t finishCopyOut(GpuContextState* s) {
    ReadbackBatch& r = s->readbackBatch;
    if (!r.running) return GPU_OK;
    if (s->stalled) return GPU_ERR_DEVICE_LOST;
    const VkResult result = faultPoint("vkWaitForFences", kInjectedTimeout, [&] {
        return vkWaitForFences(s->device, 1, &r.fence, VK_TRUE, kFenceTimeoutNs);
    });
    if (result == VK_ERROR_DEVICE_LOST) s->lost = true;
    if (result != VK_SUCCESS) return fromVk(result);
    vkResetFences(s->device, 1, &r.fence);
    r.running = false;
    Target& t = s->target;
    if (t.frameInImage && r.frame == t.pendingSerial) {
        t.frameInImage = false;
        ++s->framesCopied;
    }
    // Everything queued before the copy has finished too.
    collect(s);
    return GPU_OK;
}

uint32_t copyOutLast(GpuContextState* s, bool wait) {
    Target& t = s->target;
    // A copy whose wait failed is seen through first: its frame may be the one asked
    // for, and its command buffer is free only then.
    if (const uint32_t code = finishCopyOut(s)) return code;
    if (!t.frameInImage) return GPU_OK;
    if (const uint32_t code = queueCopyOut(s)) return code;
    return wait ? finishCopyOut(s) : GPU_OK;
}

uint64_t copyOutDone(const GpuContextState* s, uint64_t serial) {
    const ReadbackBatch& r = s->readbackBatch;
    return r.running ? std::max(serial, r.before) : serial;
}

void freeCopyOut(GpuContextState* s) {
    // The command buffer goes with the pool.
    if (s->readbackBatch.fence) vkDestroyFence(s->device, s->readbackBatch.fence, nullptr);
    s->readbackBatch = ReadbackBatch{};
}

}  // namespace platform::nova
