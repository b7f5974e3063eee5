// Presenting a target into a window through the window's swapchain: the frame drawn
// straight into an acquired image, or copied into one, and the present.
#include "nova_present.h"

#include <cstddef>

#include "nova_context.h"
#include "nova_faults.h"
#include "nova_library.h"
#include "report.h"
#include "settings.h"

namespace platform::nova {
namespace {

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
    if (result == VK_ERROR_OUT_OF_DATE_KHR) {
        outOfDate(p, "its image's present");
    } else if (result == VK_SUBOPTIMAL_KHR) {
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
bool spanCovers(const CopySpan& span, const VkExtent2D& extent) {
    return span.sx == 0 && span.sy == 0 && span.dx == 0 && span.dy == 0 &&
           uint32_t(span.w) == extent.width && uint32_t(span.h) == extent.height;
}

}  // namespace

bool Presenter::show(BitMap* /*source*/, const CopySpan& asked) {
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
        if (!presentHeld(s, this)) return false;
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
    if (stale || extent.width != uint32_t(width) || extent.height != uint32_t(height)) {
        releaseHeld(s, this);
        if (const uint32_t code = remake(s, this, width, height)) {
            if (refused) return false;
            // The next frame tries again (a window in the middle of a resize may
            // refuse a swapchain for a moment).
            reportOnce<Report::NOVA_NO_SWAPCHAIN>(errorText(code));
            stale = true;
            return false;
        }
        if (extent.width == 0) return true;
    }

    uint32_t code = GPU_OK;
    // The slot is free once commands() has begun it: its last submission, which
    // waited on the slot's acquire semaphore, has finished.
    VkCommandBuffer cb = commands(s, &code);
    if (!cb) {
        // A context that draws no more has said why.
        if (!s->lost) reportOnce<Report::NOVA_COPY_NOT_RECORDED>(errorText(code));
        return false;
    }
    endPass(s);
    const uint64_t serial = s->recordingSerial();
    VkSemaphore awaited = acquired[serial % kFrameSlots];
    uint32_t index = 0;
    if (held >= 0) {
        // Acquired for a frame that was then drawn the copying way.
        index = static_cast<uint32_t>(held);
        awaited = heldWait;
        held = -1;
        heldWait = VK_NULL_HANDLE;
    } else {
        const VkResult result = acquireImage(s, this, awaited, &index);
        if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_TIMEOUT || result == VK_NOT_READY) {
            // This frame is not shown; the next one gets a swapchain of the window's size.
            return true;
        }
        if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) {
            report<Report::NOVA_PRESENT_FAILED>(errorText(fromVk(result)));
            return false;
        }
    }

    const CopySpan span =
        clampCopy(asked, int(t.width), int(t.height), int(extent.width), int(extent.height));
    covers = spanCovers(span, extent);
    recordCopy(cb, s, this, images[index], span);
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
        info.pSignalSemaphores = &ready[index];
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
    return presentImage(s, this, index, ready[index]);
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
        // A failed acquire has the frame drawn the copying way, and its copy says why.
        const VkResult result = acquireImage(s, this, acquired[serial % kFrameSlots], &index);
        if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) return platform::kOwnImage;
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

}  // namespace platform::nova
