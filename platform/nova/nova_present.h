// The copy of a target into a window that shows its frames through a Vulkan
// swapchain: the window's surface, its swapchain, and the copy on the GPU from the
// colour image into the acquired image, then the present.
//
// Invariants:
//   - a Presenter is the device side of one window's swapchain (presenter.h): the
//     window's SwapchainFrames owns it, and it is in its context's `presenters` while
//     it lives; it is made when a target of the context first binds a bitmap the
//     window shows (joinSwapchain), set up (`made`: its surface) on the first frame
//     shown, and ends when the window closes or with the context, whichever comes
//     first, its surface last;
//   - `acquired[n]` is waited on by the submission of serial n (mod kFrameSlots), so
//     it is free again once that slot's fence has been seen, which commands() waits
//     for before the slot records again; images[i].ready is signalled by the batch
//     that draws or copies a frame into image i and waited on by its present, and
//     reused only once image i is acquired again;
//   - `stale` asks for a new swapchain before the next acquire (the window changed
//     size, or the last acquire or present said out-of-date or suboptimal);
//   - `held` is the one image acquired and not yet presented (Held), or none: its
//     next use (a frame drawn or copied into it, or its present) waits for its `wait`:
//     its acquire's semaphore, or its image's `ready` once a frame went into it. While
//     `drawing`, the batch being recorded (or held by the queue) draws or copies into
//     it; `frame` is the batch submitted into it, 0 before. A frame is drawn straight
//     into an image (take) only when the frame begins by clearing the whole colour,
//     the target has the swapchain's size and format, the last copy asked for covered
//     the whole window from its corner (`covers`), and the bitmap was never read by
//     the processor while bound;
//   - every batch that draws or copies into an image goes to the queue as every frame
//     does (endBatch), with the image named by the context's BatchImage;
//   - a window that cannot be presented to (`refused`) was said once; its frames are
//     skipped.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <vector>

#include "bitmap.h"
#include "nova_frames.h"
#include "presenter.h"
#include "rastport.h"

struct GpuContextState;

namespace platform::nova {

struct Presenter final : platform::SwapchainDevice {
    Presenter(GpuContextState* context, platform::SwapchainFrames* of) : s(context), window(of) {}
    // After the device's last use of its images.
    ~Presenter() override;
    const void* owner() const override { return s; }
    bool show(BitMap* source, const CopySpan& asked) override;
    // The image the frame whose first pass opens now is drawn into straight, the
    // batch's until it is submitted (or dropped); kOwnImage: the device's own.
    int take();
    // The batch that drew or copied into `image` was queued as `frame`.
    void submitted(int image, uint64_t frame);
    // The batch that drew or copied into `image` was dropped before the device ran it.
    void dropped(int image);

    // The image acquired and not yet presented.
    struct Held {
        int image = -1;
        VkSemaphore wait = VK_NULL_HANDLE;
        bool drawing = false;
        uint64_t frame = 0;
    };

    GpuContextState* s;
    platform::SwapchainFrames* window;
    bool made = false;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkExtent2D extent{};
    // The swapchain's format is not a copy of the target's bytes: a blit converts.
    bool blit = false;
    // Each image of the swapchain: signalled `ready` once a frame is in it, and its
    // view and framebuffer (with the target's depth image `depthView`), made on its
    // first frame drawn straight in.
    struct Image {
        VkImage image = VK_NULL_HANDLE;
        VkSemaphore ready = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
    };
    std::vector<Image> images;
    std::array<VkSemaphore, kFrameSlots> acquired{};
    bool stale = true;
    bool refused = false;
    // The swapchain's images can be drawn into as the target's colour.
    bool drawable = false;
    VkImageView depthView = VK_NULL_HANDLE;
    Held held;
    bool covers = false;
};

// The swapchain image the batch being recorded draws the frame into straight
// (`drawn`), or copies the frame into: the batch waits for `wait` (the image's
// acquire) and signals `signal` (which its present waits for). Kept while the batch is
// held by the queue; cleared once it is queued or dropped.
struct BatchImage {
    Presenter* presenter = nullptr;
    int image = -1;
    VkSemaphore wait = VK_NULL_HANDLE;
    VkSemaphore signal = VK_NULL_HANDLE;
    bool drawn = false;
};

// The context's side of `window` for its target: its Presenter, made now when the
// window has none; null when another context presents into the window.
Presenter* joinSwapchain(GpuContextState* s, platform::SwapchainFrames& window);

// The frame whose first pass is about to open goes straight into an image of the
// bound bitmap's window's swapchain, where it may (Presenter::take): the image is
// moved for drawing by `cb`, and the target's `direct` names it.
void beginDirect(GpuContextState* s, VkCommandBuffer cb);
// The swapchain image the commands being recorded draw the frame into straight, or
// -1 (BatchImage).
int directImage(const GpuContextState* s);
// The framebuffer of the image the frame is drawn into straight.
VkFramebuffer directFramebuffer(GpuContextState* s);
// Records, at the end of that frame's batch, the image's move to the presentation
// engine.
void endDirect(GpuContextState* s, VkCommandBuffer cb);
// The batch that draws a frame straight into a swapchain image, or copies one into
// it (BatchImage), cannot go on (its swapchain ends, or its target): the batch
// recording it (or held by the queue) is dropped, as one that cannot be ended is.
void abandonBatchImage(GpuContextState* s);

// nova_swapchain.cpp: the swapchain's life.
// The window's surface, on the first frame shown: false when the window cannot be
// presented to (said once; `refused`).
bool makeSurface(GpuContextState* s, Presenter* p);
// A swapchain in the window's size, the old one retired. GPU_OK with `extent` zero
// when the surface has no size now (the frame is skipped).
uint32_t remake(GpuContextState* s, Presenter* p, int width, int height);
// Acquires an image, signalling `signal`; anything but VK_SUCCESS leaves the
// swapchain stale (to be made anew before the next acquire).
VkResult acquireImage(GpuContextState* s, Presenter* p, VkSemaphore signal, uint32_t* index);
// The swapchain is out of date (`call` said so): made anew before the next acquire;
// said once when the window still has the swapchain's size.
void outOfDate(Presenter* p, const char* call);
// An image acquired and never drawn into goes with its swapchain: its acquire is
// waited for by a submission of nothing, so that its semaphore is free again.
void releaseHeld(GpuContextState* s, Presenter* p);
// The images' views and framebuffers go once submission `serial` has finished.
void endFramebuffers(GpuContextState* s, Presenter* p, uint64_t serial);

// nova_present.cpp: frames into the swapchain's images, and their present.
// The context presents into a window through its swapchain.
bool presentsOnGpu(const GpuContextState* s);
// Ends every swapchain and surface of the context; nothing may be running.
void freePresenters(GpuContextState* s);

// The instance extensions for surfaces on every kind of window, as far as the loader
// has them (the library enables them all).
std::vector<const char*> surfaceExtensions();

}  // namespace platform::nova
