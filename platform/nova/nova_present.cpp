// Presenting a target into a window through the window's swapchain.
#include "nova_present.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "hooks.h"
#include "nova_context.h"
#include "nova_faults.h"
#include "nova_library.h"
#include "report.h"
#include "settings.h"

namespace platform::nova {
namespace {

// How long an acquire may wait for an image: a compositor that gives none back in that
// time (its output gone, say) costs the frame, not the run's response to a quit.
constexpr uint64_t kAcquireTimeoutNs = 500ull * 1000 * 1000;

// The target's bytes (B, G, R, X) copy unchanged into these; any other format takes a
// blit, which converts.
constexpr VkFormat kCopyFormats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB};

void releaseHeld(GpuContextState* s, Presenter* p);

void endFramebuffers(GpuContextState* s, Presenter* p, uint64_t serial) {
    for (VkFramebuffer& framebuffer : p->framebuffers) {
        retire(s, Garbage::Framebuffer, framebuffer, serial);
        framebuffer = VK_NULL_HANDLE;
    }
    for (VkImageView& view : p->views) {
        retire(s, Garbage::ImageView, view, serial);
        view = VK_NULL_HANDLE;
    }
    p->depthView = VK_NULL_HANDLE;
}

// Only once nothing runs that uses them.
void endSwapchainObjects(GpuContextState* s, Presenter* p) {
    endFramebuffers(s, p, s->completed);
    p->framebuffers.clear();
    p->views.clear();
    for (VkSemaphore semaphore : p->ready) vkDestroySemaphore(s->device, semaphore, nullptr);
    p->ready.clear();
    p->images.clear();
    p->held = -1;
    p->heldWait = VK_NULL_HANDLE;
    p->heldDrawing = false;
    p->heldFrame = 0;
    if (p->swapchain) vkDestroySwapchainKHR(s->device, p->swapchain, nullptr);
    p->swapchain = VK_NULL_HANDLE;
}

}  // namespace

Presenter::~Presenter() {
    // A frame being drawn into one of its images cannot go on: its batch is dropped,
    // and the next puts the target back.
    if (heldDrawing) abandonDirect(s);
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

// A swapchain in the window's size, the old one retired. GPU_OK with `extent` zero
// when the surface has no size now (the frame is skipped).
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
    p->images.resize(count);
    if ((code = fromVk(vkGetSwapchainImagesKHR(s->device, made, &count, p->images.data()))))
        return code;
    p->ready.assign(count, VK_NULL_HANDLE);
    const VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    for (VkSemaphore& semaphore : p->ready) {
        if ((code = fromVk(vkCreateSemaphore(s->device, &semaphoreInfo, nullptr, &semaphore))))
            return code;
    }
    p->format = format.format;
    p->extent = extent;
    p->drawable = drawable;
    p->views.assign(count, VK_NULL_HANDLE);
    p->framebuffers.assign(count, VK_NULL_HANDLE);
    p->stale = false;
    ++s->swapchainsMade;
    return GPU_OK;
}

// The window's swapchain, made on the first present into it. Null when the window
// cannot be presented to (said once).
Presenter* presenterFor(GpuContextState* s, platform::SwapchainFrames* window) {
    if (platform::SwapchainDevice* device = window->device()) {
        if (device->owner() == s) {
            auto* p = static_cast<Presenter*>(device);
            return p->refused ? nullptr : p;
        }
        static bool told = false;
        if (!told) {
            report<Report::NOVA_WINDOW_TAKEN>();
            told = true;
        }
        return nullptr;
    }
    auto made = std::make_unique<Presenter>(s, window);
    Presenter* p = made.get();
    s->presenters.push_back(p);
    ++s->presentersMade;
    window->attach(std::move(made));
    const auto refuse = [&] {
        p->refused = true;
        return nullptr;
    };
    if (!s->swapchainExtension) {
        report<Report::NOVA_CANNOT_PRESENT>("it lacks " VK_KHR_SWAPCHAIN_EXTENSION_NAME);
        return refuse();
    }
    uint64_t surface = 0;
    if (!window->makeSurface(instance(), &surface)) return refuse();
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
    return p;
}

