// The copy of a target into a window that shows its frames through a Vulkan
// swapchain: the window's surface, its swapchain, and the copy on the GPU from the
// colour image into the acquired image, then the present.
//
// Invariants:
//   - a Presenter is the device side of one window's swapchain (presenter.h): the
//     window's SwapchainFrames owns it, and it is in its context's `presenters` while
//     it lives; it ends when the window closes or with the context, whichever comes
//     first, its surface last;
//   - `acquired[n]` is waited on by the submission of serial n (mod kFrameSlots), so
//     it is free again once that slot's fence has been seen, which commands() waits
//     for before the slot records again; `ready[i]` is signalled by the copy into
//     image i and waited on by its present, and reused only once image i is acquired
//     again;
//   - `stale` asks for a new swapchain before the next acquire (the window changed
//     size, or the last acquire or present said out-of-date or suboptimal);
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
    Presenter(GpuContextState* context, platform::SwapchainFrames* of)
        : s(context), window(of) {}
    // After the device's last use of its images.
    ~Presenter() override;
    const void* owner() const override { return s; }
    int take() override { return platform::kOwnImage; }
    void submitted(int, uint64_t) override {}
    void dropped(int) override {}
    bool show(BitMap* source, const CopySpan& asked) override;

    GpuContextState* s;
    platform::SwapchainFrames* window;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{};
    // The swapchain's format is not a copy of the target's bytes: a blit converts.
    bool blit = false;
    std::vector<VkImage> images;
    std::vector<VkSemaphore> ready;
    std::array<VkSemaphore, kFrameSlots> acquired{};
    bool stale = true;
    bool refused = false;
};

// The present link of a bound bitmap (BitMapGpuLink::present).
bool presentBitmap(void* owner, BitMap* bitmap, platform::SwapchainFrames* window,
                   const CopySpan& asked);
// The context presents into a window through its swapchain.
bool presentsOnGpu(const GpuContextState* s);
// Ends every swapchain and surface of the context; nothing may be running.
void freePresenters(GpuContextState* s);

// The instance extensions for surfaces on every kind of window, as far as the loader
// has them (the library enables them all).
std::vector<const char*> surfaceExtensions();

}  // namespace platform::nova
