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
    // The frame last submitted is in the target's colour image (a window with a
    // swapchain has no shared images); it goes back to its usage after the copy.
    const VkImage from = s->target.colour;
    const Usage rest = Target::kColourRest;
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

// The held image, with the frame drawn or copied into it, goes to the presentation
// engine.
bool presentHeld(GpuContextState* s, Presenter* p) {
    const Presenter::Held held = p->held;
    p->held = Presenter::Held{};
    return presentImage(s, p, static_cast<uint32_t>(held.image), held.wait);
}
bool spanCovers(const CopySpan& span, const VkExtent2D& extent) {
    return span.sx == 0 && span.sy == 0 && span.dx == 0 && span.dy == 0 &&
           uint32_t(span.w) == extent.width && uint32_t(span.h) == extent.height;
}

}  // namespace

bool Presenter::show(BitMap* source, const CopySpan& asked) {
    Target& t = s->target;
    // A context that draws no more has said so when its submission failed.
    if (s->lost || t.bitmap != source) return false;
    if (!made && !makeSurface(s, this)) return false;
    if (refused) return false;
    int width = 0, height = 0;
    const bool shows = window->drawableSize(&width, &height);
    // A frame drawn straight into the held image goes as it is. One older than the
    // newest (a frame the program never showed, or a copy whose batch the queue took
    // late) goes first, to give the image back; the newest follows at once.
    if (held.image >= 0 && held.frame != 0 && !held.drawing) {
        const bool newest = held.frame == t.pendingSerial && t.frameInWindow;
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
    if (t.frameInWindow || held.drawing) return true;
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
    if (held.image < 0) {
        uint32_t index = 0;
        VkSemaphore awaited = acquired[serial % kFrameSlots];
        const VkResult result = acquireImage(s, this, awaited, &index);
        if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_TIMEOUT || result == VK_NOT_READY) {
            // This frame is not shown; the next one gets a swapchain of the window's size.
            return true;
        }
        if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) {
            report<Report::NOVA_PRESENT_FAILED>(errorText(fromVk(result)));
            return false;
        }
        held = Held{static_cast<int>(index), awaited, false, 0};
    }
    // Else acquired for a frame that was then drawn the copying way.
    const auto index = static_cast<size_t>(held.image);
    const CopySpan span =
        clampCopy(asked, int(t.width), int(t.height), int(extent.width), int(extent.height));
    covers = spanCovers(span, extent);
    recordCopy(cb, s, this, images[index].image, span);
    t.lastUse = serial;
    // The frame recorded so far (if any) goes with the copy, which copies nothing out
    // of the target.
    t.frameBegun = false;
    held.drawing = true;
    s->batchImage = BatchImage{this, held.image, held.wait, images[index].ready, false};
    s->batchCopiesOut = s->batchFreshImage = s->batchInImage = false;
    // Queued, the image holds the frame (submitted) and goes to its present. A batch
    // the queue holds goes again before the next one, and the next frame's show
    // presents it; a dropped one gives the image back, and the frame goes the
    // processor's way.
    if (endBatch(s, cb) != GPU_OK) return s->held;
    return presentHeld(s, this);
}

int Presenter::take() {
    const Target& t = s->target;
    if (refused || !swapchain || !covers || s->shared.on || !t.clearing || t.keepsFrames ||
        !window->drawnStraightIn())
        return platform::kOwnImage;
    // An image holds a frame not yet shown: this one is drawn the copying way.
    if (held.image >= 0 && (held.frame != 0 || held.drawing)) return platform::kOwnImage;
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
    if (held.image < 0) {
        const uint64_t serial = s->recordingSerial();
        uint32_t index = 0;
        // A failed acquire has the frame drawn the copying way, and its copy says why.
        const VkResult result = acquireImage(s, this, acquired[serial % kFrameSlots], &index);
        if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) return platform::kOwnImage;
        held = Held{static_cast<int>(index), acquired[serial % kFrameSlots], false, 0};
    }
    const auto index = static_cast<size_t>(held.image);
    // The framebuffers are made again for a new depth image (a new target).
    if (depthView != t.depthView) {
        endFramebuffers(s, this, s->submitted);
        depthView = t.depthView;
    }
    Image& image = images[index];
    if (!image.framebuffer) {
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.image = image.image;
        view.format = kColourFormat;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(s->device, &view, nullptr, &image.view) != VK_SUCCESS) {
            image.view = VK_NULL_HANDLE;
            return platform::kOwnImage;
        }
        if (makeFramebuffer(s, image.view, &image.framebuffer) != GPU_OK) {
            image.framebuffer = VK_NULL_HANDLE;
            return platform::kOwnImage;
        }
    }
    held.drawing = true;
    return held.image;
}

void Presenter::submitted(int image, uint64_t frame) {
    if (image != held.image) return;
    held.drawing = false;
    held.frame = frame;
    held.wait = images[static_cast<size_t>(image)].ready;
}

void Presenter::dropped(int image) {
    // The batch never waited for the acquire: the image's next use does.
    if (image == held.image) held.drawing = false;
}

int directImage(const GpuContextState* s) {
    return s->recording && s->batchImage.drawn ? s->batchImage.image : -1;
}

void beginDirect(GpuContextState* s, VkCommandBuffer cb) {
    Target& t = s->target;
    Presenter* p = t.swapchain;
    if (directImage(s) >= 0) return;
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
    const Presenter::Image& into = p->images[static_cast<size_t>(image)];
    s->batchImage = BatchImage{p, image, p->held.wait, into.ready, true};
    // The frame begins by clearing the whole colour: what the image held is not kept.
    transition(cb, into.image, Levels{0, 1}, Usage::Acquired, Target::kColourRest);
}

VkFramebuffer directFramebuffer(GpuContextState* s) {
    return s->target.swapchain->images[static_cast<size_t>(directImage(s))].framebuffer;
}

void endDirect(GpuContextState* s, VkCommandBuffer cb) {
    transition(cb, s->target.swapchain->images[static_cast<size_t>(directImage(s))].image,
               Levels{0, 1}, Target::kColourRest, Usage::Presented);
}

void abandonBatchImage(GpuContextState* s) {
    Target& t = s->target;
    const BatchImage batch = s->batchImage;
    if (!batch.presenter) return;
    const bool recorded = directImage(s) >= 0;
    if (recorded) endPass(s);
    // Or a batch the queue refused, still to go again, that draws into the image.
    if (recorded || s->held) {
        vkResetCommandBuffer(recordingSlot(s).commands, 0);
        s->recording = false;
        s->held = false;
        batchDropped(s);
    }
    batch.presenter->dropped(batch.image);
    t.frameBegun = false;
    s->batchImage = BatchImage{};
}

}  // namespace platform::nova