// The copy from the target into the acquired image: the rest of the image black, the
// rectangle copied as it is (or blitted one to one where the format differs).
void recordCopy(VkCommandBuffer cb, GpuContextState* s, Presenter* p, VkImage image,
                const CopySpan& span) {
    const Levels one{0, 1};
    Target& t = s->target;
    // The frame last submitted: the target's image, or on shared images the one the
    // bitmap shows (the target already points at the next). It goes back to its usage
    // after the copy.
    VkImage from = t.colour;
    Usage rest = Target::kColourRest;
    if (t.shared) {
        const SharedColour& shown = t.images[t.pendingImage];
        from = shown.image;
        if (shown.atHost) rest = Usage::HostAccess;
    }
    transition(cb, from, one, rest, Usage::CopySource);
    transition(cb, image, one, Usage::Acquired, Usage::CopyDestination);
    const VkImageLayout destination = scopeOf(Usage::CopyDestination).layout;
    const bool covers = !span.empty() && span.dx == 0 && span.dy == 0 &&
                        uint32_t(span.w) == p->extent.width && uint32_t(span.h) == p->extent.height;
    if (!covers) {
        const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, image, destination, &black, 1, &range);
        if (!span.empty())
            transition(cb, image, one, Usage::CopyDestination, Usage::CopyDestination);
    }
    if (!span.empty()) {
        const VkImageSubresourceLayers layers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        const VkImageLayout source = scopeOf(Usage::CopySource).layout;
        if (p->blit) {
            VkImageBlit blit{};
            blit.srcSubresource = blit.dstSubresource = layers;
            blit.srcOffsets[0] = {span.sx, span.sy, 0};
            blit.srcOffsets[1] = {span.sx + span.w, span.sy + span.h, 1};
            blit.dstOffsets[0] = {span.dx, span.dy, 0};
            blit.dstOffsets[1] = {span.dx + span.w, span.dy + span.h, 1};
            vkCmdBlitImage(cb, from, source, image, destination, 1, &blit, VK_FILTER_NEAREST);
        } else {
            VkImageCopy copy{};
            copy.srcSubresource = copy.dstSubresource = layers;
            copy.srcOffset = {span.sx, span.sy, 0};
            copy.dstOffset = {span.dx, span.dy, 0};
            copy.extent = {uint32_t(span.w), uint32_t(span.h), 1};
            vkCmdCopyImage(cb, from, source, image, destination, 1, &copy);
        }
    }
    transition(cb, from, one, Usage::CopySource, rest);
    transition(cb, image, one, Usage::CopyDestination, Usage::Presented);
}

}  // namespace

bool presentBitmap(void* owner, BitMap* bitmap, platform::SwapchainFrames* window,
                   const CopySpan& asked) {
    auto* s = static_cast<GpuContextState*>(owner);
    // A context that draws no more has said so when its submission failed.
    if (s->lost || s->target.bitmap != bitmap) return false;
    Presenter* p = presenterFor(s, window);
    return p && p->show(bitmap, asked);
}

namespace {

// Hands image `index` to the presentation engine once `wait` is signalled. False when
// the present failed (said).
bool presentImage(GpuContextState* s, Presenter* p, uint32_t index, VkSemaphore wait) {
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &wait;
    present.swapchainCount = 1;
    present.pSwapchains = &p->swapchain;
    present.pImageIndices = &index;
    // A faulted present still hands the image back, as an out-of-date one does.
    const VkResult presented = vkQueuePresentKHR(s->queue, &present);
    const VkResult result =
        faultPoint("vkQueuePresentKHR", VK_ERROR_OUT_OF_DATE_KHR, [&] { return presented; });
    collect(s);
    if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR) {
        p->stale = true;
    } else if (result != VK_SUCCESS) {
        report<Report::NOVA_PRESENT_FAILED>(errorText(fromVk(result)));
        p->stale = true;
        return false;
    }
    ++s->framesPresented;
    return true;
}

