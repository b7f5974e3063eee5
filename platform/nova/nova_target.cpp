// The render target behind a bitmap: its images, the bitmap's pixels in and out,
// binding, clearing and submitting.
#include "nova_target.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "report.h"

#include "hooks.h"
#include "nova_context.h"
#include "nova_faults.h"
#include "nova_library.h"
#include "nova_ops.h"
#include "nova_present.h"
#include "presenter.h"

namespace platform::nova {

void copyIntoColour(GpuContextState* s, VkCommandBuffer cb, VkBuffer from, Usage before) {
    Target& t = s->target;
    const Levels one{0, 1};
    transition(cb, t.colour, one, before, Usage::CopyDestination);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {t.width, t.height, 1};
    vkCmdCopyBufferToImage(cb, from, t.colour, scopeOf(Usage::CopyDestination).layout, 1, &region);
    transition(cb, t.colour, one, Usage::CopyDestination, Target::kColourRest);
}

namespace {

// The depth image cleared to the far plane, in its resting usage.
void resetDepth(GpuContextState* s, VkCommandBuffer cb) {
    Target& t = s->target;
    const Levels one{0, 1};
    transition(cb, t.depth, one, Usage::Fresh, Usage::CopyDestination, s->depthAspects);
    const VkClearDepthStencilValue far{1.0f, 0};
    const VkImageSubresourceRange depthRange{s->depthAspects, 0, 1, 0, 1};
    vkCmdClearDepthStencilImage(cb, t.depth, scopeOf(Usage::CopyDestination).layout, &far, 1,
                                &depthRange);
    transition(cb, t.depth, one, Usage::CopyDestination, Target::kDepthRest, s->depthAspects);
}

uint32_t makeTargetImages(GpuContextState* s, uint32_t width, uint32_t height) {
    Target& t = s->target;
    t.width = width;
    t.height = height;
    VkImageCreateInfo image =
        image2D(kColourFormat, width, height, 1,
                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    uint32_t code = GPU_OK;
    // Shared images only in the frames of a window whose window system reads them (an
    // X server with MIT-SHM behind the window, presenter.h); a bitmap of no such window
    // is read back.
    if (s->sharedTargets && s->shared.frames && s->shared.frames->reading() &&
        (code = makeSharedImages(s, image)))
        return code;
    if (!s->shared.on && (code = makeImage(s, image, &t.colour, &t.colourMemory))) return code;
    image.format = s->depthFormat;
    image.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if ((code = makeImage(s, image, &t.depth, &t.depthMemory))) return code;

    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.image = t.depth;
    view.format = s->depthFormat;
    view.subresourceRange = {s->depthAspects, 0, 1, 0, 1};
    if ((code = fromVk(vkCreateImageView(s->device, &view, nullptr, &t.depthView)))) return code;
    if (s->shared.on) {
        for (uint32_t i = 0; i < s->shared.imageCount; ++i) {
            SharedColour& c = s->shared.images[i];
            if ((code = makeFramebuffer(s, c.view, &c.framebuffer))) return code;
        }
        pointAtDrawing(s);
    } else {
        view.image = t.colour;
        view.format = kColourFormat;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if ((code = fromVk(vkCreateImageView(s->device, &view, nullptr, &t.colourView))))
            return code;
        if ((code = makeFramebuffer(s, t.colourView, &t.framebuffer))) return code;
        // The readback buffer also carries a newly bound bitmap's pixels into the image.
        code = makeBuffer(s, static_cast<uint64_t>(width) * height * 4,
                          VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                          VK_MEMORY_PROPERTY_HOST_CACHED_BIT, &t.readback, &t.readbackMemory,
                          &t.readbackMapped, &t.readbackCoherent);
        if (code) return code;
    }

    // Fresh images hold nothing: the depth image is cleared and both go to their
    // resting usages; the colour image gets the bitmap's pixels when it is bound.
    VkCommandBuffer cb = commands(s, &code);
    if (!cb) return code;
    endPass(s);
    const Levels one{0, 1};
    if (s->shared.on) {
        for (uint32_t i = 0; i < s->shared.imageCount; ++i)
            transition(cb, s->shared.images[i].image, one, Usage::Fresh, Usage::HostAccess);
    } else {
        transition(cb, t.colour, one, Usage::Fresh, Target::kColourRest);
    }
    resetDepth(s, cb);
    t.lastUse = s->recordingSerial();
    return GPU_OK;
}

// The bitmap's pixels become the colour image's, so that a bitmap bound as the target
// starts from what it shows.
uint32_t loadBitmap(GpuContextState* s, BitMap* bitmap) {
    Target& t = s->target;
    // Shared images take the pixels from the processor, into the image drawn next,
    // once neither the device nor the window system uses it.
    if (s->shared.on && s->shared.images[s->shared.drawing].atHost) {
        if (const uint32_t code = waitFor(s, t.lastUse)) return code;
        // The ring says which image is drawn into, once the window system has read it.
        s->shared.drawing = static_cast<uint32_t>(s->shared.frames->take());
        pointAtDrawing(s);
        SharedColour& drawing = s->shared.images[s->shared.drawing];
        uint8_t* to = drawing.mapped + s->shared.rowOffset;
        const size_t row = size_t(t.width) * 4;
        for (uint32_t y = 0; y < t.height; ++y) {
            if (bitmap->pixels) {
                std::memcpy(to + y * s->shared.rowPitch, bitmap->pixels + y * row, row);
            } else {
                std::memset(to + y * s->shared.rowPitch, 0, row);
            }
        }
        s->shared.carry = false;
        return GPU_OK;
    }
    if (s->shared.on) {
        // Commands recorded already draw into the image: the pixels go in after them,
        // through a buffer of their own.
        return loadThroughBuffer(s, bitmap);
    }
    // The readback buffer is the way in; no submitted copy may still be writing it.
    if (const uint32_t code = finishCopyOut(s)) return code;
    if (const uint32_t code = waitFor(s, t.lastUse)) return code;
    const size_t bytes = static_cast<size_t>(t.width) * t.height * 4;
    if (bitmap->pixels) {
        std::memcpy(t.readbackMapped, bitmap->pixels, bytes);
    } else {
        std::memset(t.readbackMapped, 0, bytes);
    }
    if (!t.readbackCoherent) flushAll(s, t.readbackMemory);
    uint32_t code = GPU_OK;
    VkCommandBuffer cb = commands(s, &code);
    if (!cb) return code;
    endPass(s);
    copyIntoColour(s, cb, t.readback, Target::kColourRest);
    t.lastUse = s->recordingSerial();
    return GPU_OK;
}

}  // namespace

uint32_t loadPendingBitmap(GpuContextState* s) {
    Target& t = s->target;
    if (!t.loadPending) return GPU_OK;
    t.loadPending = false;
    return loadBitmap(s, t.bitmap);
}

namespace {

// What a processor read of the bound bitmap sees: the rendering, once it is done.
const uint8_t* syncBitmap(void* owner, BitMap* bitmap) {
    auto* s = static_cast<GpuContextState*>(owner);
    Target& t = s->target;
    // Until the first submission after binding, the bitmap's own pixels are current.
    if (t.bitmap != bitmap || (!t.readbackMapped && !s->shared.on) || t.pendingSerial == 0)
        return bitmap->pixels;
    // The last frame went straight into the window, and only the window has it: the
    // read sees what the bitmap holds, and every frame from now on is drawn where the
    // processor can read it.
    if (t.frameInWindow) {
        t.keepsFrames = true;
        return bitmap->pixels;
    }
    // A frame shown through a swapchain is copied out now, for this read.
    const uint32_t code = t.frameInImage ? copyOutLast(s, true) : waitFor(s, t.pendingSerial);
    if (code) {
        // The copy may still be writing the buffer: a half-written frame is never
        // shown; the bitmap's own pixels are, until a later read sees the copy done.
        report<Report::NOVA_RENDERING_UNFINISHED>(errorText(code));
        return bitmap->pixels;
    }
    if (s->shared.on) {
        const uint8_t* rows = s->shared.images[s->shared.pendingImage].mapped + s->shared.rowOffset;
        const size_t row = size_t(t.width) * 4;
        if (s->shared.rowPitch == row) return rows;
        // Rows apart by more than a bitmap's: the bitmap's own pixels take them.
        for (uint32_t y = 0; y < t.height; ++y)
            std::memcpy(bitmap->pixels + y * row, rows + y * s->shared.rowPitch, row);
        return bitmap->pixels;
    }
    if (!t.readbackCoherent) invalidateAll(s, t.readbackMemory);
    return t.readbackMapped;
}

// The target holds no bitmap, and so no frame of one.
void unbind(Target& t) {
    t.bitmap = nullptr;
    t.pendingSerial = 0;
    t.frameInImage = false;
    t.frameInWindow = false;
}

// The bitmap is being freed: the target lets go of it.
void forgetBitmap(void* owner, BitMap* bitmap) {
    auto* s = static_cast<GpuContextState*>(owner);
    if (s->target.bitmap == bitmap) unbind(s->target);
    bitmap->gpu = BitMapGpuLink{};
}

// What the context joins of a bitmap's window (presenter.h): the images the target
// draws into are the window's ring's, or its swapchain's.
struct Sides final : platform::DeviceSides {
    explicit Sides(GpuContextState* context) : s(context) {}
    void joinRing(platform::SharedFrames& ring) override {
        s->shared.frames = &ring;
        s->shared.s = s;
        ring.attach(&s->shared);
    }
    void joinSwapchain(platform::SwapchainFrames& window) override {
        s->target.swapchain = platform::nova::joinSwapchain(s, window);
    }
    GpuContextState* s;
};

// The only depth attachment is the context's own; binding it turns depth testing on
// for the draws that ask for it.
uint32_t bindDepth(GpuContextState* s, const TagItem* tags) {
    uint32_t code = GPU_OK;
    tags::forEach(tags, [&](Tag tag, uintptr_t value) {
        if (tag != GPUTAG_DepthBuffer || value != 0) code = GPU_ERR_UNSUPPORTED;
    });
    if (code) return code;
    // The depth image comes with the colour image, in its size.
    s->depthBound = true;
    return GPU_OK;
}

uint32_t bindColour(GpuContextState* s, const TagItem* tags) {
    uint32_t code = GPU_OK;
    tags::forEach(tags, [&](Tag tag, uintptr_t) {
        if (tag != GPUTAG_ColourBitMap) code = GPU_ERR_UNSUPPORTED;
    });
    if (code) return code;
    if (!tags::find(tags, GPUTAG_ColourBitMap)) return GPU_ERR_ILLEGAL_INPUT;
    auto* bitmap = reinterpret_cast<BitMap*>(tags::value(tags, GPUTAG_ColourBitMap, 0));
    Target& t = s->target;
    if (bitmap) {
        const uint32_t limit = std::min({s->properties.limits.maxImageDimension2D,
                                         s->properties.limits.maxFramebufferWidth,
                                         s->properties.limits.maxFramebufferHeight});
        if (bitmap->width > limit || bitmap->height > limit) return GPU_ERR_ILLEGAL_INPUT;
        if (bitmap->bytesPerRow != bitmap->width * 4) return GPU_ERR_ILLEGAL_INPUT;
        if (bitmap->gpu.owner && bitmap->gpu.owner != s) return GPU_ERR_ILLEGAL_INPUT;
        // The same bitmap again: everything is in place already.
        if (bitmap == t.bitmap && bitmap->width == t.width && bitmap->height == t.height)
            return GPU_OK;
    }
    detachBitmap(s);
    if (!bitmap) return GPU_OK;
    // The images of a new size are made in the frames of the bitmap's window.
    if (bitmap->presenter != t.presenter) {
        endPass(s);
        freeTarget(s);
        // The ring of another window draws no more of this context's frames.
        if (s->shared.frames) s->shared.frames->attach(nullptr);
        t.presenter = bitmap->presenter;
        s->shared.frames = nullptr;
        t.swapchain = nullptr;
        Sides sides(s);
        if (t.presenter) t.presenter->join(sides);
    }

    const bool drawable = bitmap->width && bitmap->height;
    const bool sameSize = t.framebuffer && bitmap->width == t.width && bitmap->height == t.height;
    if (!sameSize) {
        endPass(s);
        freeTarget(s);
        t.width = bitmap->width;
        t.height = bitmap->height;
        // A bitmap without pixels is never passed to Vulkan: it gets no images.
        if (drawable) {
            if ((code = makeTargetImages(s, bitmap->width, bitmap->height))) {
                freeTarget(s);
                return code;
            }
        }
    }
    // A window with a swapchain draws its frames straight into the swapchain's images
    // where it can: the pixels go into the colour image only for a frame that needs them.
    t.loadPending = drawable && !s->shared.on && t.swapchain;
    if (drawable && !t.loadPending && (code = loadBitmap(s, bitmap))) return code;
    t.bitmap = bitmap;
    t.keepsFrames = false;
    // Linked from now on, so that freeing the bitmap always tells this context.
    bitmap->gpu = BitMapGpuLink{s, syncBitmap, forgetBitmap};
    return GPU_OK;
}

}  // namespace

void freeTarget(GpuContextState* s) {
    Target& t = s->target;
    // A frame being drawn straight into the window's swapchain image cannot be ended
    // on another target: its batch is dropped.
    if (s->batchImage.drawn) abandonBatchImage(s);
    const uint64_t serial = copyOutDone(s, t.lastUse);
    if (s->shared.on || s->shared.images[0].image || s->shared.images[0].mapped) {
        // The colour handles are those of a shared image.
        t.colour = VK_NULL_HANDLE;
        t.colourView = VK_NULL_HANDLE;
        t.framebuffer = VK_NULL_HANDLE;
    }
    for (uint32_t i = 0; i < 2; ++i) retireShared(s, i, serial);
    retire(s, Garbage::Framebuffer, t.framebuffer, serial);
    retireImage(s, t.colour, t.colourView, t.colourMemory, serial);
    retireImage(s, t.depth, t.depthView, t.depthMemory, serial);
    // Unmapping is implicit in freeing the memory.
    retire(s, Garbage::Buffer, t.readback, serial);
    retire(s, Garbage::Memory, t.readbackMemory, serial);
    BitMap* bitmap = t.bitmap;
    std::shared_ptr<platform::FramePresenter> presenter = std::move(t.presenter);
    Presenter* swapchain = t.swapchain;
    t = Target{};
    t.bitmap = bitmap;
    t.presenter = std::move(presenter);
    t.swapchain = swapchain;
    s->shared.forgetImages();
}

void detachBitmap(GpuContextState* s, bool ending) {
    Target& t = s->target;
    BitMap* bitmap = t.bitmap;
    if (!bitmap) return;
    if (bitmap->gpu.owner == s) {
        const uint8_t* rendered = syncBitmap(s, bitmap);
        const bool elsewhere = bitmap->pixels && rendered != bitmap->pixels;
        if (elsewhere && !(ending && handOverShown(s, bitmap, rendered)))
            std::memcpy(bitmap->pixels, rendered, static_cast<size_t>(t.width) * t.height * 4);
        bitmap->gpu = BitMapGpuLink{};
    }
    unbind(t);
}

bool targetDrawable(const GpuContextState* s) { return s->target.bitmap && s->target.framebuffer; }

VkCommandBuffer passCommands(GpuContextState* s, uint32_t* err, const VkClearValue* clears) {
    VkCommandBuffer cb = commands(s, err);
    if (!cb || s->inPass) return cb;
    prepareDrawing(s, cb);
    Target& t = s->target;
    // The frame's first pass decides where the frame is drawn.
    if (!t.frameBegun) {
        t.frameBegun = true;
        beginDirect(s, cb);
    }
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = clears ? s->clearingPass : s->renderPass;
    begin.framebuffer = directImage(s) >= 0 ? directFramebuffer(s) : t.framebuffer;
    begin.renderArea = {{0, 0}, {s->target.width, s->target.height}};
    begin.clearValueCount = clears ? 2 : 0;
    begin.pClearValues = clears;
    vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    s->inPass = true;
    return cb;
}

void resetTarget(GpuContextState* s, VkCommandBuffer cb) {
    s->targetStale = false;
    Target& t = s->target;
    if (!t.framebuffer) return;
    const Levels one{0, 1};
    if (s->shared.on) {
        // The image being drawn takes the next frame whole; the one shown keeps the
        // last frame a finished submission made. Before any frame was queued, the
        // dropped batch also held the shown image's first layout change. A single
        // image is both: it keeps the last frame, once there was one.
        SharedColour& drawing = s->shared.images[s->shared.drawing];
        const bool keeps = s->shared.imageCount == 1 && t.pendingSerial != 0;
        transition(cb, drawing.image, one, keeps ? Usage::HostAccess : Usage::Fresh,
                   Target::kColourRest);
        drawing.atHost = false;
        if (!s->shared.carry && s->shared.imageCount == 2) {
            SharedColour& shown = s->shared.images[s->shared.drawing ^ 1];
            transition(cb, shown.image, one, Usage::Fresh, Usage::HostAccess);
            shown.atHost = true;
        }
        resetDepth(s, cb);
        t.lastUse = s->recordingSerial();
        return;
    }
    // Nothing was put into the colour image yet: the bitmap's pixels still go there.
    if (t.loadPending) {
        transition(cb, t.colour, one, Usage::Fresh, Target::kColourRest);
        resetDepth(s, cb);
        t.lastUse = s->recordingSerial();
        return;
    }
    // The readback buffer holds the last frame a finished submission copied out, or
    // the pixels loadBitmap put there when no frame was copied since.
    bufferBarrier(cb, t.readback, VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT,
                  VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    copyIntoColour(s, cb, t.readback, Usage::Fresh);
    resetDepth(s, cb);
    // The copy out of the next submission writes the buffer this one reads.
    bufferBarrier(cb, t.readback, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    t.lastUse = s->recordingSerial();
}

uint32_t bindRenderTarget(GpuContext* c, GpuRenderState* rs, uint32_t attachment,
                          const TagItem* tags) {
    if (rs) return GPU_ERR_UNSUPPORTED;
    if (attachment == GPU_ATTACH_DEPTH) return bindDepth(c->state, tags);
    if (attachment != GPU_ATTACH_COLOUR0) return GPU_ERR_UNSUPPORTED;
    GpuContextState* s = c->state;
    const uint32_t code = bindColour(s, tags);
    // A bitmap that could not be bound (its images or their memory could not be had)
    // leaves nothing to draw into: the submissions say so until one is bound, so that
    // a window that cannot be drawn is never a run that counts frames nobody drew.
    // (The entry says the bind's failure.)
    if (code && !s->target.bitmap) {
        if (!s->targetFault) s->targetFault = code;
    } else if (!code) {
        s->targetFault = GPU_OK;
    }
    return code;
}

uint32_t clear(GpuContext* c, GpuRenderState* rs, const float* colour, const double* depth,
               const uint32_t* stencil) {
    GpuContextState* s = c->state;
    if (rs || stencil) return GPU_ERR_UNSUPPORTED;
    if (!s->target.bitmap) return GPU_ERR_ILLEGAL_INPUT;
    if (depth && !(*depth >= 0.0 && *depth <= 1.0)) return GPU_ERR_ILLEGAL_INPUT;
    if (colour) {
        for (int i = 0; i < 4; ++i) {
            if (!std::isfinite(colour[i])) return GPU_ERR_ILLEGAL_INPUT;
        }
    }
    if (!targetDrawable(s) || (!colour && !depth)) return GPU_OK;

    uint32_t code = GPU_OK;
    // A clear of both images that opens the pass is the pass's load operation.
    VkClearValue values[2]{};
    const bool opens = s->clearsByLoad && colour && depth && !s->inPass;
    if (opens) {
        std::memcpy(values[0].color.float32, colour, 4 * sizeof(float));
        values[1].depthStencil = {static_cast<float>(*depth), 0};
    }
    s->target.clearing = colour != nullptr;
    VkCommandBuffer cb = passCommands(s, &code, opens ? values : nullptr);
    s->target.clearing = false;
    if (!cb) return code;
    if (opens) {
        s->target.lastUse = s->recordingSerial();
        return GPU_OK;
    }
    VkClearAttachment clears[2]{};
    uint32_t count = 0;
    if (colour) {
        clears[count].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        clears[count].colorAttachment = 0;
        std::memcpy(clears[count].clearValue.color.float32, colour, 4 * sizeof(float));
        ++count;
    }
    if (depth) {
        clears[count].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        clears[count].clearValue.depthStencil = {static_cast<float>(*depth), 0};
        ++count;
    }
    const VkClearRect rect{{{0, 0}, {s->target.width, s->target.height}}, 0, 1};
    vkCmdClearAttachments(cb, count, clears, 1, &rect);
    s->target.lastUse = s->recordingSerial();
    return GPU_OK;
}

void targetQueued(GpuContextState* s, uint64_t serial) {
    Target& t = s->target;
    t.pendingSerial = serial;
    t.frameInImage = s->batchInImage;
    // Drawn straight into the window's image, which its presenter knows (queueRecorded).
    t.frameInWindow = s->batchImage.drawn;
    if (t.frameInWindow) {
        ++s->framesDrawnInWindow;
        return;
    }
    if (!t.frameInImage) ++s->framesCopied;
    if (!s->batchFreshImage) return;
    // The frame just queued is the one the bitmap shows, the newest of the window's
    // frames; the next draws into the other.
    s->shared.pendingImage = s->shared.drawing;
    s->shared.frames->submitted(static_cast<int>(s->shared.drawing), serial);
    if (s->shared.imageCount == 1) return;
    s->shared.drawing ^= 1;
    s->shared.carry = true;
    pointAtDrawing(s);
}

uint64_t submit(GpuContext* c, uint32_t* errCode) {
    GpuContextState* s = c->state;
    uint32_t code = GPU_OK;
    if (s->targetFault) {
        setError(errCode, s->targetFault);
        return 0;
    }
    VkCommandBuffer cb = commands(s, &code);
    if (!cb) {
        setError(errCode, code);
        return 0;
    }
    endPass(s);
    const uint64_t serial = s->recordingSerial();
    Target& t = s->target;
    const bool copyOut = targetDrawable(s);
    // A frame with no pass shows what the colour image holds: the bitmap's pixels.
    if (copyOut && directImage(s) < 0 && t.loadPending) {
        if ((code = loadPendingBitmap(s))) {
            setError(errCode, code);
            return 0;
        }
        endPass(s);
    }
    // A context that shows its frames through a swapchain copies one out only when
    // the processor reads it.
    const bool inImage = copyOut && !copiesOutAtSubmit(s);
    // Shared images: the frame drawn is the one the bitmap shows from now on; an image
    // nothing drew into this time keeps what it had.
    bool freshImage = false;
    if (copyOut && s->shared.on) {
        SharedColour& image = s->shared.images[s->shared.drawing];
        freshImage = !image.atHost || !s->shared.carry;
        if (!image.atHost) {
            transition(cb, image.image, Levels{0, 1}, Target::kColourRest, Usage::HostAccess);
            image.atHost = true;
        }
        t.lastUse = serial;
    } else if (copyOut && directImage(s) >= 0) {
        // Drawn straight into the window's swapchain image, which goes to its present.
        endDirect(s, cb);
        t.lastUse = serial;
    } else if (copyOut) {
        if (!inImage) recordCopyOut(s, cb);
        t.lastUse = serial;
    }
    t.frameBegun = false;
    s->batchCopiesOut = copyOut;
    s->batchFreshImage = freshImage;
    s->batchInImage = inImage && !s->batchImage.drawn;
    if ((code = endBatch(s, cb))) {
        setError(errCode, code);
        return 0;
    }
    // The frame is drawn, but the window it is for has been given up on (graphics):
    // the program hears of it here, the one answer it looks at.
    if (t.presenter && t.presenter->showsNothing()) {
        setError(errCode, GPU_ERR_NOT_SHOWN);
        return 0;
    }
    setError(errCode, GPU_OK);
    return serial;
}

}  // namespace platform::nova
