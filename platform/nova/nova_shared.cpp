// Colour targets in shared memory, on a processor device: two linear images whose
// memory the window system reads itself (frame_memory.h), drawn into in turn, so
// that the window shows one while the next frame is drawn into the other.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "frame_memory.h"
#include "nova_context.h"
#include "nova_library.h"
#include "nova_target.h"
#include "report.h"
#include "settings.h"

namespace platform::nova {
namespace {

VkDeviceSize roundUp(VkDeviceSize value, VkDeviceSize to) { return (value + to - 1) / to * to; }

}  // namespace

void pointAtDrawing(Target& t) {
    const SharedColour& c = t.images[t.drawing];
    t.colour = c.image;
    t.colourView = c.view;
    t.framebuffer = c.framebuffer;
}

// A linear colour image in fresh frame memory, imported as the image's memory: by
// descriptor where the window system takes one, else a segment marked removed at
// once, so that it goes with the last process that has it attached.
uint32_t makeSharedColour(GpuContextState* s, VkImageCreateInfo info, SharedColour* c,
                          VkSubresourceLayout* layout) {
    VkExternalMemoryImageCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    info.pNext = &external;
    info.tiling = VK_IMAGE_TILING_LINEAR;
    info.usage = kSharedTargetUsage;
    uint32_t code = fromVk(vkCreateImage(s->device, &info, nullptr, &c->image));
    if (code) {
        c->image = VK_NULL_HANDLE;
        return code;
    }
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(s->device, c->image, &needs);
    c->bytes = roundUp(needs.size, std::max(needs.alignment, s->hostImportAlignment));
    const SharedPixelsReader* reader = platform::sharedPixelsReader();
    platform::FrameMemory memory;
    if (!platform::makeFrameMemory(c->bytes, reader && reader->byDescriptor, &memory))
        return GPU_ERR_NO_MEMORY;
    void* address = memory.base;
    c->mapped = memory.base;
    c->descriptor = memory.descriptor;
    c->segment = memory.descriptor >= 0 ? memory.descriptor : memory.segment;

    VkMemoryHostPointerPropertiesEXT pointer{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
    if ((code = fromVk(s->hostPointerProperties(
             s->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, address, &pointer))))
        return code;
    // Coherent, so that the processor reads what the device wrote without mapping it.
    const uint32_t type = findMemoryType(s, needs.memoryTypeBits & pointer.memoryTypeBits,
                                         VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0);
    if (type == UINT32_MAX) return GPU_ERR_UNSUPPORTED;
    VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
    import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    import.pHostPointer = address;
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.pNext = &import;
    alloc.allocationSize = c->bytes;
    alloc.memoryTypeIndex = type;
    if ((code = fromVk(vkAllocateMemory(s->device, &alloc, nullptr, &c->memory)))) {
        c->memory = VK_NULL_HANDLE;
        return code;
    }
    if ((code = fromVk(vkBindImageMemory(s->device, c->image, c->memory, 0)))) return code;
    const VkImageSubresource colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    vkGetImageSubresourceLayout(s->device, c->image, &colour, layout);

    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.image = c->image;
    view.format = kColourFormat;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return fromVk(vkCreateImageView(s->device, &view, nullptr, &c->view));
}

uint32_t makeFramebuffer(GpuContextState* s, VkImageView colour, VkFramebuffer* framebuffer) {
    Target& t = s->target;
    VkImageView views[2] = {colour, t.depthView};
    VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fb.renderPass = s->renderPass;
    fb.attachmentCount = 2;
    fb.pAttachments = views;
    fb.width = t.width;
    fb.height = t.height;
    fb.layers = 1;
    return fromVk(vkCreateFramebuffer(s->device, &fb, nullptr, framebuffer));
}

uint32_t sharedImageCount(GpuContextState* s, uint32_t width, uint32_t height) {
    std::string why = "VORTHANE_SHARED_IMAGES";
    uint32_t count = 2;
    if (const std::optional<uint32_t> wanted = platform::settings().sharedImages) {
        count = *wanted;
    } else {
        // Two, so that the X server reads one while the next frame is drawn into the
        // other; above a million pixels one, drawn into once the X server has read it:
        // at 2048x2048 a second image is 16 MiB, a sixth of vkcube's whole peak, and
        // one image still drew 2.5 times vkcube's frames for the same CPU per frame
        // (two: 3.0).
        count = uint64_t{width} * height > (uint64_t{1} << 20) ? 1 : 2;
        why = "for " + std::to_string(width) + "x" + std::to_string(height);
    }
    s->imageChoice = std::string(count == 1 ? "one image" : "two images") +
                     " in shared memory (" + why + ")";
    return count;
}

// The shared colour images, or GPU_OK with t.shared false when the segments cannot be
// had (the readback path serves then). The layouts of both images are the same.
uint32_t makeSharedImages(GpuContextState* s, const VkImageCreateInfo& info) {
    Target& t = s->target;
    VkSubresourceLayout layout{};
    t.imageCount = sharedImageCount(s, info.extent.width, info.extent.height);
    for (uint32_t i = 0; i < t.imageCount; ++i) {
        SharedColour& c = t.images[i];
        const uint32_t code = makeSharedColour(s, info, &c, &layout);
        if (code == GPU_OK) continue;
        freeTarget(s);
        t.width = info.extent.width;
        t.height = info.extent.height;
        if (code != GPU_ERR_NO_MEMORY && code != GPU_ERR_UNSUPPORTED) return code;
        // No segments to be had (the system's limits, say): this context reads back.
        s->sharedTargets = false;
        return GPU_OK;
    }
    t.shared = true;
    t.rowOffset = layout.offset;
    t.rowPitch = layout.rowPitch;
    t.drawing = 0;
    t.pendingImage = 0;
    t.carry = false;
    return GPU_OK;
}

// The rendering in place, for the window system to read.
bool sharedBitmap(void* owner, BitMap* bitmap, SharedPixels* out) {
    auto* s = static_cast<GpuContextState*>(owner);
    Target& t = s->target;
    if (t.bitmap != bitmap || !t.shared || t.pendingSerial == 0) return false;
    if (const uint32_t code = waitFor(s, t.pendingSerial)) {
        // A half-drawn frame is never shown: the copy takes the bitmap's own pixels.
        report<Report::NOVA_RENDERING_UNFINISHED>(errorText(code));
        return false;
    }
    const SharedColour& c = t.images[t.pendingImage];
    *out = SharedPixels{c.segment, c.mapped, t.rowOffset, t.rowPitch, c.bytes, c.descriptor};
    return true;
}

// Where the last frame submitted lies, without waiting for it (the link's
// `sharedAhead`).
bool sharedBitmapAhead(void* owner, BitMap* bitmap, SharedPixels* out, uint64_t* frame) {
    auto* s = static_cast<GpuContextState*>(owner);
    Target& t = s->target;
    if (t.bitmap != bitmap || !t.shared || t.pendingSerial == 0) return false;
    const SharedColour& c = t.images[t.pendingImage];
    *out = SharedPixels{c.segment, c.mapped, t.rowOffset, t.rowPitch, c.bytes, c.descriptor};
    *frame = t.pendingSerial;
    return true;
}

int frameDrawn(void* owner, uint64_t frame, bool wait) {
    auto* s = static_cast<GpuContextState*>(owner);
    if (frame <= s->completed) return 1;
    if (!wait) {
        collect(s);
        return frame <= s->completed ? 1 : 0;
    }
    if (const uint32_t code = waitFor(s, frame)) {
        // A half-drawn frame is never shown.
        report<Report::NOVA_RENDERING_UNFINISHED>(errorText(code));
        return -1;
    }
    return 1;
}

// A shared image and its segment go with the submission `serial`; the window system's
// attachment keeps the segment's memory until it lets go.
void retireShared(GpuContextState* s, const SharedColour& c, uint64_t serial) {
    if (c.segment >= 0) platform::finishPendingCopy(c.segment);
    retire(s, Garbage::Framebuffer, c.framebuffer, serial);
    retire(s, Garbage::ImageView, c.view, serial);
    retire(s, Garbage::Image, c.image, serial);
    retire(s, Garbage::Memory, c.memory, serial);
    const SharedPixelsReader* reader = platform::sharedPixelsReader();
    if (reader && c.segment >= 0) reader->forget(reader->owner, c.segment);
    retire(s, Garbage::Segment, c.mapped, serial);
}

namespace {

// A handed-over segment goes with its bitmap: the window system lets go of it first.
void releaseSegmentPixels(BitMap* bitmap) {
    if (const SharedPixelsReader* reader = platform::sharedPixelsReader())
        reader->forget(reader->owner, bitmap->pixelsSegment);
    platform::releaseFrameMemory(bitmap->pixels);
}

}  // namespace

bool handOverShown(GpuContextState* s, BitMap* bitmap, const uint8_t* rendered) {
    Target& t = s->target;
    if (!t.shared || t.rowOffset != 0 || t.rowPitch != size_t(t.width) * 4 ||
        bitmap->releasePixels)
        return false;
    SharedColour& shown = t.images[t.pendingImage];
    if (!shown.mapped || shown.mapped != rendered || shown.segment < 0) return false;
    // The images retire at the end of the context, after everything it queued: the
    // device is idle by then, and the bitmap cannot go before. The bitmap's pixels may
    // be written from now on, so the window system's last read of them is waited for.
    if (const SharedPixelsReader* reader = platform::sharedPixelsReader())
        reader->wait(reader->owner, shown.segment);
    std::free(bitmap->pixels);
    bitmap->pixels = shown.mapped;
    bitmap->pixelsSegment = shown.segment;
    bitmap->releasePixels = &releaseSegmentPixels;
    // The segment is no longer the image's to let go of.
    shown.mapped = nullptr;
    shown.segment = -1;
    shown.descriptor = -1;
    return true;
}

void releaseSpareImages(GpuContextState* s) {
    Target& t = s->target;
    if (!t.bitmap || !t.framebuffer || waitFor(s, t.lastUse) != GPU_OK) return;
    // The colour image goes only once the readback buffer has the last frame.
    if (!t.shared && copyOutLast(s, true) != GPU_OK) return;
    // Nothing runs any more: each retire destroys at once.
    const uint64_t done = s->completed;
    retireImage(s, t.depth, t.depthView, t.depthMemory, done);
    if (t.shared && t.imageCount == 2) {
        SharedColour& spare = t.images[t.pendingImage ^ 1];
        retireShared(s, spare, done);
        spare = SharedColour{};
    } else if (!t.shared) {
        // The readback buffer holds the last frame; the image it was copied from goes.
        retire(s, Garbage::Framebuffer, t.framebuffer, done);
        retireImage(s, t.colour, t.colourView, t.colourMemory, done);
    }
    t.colour = VK_NULL_HANDLE;
    t.colourView = VK_NULL_HANDLE;
    t.framebuffer = VK_NULL_HANDLE;
}

// A bitmap bound while recorded commands draw into the shared image: its pixels are
// copied in by the device, after those commands, from a buffer that goes with them.
uint32_t loadThroughBuffer(GpuContextState* s, BitMap* bitmap) {
    Target& t = s->target;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* mapped = nullptr;
    bool coherent = true;
    const size_t bytes = static_cast<size_t>(t.width) * t.height * 4;
    uint32_t code = makeBuffer(s, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0, &buffer, &memory,
                               &mapped, &coherent);
    if (code) return code;
    if (bitmap->pixels) {
        std::memcpy(mapped, bitmap->pixels, bytes);
    } else {
        std::memset(mapped, 0, bytes);
    }
    if (!coherent) flushAll(s, memory);
    VkCommandBuffer cb = commands(s, &code);
    if (cb) {
        endPass(s);
        copyIntoColour(s, cb, buffer, Target::kColourRest);
        t.lastUse = s->recordingSerial();
    }
    retire(s, Garbage::Buffer, buffer, s->recordingSerial());
    retire(s, Garbage::Memory, memory, s->recordingSerial());
    return cb ? GPU_OK : code;
}

// The image the commands being recorded draw into is made ready once per frame: the
// window system lets go of it, and it takes over the last frame unless the frame
// begins by clearing it.
uint32_t prepareDrawing(GpuContextState* s, VkCommandBuffer cb) {
    Target& t = s->target;
    if (!t.shared) return GPU_OK;
    SharedColour& c = t.images[t.drawing];
    if (!c.atHost) return GPU_OK;
    platform::finishPendingCopy(c.segment);
    if (const SharedPixelsReader* reader = platform::sharedPixelsReader())
        reader->wait(reader->owner, c.segment);
    const Levels one{0, 1};
    if (t.carry && !t.clearing) {
        SharedColour& last = t.images[t.drawing ^ 1];
        transition(cb, last.image, one, Usage::HostAccess, Usage::CopySource);
        transition(cb, c.image, one, Usage::HostAccess, Usage::CopyDestination);
        VkImageCopy region{};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.dstSubresource = region.srcSubresource;
        region.extent = {t.width, t.height, 1};
        vkCmdCopyImage(cb, last.image, scopeOf(Usage::CopySource).layout, c.image,
                       scopeOf(Usage::CopyDestination).layout, 1, &region);
        transition(cb, last.image, one, Usage::CopySource, Usage::HostAccess);
        transition(cb, c.image, one, Usage::CopyDestination, Target::kColourRest);
    } else {
        transition(cb, c.image, one, Usage::HostAccess, Target::kColourRest);
    }
    t.carry = false;
    c.atHost = false;
    return GPU_OK;
}

}  // namespace platform::nova
