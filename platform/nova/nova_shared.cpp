// Colour targets in shared memory, on a processor device: two linear images whose
// memory the window system reads itself (frame_memory.h), drawn into in turn, so
// that the window shows one while the next frame is drawn into the other.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "frame_memory.h"
#include "nova_context.h"
#include "nova_library.h"
#include "nova_target.h"
#include "presenter.h"
#include "report.h"
#include "settings.h"

namespace platform::nova {
namespace {

VkDeviceSize roundUp(VkDeviceSize value, VkDeviceSize to) { return (value + to - 1) / to * to; }

}  // namespace

void pointAtDrawing(GpuContextState* s) {
    Target& t = s->target;
    const SharedColour& c = s->shared.images[s->shared.drawing];
    t.colour = c.image;
    t.colourView = c.view;
    t.framebuffer = c.framebuffer;
}

namespace {

// A linear colour image for frame memory of the window's ring; its memory comes
// later (importFrameMemory).
uint32_t makeSharedColour(GpuContextState* s, VkImageCreateInfo info, SharedColour* c,
                          VkMemoryRequirements* needs, VkSubresourceLayout* layout) {
    VkExternalMemoryImageCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    info.pNext = &external;
    info.tiling = VK_IMAGE_TILING_LINEAR;
    info.usage = kSharedTargetUsage;
    const uint32_t code = fromVk(vkCreateImage(s->device, &info, nullptr, &c->image));
    if (code) {
        c->image = VK_NULL_HANDLE;
        return code;
    }
    vkGetImageMemoryRequirements(s->device, c->image, needs);
    const VkImageSubresource colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    vkGetImageSubresourceLayout(s->device, c->image, &colour, layout);
    return GPU_OK;
}

// The image's memory is the frame memory at `address`, imported as it is.
uint32_t importFrameMemory(GpuContextState* s, SharedColour* c, uint8_t* address, size_t bytes,
                           uint32_t typeBits) {
    c->mapped = address;
    c->bytes = bytes;
    VkMemoryHostPointerPropertiesEXT pointer{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
    uint32_t code = fromVk(s->hostPointerProperties(
        s->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, address, &pointer));
    if (code) return code;
    // Coherent, so that the processor reads what the device wrote without mapping it.
    const uint32_t type = findMemoryType(s, typeBits & pointer.memoryTypeBits,
                                         VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0);
    if (type == UINT32_MAX) return GPU_ERR_UNSUPPORTED;
    VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
    import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    import.pHostPointer = address;
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.pNext = &import;
    alloc.allocationSize = bytes;
    alloc.memoryTypeIndex = type;
    if ((code = fromVk(vkAllocateMemory(s->device, &alloc, nullptr, &c->memory)))) {
        c->memory = VK_NULL_HANDLE;
        return code;
    }
    if ((code = fromVk(vkBindImageMemory(s->device, c->image, c->memory, 0)))) return code;

    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.image = c->image;
    view.format = kColourFormat;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return fromVk(vkCreateImageView(s->device, &view, nullptr, &c->view));
}

}  // namespace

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
        count = sharedImagesFor(width, height);
        why = "for " + std::to_string(width) + "x" + std::to_string(height);
    }
    s->imageChoice =
        std::string(count == 1 ? "one image" : "two images") + " in shared memory (" + why + ")";
    return count;
}

// The shared colour images in the window's ring, or GPU_OK with s->shared.on false when
// its memory cannot be had (the readback path serves then). The layouts of both
// images are the same.
uint32_t makeSharedImages(GpuContextState* s, const VkImageCreateInfo& info) {
    Target& t = s->target;
    s->shared.imageCount = sharedImageCount(s, info.extent.width, info.extent.height);
    VkMemoryRequirements needs{};
    VkSubresourceLayout layout{};
    uint32_t code = GPU_OK;
    for (uint32_t i = 0; i < s->shared.imageCount && !code; ++i)
        code = makeSharedColour(s, info, &s->shared.images[i], &needs, &layout);
    platform::SharedFrames::Layout rows;
    rows.bytes = roundUp(needs.size, std::max(needs.alignment, s->hostImportAlignment));
    rows.offset = layout.offset;
    rows.pitch = layout.rowPitch;
    rows.width = info.extent.width;
    rows.height = info.extent.height;
    int why = 0;  // errno of the frame memory's failure
    if (!code && !s->shared.frames->make(s->shared.imageCount, rows)) {
        code = GPU_ERR_NO_MEMORY;
        why = errno;
    }
    for (uint32_t i = 0; i < s->shared.imageCount && !code; ++i) {
        code = importFrameMemory(s, &s->shared.images[i], s->shared.frames->image(i).memory.base,
                                 rows.bytes, needs.memoryTypeBits);
    }
    if (code == GPU_OK) {
        s->shared.on = true;
        s->shared.rowOffset = layout.offset;
        s->shared.rowPitch = layout.rowPitch;
        s->shared.drawing = 0;
        s->shared.pendingImage = 0;
        s->shared.carry = false;
        return GPU_OK;
    }
    freeTarget(s);
    t.width = info.extent.width;
    t.height = info.extent.height;
    if (code != GPU_ERR_NO_MEMORY && code != GPU_ERR_UNSUPPORTED) return code;
    // No frame memory to be had (the system's limits, say): this context reads back.
    // The frame memory's own failure says why; the device's import, that it cannot
    // take that memory.
    report<Report::NOVA_NO_SHARED_MEMORY>(code == GPU_ERR_NO_MEMORY
                                              ? (why ? std::strerror(why) : "out of memory")
                                              : "the device cannot use it");
    s->sharedTargets = false;
    s->imageChoice.clear();
    return GPU_OK;
}

