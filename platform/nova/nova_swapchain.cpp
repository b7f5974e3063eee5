// The swapchain of a window that shows its frames through one: its surface, its
// format and present mode, its images made and made anew, and its end.
#include "nova_present.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "hooks.h"
#include "nova_context.h"
#include "nova_faults.h"
#include "nova_library.h"
#include "report.h"

namespace platform::nova {
namespace {

// How long an acquire may wait for an image: a compositor that gives none back in that
// time (its output gone, say) costs the frame, not the run's response to a quit.
constexpr uint64_t kAcquireTimeoutNs = 500ull * 1000 * 1000;

// The target's bytes (B, G, R, X) copy unchanged into these; any other format takes a
// blit, which converts.
constexpr VkFormat kCopyFormats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB};

}  // namespace

void endFramebuffers(GpuContextState* s, Presenter* p, uint64_t serial) {
    for (Presenter::Image& image : p->images) {
        retire(s, Garbage::Framebuffer, image.framebuffer, serial);
        retire(s, Garbage::ImageView, image.view, serial);
        image.framebuffer = VK_NULL_HANDLE;
        image.view = VK_NULL_HANDLE;
    }
    p->depthView = VK_NULL_HANDLE;
}

// Only once nothing runs that uses them.
namespace {

void endSwapchainObjects(GpuContextState* s, Presenter* p) {
    endFramebuffers(s, p, s->completed);
    for (const Presenter::Image& image : p->images)
        vkDestroySemaphore(s->device, image.ready, nullptr);
    p->images.clear();
    p->held = Presenter::Held{};
    if (p->swapchain) vkDestroySwapchainKHR(s->device, p->swapchain, nullptr);
    p->swapchain = VK_NULL_HANDLE;
}

}  // namespace

Presenter::~Presenter() {
    // A frame being drawn into one of its images cannot go on: its batch is dropped,
    // and the next puts the target back.
    if (held.drawing && s->batchImage.presenter == this) abandonBatchImage(s);
    // The presentation engine may still read its images.
    if (swapchain) {
        releaseHeld(s, this);
        vkQueueWaitIdle(s->queue);
        collect(s);
    }
    endSwapchainObjects(s, this);
    for (VkSemaphore& semaphore : acquired) {
        if (semaphore) vkDestroySemaphore(s->device, semaphore, nullptr);
        semaphore = VK_NULL_HANDLE;
    }
    if (surface) vkDestroySurfaceKHR(instance(), surface, nullptr);
    auto& all = s->presenters;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    if (s->target.swapchain == this) s->target.swapchain = nullptr;
}