// The held image, with the frame drawn into it, goes to the presentation engine.
bool presentHeld(GpuContextState* s, Presenter* p) {
    const auto index = static_cast<uint32_t>(p->held);
    const VkSemaphore wait = p->heldWait;
    p->held = -1;
    p->heldWait = VK_NULL_HANDLE;
    p->heldFrame = 0;
    return presentImage(s, p, index, wait);
}

// An image acquired and never drawn into goes with its swapchain: its acquire is
// waited for by a submission of nothing, so that its semaphore is free again.
void releaseHeld(GpuContextState* s, Presenter* p) {
    if (p->held < 0 || p->heldDrawing) return;
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
    VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &p->heldWait;
    info.pWaitDstStageMask = &stage;
    if (vkQueueSubmit(s->queue, 1, &info, VK_NULL_HANDLE) != VK_SUCCESS) s->lost = true;
    p->held = -1;
    p->heldWait = VK_NULL_HANDLE;
}

bool spanCovers(const CopySpan& span, const VkExtent2D& extent) {
    return span.sx == 0 && span.sy == 0 && span.dx == 0 && span.dy == 0 &&
           uint32_t(span.w) == extent.width && uint32_t(span.h) == extent.height;
}

}  // namespace

bool Presenter::show(BitMap* /*source*/, const CopySpan& asked) {
    Presenter* p = this;
    Target& t = s->target;
    int width = 0, height = 0;
    const bool shows = window->drawableSize(&width, &height);
    // A frame drawn straight into the held image goes as it is. One older than the
    // newest (a frame the program never showed) goes first, to give the image back;
    // the newest follows at once.
    if (held >= 0 && heldFrame != 0 && !heldDrawing) {
        const bool newest = heldFrame == t.pendingSerial && t.frameInWindow;
        if (newest) {
            const CopySpan span = clampCopy(asked, int(t.width), int(t.height), width, height);
            covers = shows && spanCovers(span, extent);
        }
        if (!presentHeld(s, p)) return false;
        if (newest) {
            if (shows && (extent.width != uint32_t(width) || extent.height != uint32_t(height)))
                stale = true;
            return true;
        }
    }
    // Nothing to show into (minimised, zero-sized): the frame is skipped, no error.
    if (!shows) return true;
    // The newest frame is in the window already; one being drawn into a swapchain
    // image holds the image the copy would need.
    if (t.frameInWindow || heldDrawing) return true;
    if (p->stale || p->extent.width != uint32_t(width) || p->extent.height != uint32_t(height)) {
        releaseHeld(s, p);
        if (const uint32_t code = remake(s, p, width, height)) {
            if (p->refused) return false;
            // Said once; the next frame tries again (a window in the middle of a
            // resize may refuse a swapchain for a moment).
            static bool told = false;
            if (!told) {
                report<Report::NOVA_NO_SWAPCHAIN>(errorText(code));
                told = true;
            }
            p->stale = true;
            return false;
        }
        if (p->extent.width == 0) return true;
    }

    uint32_t code = GPU_OK;
    // The slot is free once commands() has begun it: its last submission, which
    // waited on the slot's acquire semaphore, has finished.
    VkCommandBuffer cb = commands(s, &code);
    if (!cb) return false;
    endPass(s);
    const uint64_t serial = s->recordingSerial();
    VkSemaphore awaited = p->acquired[serial % kFrameSlots];
    uint32_t index = 0;
    if (held >= 0) {
        // Acquired for a frame that was then drawn the copying way.
        index = static_cast<uint32_t>(held);
        awaited = heldWait;
        held = -1;
        heldWait = VK_NULL_HANDLE;
    } else {
        const VkResult result = faultPoint("vkAcquireNextImageKHR", VK_ERROR_OUT_OF_DATE_KHR, [&] {
            return vkAcquireNextImageKHR(s->device, p->swapchain, kAcquireTimeoutNs, awaited,
                                         VK_NULL_HANDLE, &index);
        });
        if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_TIMEOUT || result == VK_NOT_READY) {
            // This frame is not shown; the next one gets a swapchain of the window's size.
            p->stale = true;
            return true;
        }
        if (result == VK_SUBOPTIMAL_KHR) {
            p->stale = true;
        } else if (result != VK_SUCCESS) {
            report<Report::NOVA_PRESENT_FAILED>(errorText(fromVk(result)));
            p->stale = true;
            return false;
        }
    }

    const CopySpan span =
        clampCopy(asked, int(t.width), int(t.height), int(p->extent.width), int(p->extent.height));
    covers = spanCovers(span, p->extent);
    recordCopy(cb, s, p, p->images[index], span);
    t.lastUse = serial;

    s->recording = false;
    // The frame recorded so far (if any) goes with the copy.
    t.frameBegun = false;
    FrameSlot& slot = s->slots[serial % kFrameSlots];
    code = fromVk(vkEndCommandBuffer(cb));
    if (code == GPU_OK) {
        const VkPipelineStageFlags waitStage = scopeOf(Usage::Acquired).stages;
        VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &awaited;
        info.pWaitDstStageMask = &waitStage;
        info.commandBufferCount = 1;
        info.pCommandBuffers = &cb;
        info.signalSemaphoreCount = 1;
        info.pSignalSemaphores = &p->ready[index];
        code = fromVk(vkQueueSubmit(s->queue, 1, &info, slot.fence));
    }
    if (code != GPU_OK) {
        vkResetCommandBuffer(cb, 0);
        // The acquired image and its semaphore stay taken by this frame; the context
        // does not draw on past them.
        s->lost = true;
        report<Report::NOVA_PRESENT_SUBMISSION_FAILED>(errorText(code));
        return false;
    }
    slot.serial = serial;
    s->submitted = serial;
    return presentImage(s, p, index, p->ready[index]);
}

