// The render target: the colour image a bitmap is rendered into, its depth image and
// the buffer the colour comes back through.
//
// Invariants:
//   - `bitmap` is the bound bitmap, linked to this context (bitmap->gpu) while bound;
//   - with a drawable bitmap (both sides non-zero) all the images, the framebuffer and
//     the readback buffer exist in the bitmap's size; a zero-sized bitmap has none;
//   - between commands the colour image is in kColourRest and the depth image in
//     kDepthRest; the render pass starts and ends in those;
//   - `pendingSerial` is the submission that fills the readback buffer (or, with
//     shared images, the RingSide's images[pendingImage]) with what the bitmap should
//     show, 0 while the bitmap's own pixels are current. With `frameInImage` that submission drew
//     the frame into the colour image only (the context shows its frames through a
//     swapchain): it comes into the readback buffer when something reads it
//     (copyOutLast), by a batch of its own;
//   - a copy out of that batch whose wait failed is `running` until a later wait sees
//     it done; the target's images and buffer go no earlier than its `before`.
//   - when the commands being recorded draw the frame straight into an image of the
//     window's swapchain (directImage, nova_present.h) instead of the colour image,
//     the pass begins on its framebuffer. `frameBegun`: the frame being recorded has
//     opened a pass already (a frame goes one way from its first pass on).
//     `frameInWindow`: the frame of pendingSerial was drawn that way, so it lies in
//     the window alone; neither the colour image nor the readback buffer has it, and
//     a processor read of the bitmap sees the last frame that went the copying way,
//     and so does a frame that does not begin by clearing the colour. The first such
//     read or frame (`keepsFrames`) has every later frame go that way;
//   - with shared images (RingSide, below) there is no readback buffer and no image of
//     the device's own: `colour`, `colourView` and `framebuffer` are those of the
//     shared image the commands being recorded draw into.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>

#include "bitmap.h"
#include "nova_memory.h"
#include "presenter.h"

namespace platform {
class SharedFrames;
}

namespace platform::nova {

struct Presenter;

// The bitmap's B, G, R, X bytes.
constexpr VkFormat kColourFormat = VK_FORMAT_B8G8R8A8_UNORM;

constexpr VkImageUsageFlags kSharedTargetUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                                 VK_IMAGE_USAGE_TRANSFER_DST_BIT;

// A linear colour image whose memory is an image of the window's frames in shared
// memory (presenter.h), which say which one is drawn into and when.
struct SharedColour {
    uint8_t* mapped = nullptr;  // the memory, mapped here
    size_t bytes = 0;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    bool atHost = true;
};

struct Target {
    static constexpr Usage kColourRest = Usage::ColourTarget;
    static constexpr Usage kDepthRest = Usage::DepthAttachment;

    BitMap* bitmap = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    VkImage colour = VK_NULL_HANDLE;
    VkDeviceMemory colourMemory = VK_NULL_HANDLE;
    VkImageView colourView = VK_NULL_HANDLE;
    VkImage depth = VK_NULL_HANDLE;
    VkDeviceMemory depthMemory = VK_NULL_HANDLE;
    VkImageView depthView = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkBuffer readback = VK_NULL_HANDLE;
    VkDeviceMemory readbackMemory = VK_NULL_HANDLE;
    uint8_t* readbackMapped = nullptr;
    bool readbackCoherent = true;
    uint64_t lastUse = 0;        // last submission that drew into or copied from it
    uint64_t pendingSerial = 0;  // the submission that fills the readback buffer
    bool frameInImage = false;   // ... which it leaves to copyOutLast
    bool frameBegun = false;
    // The bound bitmap's pixels are not yet in the colour image: a bitmap of a window
    // with a swapchain takes them only for the first frame drawn into the colour image
    // that does not clear it whole (or submits without a pass), as frames drawn
    // straight into the window's images never read them.
    bool loadPending = false;
    bool frameInWindow = false;
    bool keepsFrames = false;