namespace {

bool formatBlits(GpuContextState* s, VkFormat format) {
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(s->physical, format, &properties);
    return properties.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT;
}

// The surface's format for the target's bytes: one they copy into as they are, or
// else the first one a blit can write.
bool chooseFormat(GpuContextState* s, Presenter* p, VkSurfaceFormatKHR* chosen) {
    uint32_t count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(s->physical, p->surface, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(s->physical, p->surface, &count, formats.data());
    formats.resize(count);
    for (VkFormat wanted : kCopyFormats) {
        for (const VkSurfaceFormatKHR& f : formats) {
            if (f.format == wanted) {
                *chosen = f;
                p->blit = false;
                return true;
            }
        }
    }
    for (const VkSurfaceFormatKHR& f : formats) {
        // lavapipe (Mesa 25) offers 16-bit R5G6B5 on a 16-bit X screen, but what it
        // presents there stays black (vkcube's frames too): such a window is shown the
        // processor's way, as with the Mesa releases that offer no format there.
        if (s->processorDevice && f.format == VK_FORMAT_R5G6B5_UNORM_PACK16) continue;
        if (formatBlits(s, f.format)) {
            *chosen = f;
            p->blit = true;
            return true;
        }
    }
    return false;
}

VkPresentModeKHR choosePresentMode(GpuContextState* s, VkSurfaceKHR surface) {
    uint32_t count = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(s->physical, surface, &count, nullptr);
    std::vector<VkPresentModeKHR> modes(count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(s->physical, surface, &count, modes.data());
    modes.resize(count);
    // WaitBOVP paces the frames at the display's rate; mailbox shows the newest frame
    // at the next refresh without a second wait in the present. FIFO is guaranteed
    // to be supported.
    if (std::find(modes.begin(), modes.end(), VK_PRESENT_MODE_MAILBOX_KHR) != modes.end())
        return VK_PRESENT_MODE_MAILBOX_KHR;
    return VK_PRESENT_MODE_FIFO_KHR;
}

}  // namespace

uint32_t remake(GpuContextState* s, Presenter* p, int width, int height) {
    VkSurfaceCapabilitiesKHR caps{};
    uint32_t code =
        fromVk(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(s->physical, p->surface, &caps));
    if (code) return code;
    VkExtent2D extent = caps.currentExtent;
    // 0xFFFFFFFF: the surface takes the swapchain's size (Wayland), the window's.
    if (extent.width == UINT32_MAX) {
        extent.width = std::clamp(static_cast<uint32_t>(width), caps.minImageExtent.width,
                                  caps.maxImageExtent.width);
        extent.height = std::clamp(static_cast<uint32_t>(height), caps.minImageExtent.height,
                                   caps.maxImageExtent.height);
    }
    p->extent = {0, 0};
    if (extent.width == 0 || extent.height == 0) return GPU_OK;
    if (!(caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) return GPU_ERR_UNSUPPORTED;
    VkSurfaceFormatKHR format{};
    if (!chooseFormat(s, p, &format)) {
        // The window's surface offers nothing our frames can be copied or blitted into
        // (none at all on some 16-bit X screens): the window is shown another way.
        report<Report::NOVA_CANNOT_PRESENT>(
            "its surface offers no format the frames can be copied or blitted into");
        p->refused = true;
        return GPU_ERR_UNSUPPORTED;
    }

    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = p->surface;
    // One more than the engine holds, so that an image is free while others wait.
    info.minImageCount = caps.minImageCount + 1;
    if (caps.maxImageCount) info.minImageCount = std::min(info.minImageCount, caps.maxImageCount);
    info.imageFormat = format.format;
    info.imageColorSpace = format.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    // Frames are drawn straight into the images where the surface lets them be colour
    // targets in the target's format (the target's resting layout is a copy source's).
    constexpr VkImageUsageFlags kDrawnInto =
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    const bool drawable =
        format.format == kColourFormat && (caps.supportedUsageFlags & kDrawnInto) == kDrawnInto;
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | (drawable ? kDrawnInto : 0);
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    // The target's fourth byte is no alpha: the window is opaque wherever it can be.
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    if (!(caps.supportedCompositeAlpha & info.compositeAlpha)) {
        info.compositeAlpha = static_cast<VkCompositeAlphaFlagBitsKHR>(
            caps.supportedCompositeAlpha & -caps.supportedCompositeAlpha);
    }
    info.presentMode = choosePresentMode(s, p->surface);
    info.clipped = VK_TRUE;
    info.oldSwapchain = p->swapchain;
    VkSwapchainKHR made = VK_NULL_HANDLE;
    code = fromVk(vkCreateSwapchainKHR(s->device, &info, nullptr, &made));
    // The old swapchain is retired either way; its images may still be on screen
    // or in flight, so the queue is drained before it goes.
    if (p->swapchain) {
        vkQueueWaitIdle(s->queue);
        collect(s);
        endSwapchainObjects(s, p);
    }
    if (code) return code;
    p->swapchain = made;
    uint32_t count = 0;
    vkGetSwapchainImagesKHR(s->device, made, &count, nullptr);
    std::vector<VkImage> images(count);
    if ((code = fromVk(vkGetSwapchainImagesKHR(s->device, made, &count, images.data()))))
        return code;
    p->images.assign(count, Presenter::Image{});
    const VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    for (uint32_t i = 0; i < count; ++i) {
        Presenter::Image& image = p->images[i];
        image.image = images[i];
        if ((code = fromVk(vkCreateSemaphore(s->device, &semaphoreInfo, nullptr, &image.ready)))) {
            image.ready = VK_NULL_HANDLE;
            return code;
        }
    }
    p->extent = extent;
    p->drawable = drawable;
    p->stale = false;
    ++s->swapchainsMade;
    return GPU_OK;
}

Presenter* joinSwapchain(GpuContextState* s, platform::SwapchainFrames& window) {
    if (const platform::SwapchainDevice* device = window.device()) {
        // Another context's: its frames are shown, and this one's are said taken.
        if (device->owner() != s) return nullptr;
        for (Presenter* p : s->presenters) {
            if (p->window == &window) return p;
        }
        return nullptr;
    }
    auto made = std::make_unique<Presenter>(s, &window);
    Presenter* p = made.get();
    s->presenters.push_back(p);
    window.attach(std::move(made));
    return p;
}

bool makeSurface(GpuContextState* s, Presenter* p) {
    p->made = true;
    ++s->presentersMade;
    const auto refuse = [&] {
        p->refused = true;
        return false;
    };
    if (!s->swapchainExtension) {
        report<Report::NOVA_CANNOT_PRESENT>("it lacks " VK_KHR_SWAPCHAIN_EXTENSION_NAME);
        return refuse();
    }
    uint64_t surface = 0;
    if (!p->window->makeSurface(instance(), &surface)) return refuse();
    std::memcpy(&p->surface, &surface, sizeof surface);
    // A surface the driver cannot ask about is one it cannot present to.
    VkBool32 supported = VK_FALSE;
    if (vkGetPhysicalDeviceSurfaceSupportKHR(s->physical, s->queueFamily, p->surface, &supported) !=
        VK_SUCCESS)
        supported = VK_FALSE;
    if (!supported) {
        report<Report::NOVA_CANNOT_PRESENT>("its queue cannot present to this window");
        return refuse();
    }
    const VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    for (VkSemaphore& semaphore : p->acquired) {
        if (vkCreateSemaphore(s->device, &semaphoreInfo, nullptr, &semaphore) != VK_SUCCESS) {
            report<Report::NOVA_NO_SWAPCHAIN>(errorText(GPU_ERR_NO_MEMORY));
            return refuse();
        }
    }
    return true;
}

void releaseHeld(GpuContextState* s, Presenter* p) {
    if (p->held.image < 0 || p->held.drawing) return;
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
    VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &p->held.wait;
    info.pWaitDstStageMask = &stage;
    if (vkQueueSubmit(s->queue, 1, &info, VK_NULL_HANDLE) != VK_SUCCESS) s->lost = true;
    p->held = Presenter::Held{};
}

void outOfDate(Presenter* p, const char* call) {
    p->stale = true;
    // A window that changed size makes its swapchain out of date, as it should; one
    // still of the swapchain's size has had its surface changed under it.
    int width = 0, height = 0;
    if (!p->window->drawableSize(&width, &height) || uint32_t(width) != p->extent.width ||
        uint32_t(height) != p->extent.height)
        return;
    reportOnce<Report::NOVA_SWAPCHAIN_OUT_OF_DATE>(call);
}

VkResult acquireImage(GpuContextState* s, Presenter* p, VkSemaphore signal, uint32_t* index) {
    const VkResult result = faultPoint("vkAcquireNextImageKHR", VK_ERROR_OUT_OF_DATE_KHR, [&] {
        return vkAcquireNextImageKHR(s->device, p->swapchain, kAcquireTimeoutNs, signal,
                                     VK_NULL_HANDLE, index);
    });
    if (result == VK_ERROR_OUT_OF_DATE_KHR) outOfDate(p, "its image's acquire");
    if (result != VK_SUCCESS) p->stale = true;
    return result;
}

bool presentsOnGpu(const GpuContextState* s) {
    return std::any_of(s->presenters.begin(), s->presenters.end(),
                       [](const Presenter* p) { return p->made && !p->refused; });
}

void freePresenters(GpuContextState* s) {
    // Each goes from its window, and from the list, as it ends.
    while (!s->presenters.empty()) s->presenters.back()->window->detach();
}

std::vector<const char*> surfaceExtensions() {
    static const char* const kWanted[] = {VK_KHR_SURFACE_EXTENSION_NAME, "VK_KHR_xlib_surface",
                                          "VK_KHR_xcb_surface", "VK_KHR_wayland_surface"};
    uint32_t count = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> available(count);
    vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data());
    available.resize(count);
    const auto has = [&](const char* name) {
        return std::any_of(available.begin(), available.end(), [&](const VkExtensionProperties& e) {
            return std::strcmp(e.extensionName, name) == 0;
        });
    };
    std::vector<const char*> names;
    // Without the surface extension itself no window kind can be served.
    if (!has(VK_KHR_SURFACE_EXTENSION_NAME)) return names;
    for (const char* name : kWanted) {
        if (has(name)) names.push_back(name);
    }
    return names;
}

}  // namespace platform::nova