int Presenter::take() {
    const Target& t = s->target;
    if (refused || !swapchain || !covers || t.shared || !t.clearing || t.keepsFrames ||
        platform::settings().swapchainCopy)
        return platform::kOwnImage;
    // An image holds a frame not yet shown: this one is drawn the copying way.
    if (held >= 0 && (heldFrame != 0 || heldDrawing)) return platform::kOwnImage;
    // Only into a window that shows the target's size now (not one minimised, whose
    // images a compositor may keep). One that has taken that size since its last
    // frame (the program made a back-buffer of its new size) gets its swapchain of
    // that size now, so that this frame too is drawn straight in.
    int width = 0, height = 0;
    if (!window->drawableSize(&width, &height) || uint32_t(width) != t.width ||
        uint32_t(height) != t.height)
        return platform::kOwnImage;
    if (stale || extent.width != t.width || extent.height != t.height) {
        releaseHeld(s, this);
        // A swapchain that cannot be made now is said by the frame's copy.
        if (remake(s, this, width, height) != GPU_OK || extent.width == 0) {
            stale = true;
            return platform::kOwnImage;
        }
    }
    if (!drawable) return platform::kOwnImage;
    if (held < 0) {
        const uint64_t serial = s->recordingSerial();
        uint32_t index = 0;
        const VkResult result = faultPoint("vkAcquireNextImageKHR", VK_ERROR_OUT_OF_DATE_KHR, [&] {
            return vkAcquireNextImageKHR(s->device, swapchain, kAcquireTimeoutNs,
                                         acquired[serial % kFrameSlots], VK_NULL_HANDLE, &index);
        });
        if (result == VK_SUBOPTIMAL_KHR) {
            stale = true;
        } else if (result != VK_SUCCESS) {
            // The frame is drawn the copying way, and its copy says what is wrong.
            stale = true;
            return platform::kOwnImage;
        }
        held = static_cast<int>(index);
        heldWait = acquired[serial % kFrameSlots];
        heldFrame = 0;
    }
    const auto index = static_cast<size_t>(held);
    // The framebuffers are made again for a new depth image (a new target).
    if (depthView != t.depthView) {
        endFramebuffers(s, this, s->submitted);
        depthView = t.depthView;
    }
    if (!framebuffers[index]) {
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.image = images[index];
        view.format = kColourFormat;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(s->device, &view, nullptr, &views[index]) != VK_SUCCESS) {
            views[index] = VK_NULL_HANDLE;
            return platform::kOwnImage;
        }
        if (makeFramebuffer(s, views[index], &framebuffers[index]) != GPU_OK) {
            framebuffers[index] = VK_NULL_HANDLE;
            return platform::kOwnImage;
        }
    }
    heldDrawing = true;
    return held;
}