    // The presenter of the bound bitmap's window (presenter.h), and, when its frames go
    // through its swapchain, the context's Presenter of it (FramePresenter::join; a
    // ring the context joined is its RingSide's).
    std::shared_ptr<platform::FramePresenter> presenter;
    Presenter* swapchain = nullptr;
    bool clearing = false;  // Clear is opening the pass to clear the whole colour
};

// The batch that copies a frame shown through a swapchain out when it is read.
struct ReadbackBatch {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    bool running = false;  // queued, not yet seen finished
    uint64_t frame = 0;    // the pendingSerial it copies
    uint64_t before = 0;   // a submission queued after it
};

// Retires the images, framebuffer and readback buffer; the bitmap stays bound.
void freeTarget(GpuContextState* s);
// The context is ending: the images nothing will show (the depth image, the shared
// image not shown, or the image the readback buffer was filled from) go before the
// bitmap takes the last frame into its own pixels, so that those pixels never come
// on top of them.
void releaseSpareImages(GpuContextState* s);

// Records a copy of `from` (the target's size, rows tightly packed) into the colour
// image, which is in usage `before` and rests again afterwards.
void copyIntoColour(GpuContextState* s, VkCommandBuffer cb, VkBuffer from, Usage before);

// nova_shared.cpp: the target's shared colour images.
// The target's handles are those of the image being drawn into.
void pointAtDrawing(GpuContextState* s);
// A framebuffer of `colour` and the target's depth image.
uint32_t makeFramebuffer(GpuContextState* s, VkImageView colour, VkFramebuffer* framebuffer);
// Both shared colour images, or GPU_OK with the context's sharedTargets off when the
// segments cannot be had (the readback path serves then).
uint32_t makeSharedImages(GpuContextState* s, const VkImageCreateInfo& info);
// The context's side of the ring of frames its target draws into (presenter.h): the
// colour image it made on each of the ring's images, and which one is drawn into.
//   - with `on`, two colour images (or one) live in the ring's memory; the target's
//     colour handles are those of images[drawing], the one the commands being
//     recorded draw into, while the window system may read the other. An image rests
//     in Usage::HostAccess (atHost) except between the first command of a frame that
//     draws into it and that frame's submission, when it is in kColourRest;
//   - images[pendingImage] holds the frame of the target's pendingSerial. A frame that
//     does not begin by clearing the colour starts from a copy of the last one
//     (`carry`). With `imageCount` 1 there is only images[0]: each frame is drawn into
//     it once the window system has read the last, and carries nothing;
//   - `frames` is the ring joined (FramePresenter::join), which asks this side whether
//     a frame is drawn while it is attached to it.
struct RingSide final : platform::RingDevice {
    GpuContextState* s = nullptr;
    platform::SharedFrames* frames = nullptr;
    bool on = false;
    SharedColour images[2];
    uint32_t imageCount = 2;  // in use: 2, or 1 (sharedImageCount)
    uint32_t drawing = 0;
    uint32_t pendingImage = 0;
    size_t rowOffset = 0;  // of the first row in each image's memory
    size_t rowPitch = 0;
    bool carry = false;

    Drawn drawn(uint64_t frame, bool wait) override;
    // The images are gone (retired); the ring stays joined.
    void forgetImages() {
        on = false;
        for (SharedColour& image : images) image = SharedColour{};
        imageCount = 2;
        drawing = pendingImage = 0;
        rowOffset = rowPitch = 0;
        carry = false;
    }
};
// A bitmap bound while recorded commands draw into the shared image: its pixels
// go in by the device, after those commands.
uint32_t loadThroughBuffer(GpuContextState* s, BitMap* bitmap);
// The shared image the recorded commands draw into, made ready once per frame: the
// window system lets go of it, and it takes over the last frame unless the frame
// begins by clearing it.
uint32_t prepareDrawing(GpuContextState* s, VkCommandBuffer cb);
// The shared images a target of this size draws into in turn, 2 or 1, and why (said
// by VORTHANE_STATS).
uint32_t sharedImageCount(GpuContextState* s, uint32_t width, uint32_t height);
// Shared image `index` goes with the submission `serial`, and its memory once the
// window system has let go of it.
void retireShared(GpuContextState* s, uint32_t index, uint64_t serial);
// The bound bitmap leaves the target: what was rendered into it becomes its own pixels.
// `ending`: the context ends, and a last frame in a shared segment laid out like the
// bitmap becomes the bitmap's pixels as it is (handOverShown).
void detachBitmap(GpuContextState* s, bool ending = false);
// The segment of the last frame becomes the bitmap's pixels: true when it did. Only
// while the context ends, once nothing runs: the images that drew into the segment go
// before the bitmap can.
bool handOverShown(GpuContextState* s, BitMap* bitmap, const uint8_t* rendered);
// A bitmap is bound and has images to draw into.
bool targetDrawable(const GpuContextState* s);
// The command buffer with the render pass on the target running, begun if it was not;
// one begun with `clears` (the colour's value, then the depth's) is the clearing pass.
VkCommandBuffer passCommands(GpuContextState* s, uint32_t* err,
                             const VkClearValue* clears = nullptr);
// The bound bitmap's pixels into the colour image, if they are still to go there
// (loadPending). GPU_OK or the reason.
uint32_t loadPendingBitmap(GpuContextState* s);
// Records, into `cb` just begun, what puts the target back after a failed
// submission dropped the commands that last moved its images: the colour image
// gets the last frame copied out (or the bitmap's pixels, when none was), the depth
// image is cleared to far, both end in their resting usages. Clears targetStale.
void resetTarget(GpuContextState* s, VkCommandBuffer cb);
// nova_readback.cpp: the frame into the readback buffer.
// Whether a frame goes into the readback buffer with the batch that draws it: always,
// except when the context shows its frames through a swapchain.
bool copiesOutAtSubmit(const GpuContextState* s);
// Records, at the end of a frame's batch, the copy of the colour image into the
// readback buffer.
void recordCopyOut(GpuContextState* s, VkCommandBuffer cb);
// The frame of pendingSerial into the readback buffer when only the colour image has
// it: a batch of its own, queued ahead of the commands being recorded, and with
// `wait` waited for. GPU_OK once it is there (or queued), or why it is not.
uint32_t copyOutLast(GpuContextState* s, bool wait);
// Waits for a copy out whose wait failed before; GPU_OK once none runs.
uint32_t finishCopyOut(GpuContextState* s);
// The submission after which what a running copy out uses may go (`serial` or later).
uint64_t copyOutDone(const GpuContextState* s, uint64_t serial);
// Ends the batch's fence; nothing may be running.
void freeCopyOut(GpuContextState* s);

// A batch that copies the target out was queued as `serial`: the bitmap shows it from
// now on (on shared images, the next frame draws into the other one).
void targetQueued(GpuContextState* s, uint64_t serial);

}  // namespace platform::nova
