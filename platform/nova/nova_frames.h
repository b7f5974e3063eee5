// Frames in flight: the command buffer being recorded, the submissions still running
// and the Vulkan objects that wait for them before they go.
//
// Submissions are numbered from 1 by serial. Invariants of the state this room keeps
// (in GpuContextState):
//   - completed <= submitted; every submission up to `completed` has finished, and
//     the commands being recorded will be submission recordingSerial() = submitted + 1;
//   - the slot of serial n is slots[n % kFrameSlots]; a slot's `serial` is the
//     submission it carries, 0 once its fence has been seen signalled and reset;
//   - `recording` means the slot of recordingSerial() has begun its command buffer;
//     `inPass` means a render pass is open in it;
//   - `lost`: the device was lost (VK_ERROR_DEVICE_LOST), and no command is
//     recorded again;
//   - `held`: the queue refused the batch of recordingSerial() (ended, whole, not
//     run; a refused vkQueueSubmit leaves everything it names as it was). It is
//     handed to the queue again before any command is recorded after it, so nothing
//     it did (first layouts, uploads) is lost; until then `recording` is false;
//   - `targetStale`: a batch could not be ended and was dropped; the next batch,
//     which takes its serial, starts by putting the target's images back in their
//     resting usages (resetTarget) and laying out again the textures whose first
//     layout change went with it (`texturesStale`, layOutAgain): every image is then
//     in the usage it was in before the dropped batch, as later commands expect;
//   - a Garbage entry is destroyed as soon as `completed` reaches its serial.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

struct GpuContextState;

namespace platform::nova {

constexpr uint32_t kFrameSlots = 3;
// Descriptor sets each frame slot can hand out when descriptors are not pushed.
constexpr uint32_t kSetsPerSlot = 256;
// How long one fence wait may take; past it the wait fails with GPU_ERR_TIMEOUT and
// the submission is still counted as running (a slow device is not a lost one).
constexpr uint64_t kFenceTimeoutNs = 10ull * 1000 * 1000 * 1000;

struct FrameSlot {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;  // null when descriptors are pushed
    uint64_t serial = 0;  // the submission this slot carries, 0 when idle
};

// A Vulkan object whose destruction waits for the submission that last used it.
struct Garbage {
    // Segment: frame memory the window system reads (frame_memory.h), by its address.
    enum Kind { Image, ImageView, Sampler, Buffer, Memory, Pipeline, Framebuffer, Segment } kind;
    uint64_t handle;
    uint64_t serial;
};

// The command pool, a command buffer and a fence per slot, and the slots' descriptor
// pools when descriptors are not pushed. GPU_OK or the reason.
uint32_t makeFrames(GpuContextState* s);
// Ends what makeFrames made; nothing may be running.
void freeFrames(GpuContextState* s);

// The slot the commands being recorded belong to.
FrameSlot& recordingSlot(GpuContextState* s);
// Hands the ended batch of recordingSerial() to the queue; on success it is
// submitted (its serial, its fence, the target's pendingSerial when it copies out).
VkResult queueRecorded(GpuContextState* s);
// Ends the batch being recorded (`cb`, every frame's and every copy into a window's
// swapchain image) and hands it to the queue, with the one failure policy of every
// batch: one that cannot be ended is dropped, one the queue refuses is held (it goes
// again before anything is recorded after it), a lost device stays lost; each said.
// GPU_OK once it is queued, or why not.
uint32_t endBatch(GpuContextState* s, VkCommandBuffer cb);
// The batch being recorded cannot be ended and is dropped (its command buffer already
// reset): what it did to the target and to the textures' layouts is made again first
// in the next batch, which takes its serial. Says which textures lost pixels with it.
void batchDropped(GpuContextState* s);
// The command buffer being recorded, begun on first use (after a held batch has gone
// to the queue). Null when it cannot begin.
VkCommandBuffer commands(GpuContextState* s, uint32_t* err);
void endPass(GpuContextState* s);
// Marks the submissions that have finished and destroys what waited for them.
void collect(GpuContextState* s);
// Waits until submission `serial` has finished. GPU_OK or the reason:
// GPU_ERR_TIMEOUT when it did not finish within kFenceTimeoutNs.
uint32_t waitFor(GpuContextState* s, uint64_t serial);
// Destroys the object once submission `serial` has finished (now, if it has).
void retire(GpuContextState* s, Garbage::Kind kind, uint64_t handle, uint64_t serial);
template <class H>
void retire(GpuContextState* s, Garbage::Kind kind, H handle, uint64_t serial) {
    if (handle) retire(s, kind, reinterpret_cast<uint64_t>(handle), serial);
}
// An image with its view and its memory, retired together; the handles are forgotten.
inline void retireImage(GpuContextState* s, VkImage& image, VkImageView& view,
                        VkDeviceMemory& memory, uint64_t serial) {
    retire(s, Garbage::ImageView, view, serial);
    retire(s, Garbage::Image, image, serial);
    retire(s, Garbage::Memory, memory, serial);
    image = VK_NULL_HANDLE;
    view = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
}

}  // namespace platform::nova