void Presenter::submitted(int image, uint64_t frame) {
    if (image != held) return;
    heldDrawing = false;
    heldFrame = frame;
    heldWait = ready[static_cast<size_t>(image)];
}

void Presenter::dropped(int image) {
    // The batch never waited for the acquire: the image's next use does.
    if (image == held) heldDrawing = false;
}

namespace {

Presenter* directPresenter(GpuContextState* s) {
    const Target& t = s->target;
    if (!t.presenter || t.presenter->kind() != platform::FramePresenter::Kind::Swapchain)
        return nullptr;
    platform::SwapchainDevice* device =
        static_cast<platform::SwapchainFrames*>(t.presenter.get())->device();
    return device && device->owner() == s ? static_cast<Presenter*>(device) : nullptr;
}

}  // namespace

void beginDirect(GpuContextState* s, VkCommandBuffer cb) {
    Target& t = s->target;
    Presenter* p = directPresenter(s);
    if (t.direct >= 0) return;
    // A frame drawn over the last one wants the frames kept where it can find them.
    if (!t.clearing && t.frameInWindow) t.keepsFrames = true;
    const int image = p ? p->take() : platform::kOwnImage;
    if (image < 0) {
        // Into the colour image: from the bitmap's pixels, unless it is cleared whole.
        if (t.clearing) {
            t.loadPending = false;
        } else {
            // A load that cannot be recorded leaves the colour image as it was; the
            // device's failure shows in the submission.
            loadPendingBitmap(s);
        }
        return;
    }
    t.direct = image;
    s->batchDirect = image;
    s->batchWait = p->heldWait;
    s->batchSignal = p->ready[static_cast<size_t>(image)];
    // The frame begins by clearing the whole colour: what the image held is not kept.
    transition(cb, p->images[static_cast<size_t>(image)], Levels{0, 1}, Usage::Acquired,
               Target::kColourRest);
}

VkFramebuffer directFramebuffer(GpuContextState* s) {
    return directPresenter(s)->framebuffers[static_cast<size_t>(s->target.direct)];
}

void endDirect(GpuContextState* s, VkCommandBuffer cb) {
    Presenter* p = directPresenter(s);
    transition(cb, p->images[static_cast<size_t>(s->target.direct)], Levels{0, 1},
               Target::kColourRest, Usage::Presented);
}

void abandonDirect(GpuContextState* s) {
    Target& t = s->target;
    const bool recorded = t.direct >= 0 && s->recording;
    // A batch the queue refused, still to go again, that draws into the image.
    const bool held = s->held && s->batchDirect >= 0;
    const int image = s->batchDirect;
    if (image < 0) return;
    if (recorded) endPass(s);
    if (recorded || held) {
        vkResetCommandBuffer(recordingSlot(s).commands, 0);
        s->recording = false;
        s->held = false;
        batchDropped(s);
    }
    if (Presenter* p = directPresenter(s)) p->dropped(image);
    t.direct = -1;
    t.frameBegun = false;
    s->batchDirect = -1;
    s->batchWait = s->batchSignal = VK_NULL_HANDLE;
}

bool presentsOnGpu(const GpuContextState* s) {
    return std::any_of(s->presenters.begin(), s->presenters.end(),
                       [](const Presenter* p) { return !p->refused; });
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