RingSide::Drawn RingSide::drawn(uint64_t frame, bool wait) {
    if (frame <= s->completed) return Drawn::Yes;
    if (!wait) {
        collect(s);
        return frame <= s->completed ? Drawn::Yes : Drawn::NotYet;
    }
    if (const uint32_t code = waitFor(s, frame)) {
        // A half-drawn frame is never shown.
        report<Report::NOVA_RENDERING_UNFINISHED>(errorText(code));
        return Drawn::Never;
    }
    return Drawn::Yes;
}

// A shared image goes with the submission `serial`, and its memory with it once the
// window system has let go of it.
void retireShared(GpuContextState* s, uint32_t index, uint64_t serial) {
    SharedColour& c = s->shared.images[index];
    retire(s, Garbage::Framebuffer, c.framebuffer, serial);
    retire(s, Garbage::ImageView, c.view, serial);
    retire(s, Garbage::Image, c.image, serial);
    retire(s, Garbage::Memory, c.memory, serial);
    if (c.mapped && s->shared.frames && index < s->shared.frames->count())
        retire(s, Garbage::Segment, s->shared.frames->takeBack(index).base, serial);
    c = SharedColour{};
}

namespace {

// Handed-over frame memory goes with its bitmap; the window system let go of it at
// the hand-over.
void releaseFramePixels(BitMap* bitmap) { platform::releaseFrameMemory(bitmap->pixels); }

}  // namespace

bool handOverShown(GpuContextState* s, BitMap* bitmap, const uint8_t* rendered) {
    Target& t = s->target;
    if (!s->shared.on || s->shared.rowOffset != 0 || s->shared.rowPitch != size_t(t.width) * 4 ||
        bitmap->releasePixels)
        return false;
    SharedColour& shown = s->shared.images[s->shared.pendingImage];
    if (!shown.mapped || shown.mapped != rendered || !s->shared.frames) return false;
    // The images retire at the end of the context, after everything it queued: the
    // device is idle by then, and the bitmap cannot go before. The bitmap's pixels may
    // be written from now on, so the window system's last read of them is waited for
    // (takeBack), and it lets go of them.
    const platform::FrameMemory memory = s->shared.frames->takeBack(s->shared.pendingImage);
    std::free(bitmap->pixels);
    bitmap->pixels = memory.base;
    bitmap->releasePixels = &releaseFramePixels;
    // The memory is no longer the image's to let go of.
    shown.mapped = nullptr;
    return true;
}

void releaseSpareImages(GpuContextState* s) {
    Target& t = s->target;
    if (!t.bitmap || !t.framebuffer || waitFor(s, t.lastUse) != GPU_OK) return;
    // The colour image goes only once the readback buffer has the last frame.
    if (!s->shared.on && copyOutLast(s, true) != GPU_OK) return;
    // Nothing runs any more: each retire destroys at once.
    const uint64_t done = s->completed;
    retireImage(s, t.depth, t.depthView, t.depthMemory, done);
    if (s->shared.on && s->shared.imageCount == 2) {
        retireShared(s, s->shared.pendingImage ^ 1, done);
    } else if (!s->shared.on) {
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
    if (!s->shared.on) return GPU_OK;
    if (!s->shared.images[s->shared.drawing].atHost) return GPU_OK;
    // The ring says which image is drawn into, once the window system has read it.
    s->shared.drawing = static_cast<uint32_t>(s->shared.frames->take());
    pointAtDrawing(s);
    SharedColour& c = s->shared.images[s->shared.drawing];
    const Levels one{0, 1};
    if (s->shared.carry && !t.clearing) {
        SharedColour& last = s->shared.images[s->shared.drawing ^ 1];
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
    s->shared.carry = false;
    c.atHost = false;
    return GPU_OK;
}

}  // namespace platform::nova
