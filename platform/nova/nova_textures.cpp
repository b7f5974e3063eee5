// Textures: 2D pictures of four 8-bit components, their levels, uploads, swizzles and
// mip-maps.
#include "nova_textures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "nova_context.h"
#include "nova_library.h"
#include "nova_ops.h"

namespace platform::nova {
namespace {

// Makes RGBA8 textures, fills their levels and records the commands that bring each level back to
// its resting layout after use. createTexture checks a request, makeTexture builds the image and
// view and clears the levels, and membership in the context's texture set then decides which
// pointers the other calls accept. Pixels go in through uploadLevel, shared by texUpdateImage and
// the processor's mip-maps; without a processor copy, generateMipMaps blits level by level. The
// batch serials lastUse, laidOutIn and writtenIn tie this together: handles are retired under
// them, and texturesDropped reads from them what a dropped batch undid.
constexpr VkFormat kTextureFormat = VK_FORMAT_R8G8B8A8_UNORM;

// Reads the swizzle and level count from the texture itself, so both must be set before the call.
// On failure `*view` is null, and the caller can still hand the texture to freeTexture.
uint32_t makeView(GpuContextState* s, GpuTexture* t, VkImageView* view) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = t->image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = kTextureFormat;
    info.components = t->swizzle;
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, t->levels, 0, 1};
    const uint32_t code = fromVk(vkCreateImageView(s->device, &info, nullptr, view));
    if (code) *view = VK_NULL_HANDLE;
    return code;
}

bool sameSwizzle(const VkComponentMapping& a, const VkComponentMapping& b) {
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

// A side stops at 1 while the longer one goes on shrinking: for 16x4, level 3 is 2x1, because 4 >>
// 3 is 0 and is raised to 1.
uint32_t levelSide(uint32_t side, uint32_t level) { return std::max(1u, side >> level); }

bool textureFormatServes(GpuContextState* s, bool mipmapped) {
    VkFormatProperties props;
    vkGetPhysicalDeviceFormatProperties(s->physical, kTextureFormat, &props);
    VkFormatFeatureFlags needed = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                  VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT |
                                  VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    // generateMipMaps reads one level and writes the next with blits, so the format must serve as
    // both source and destination.
    if (mipmapped) needed |= VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    return (props.optimalTilingFeatures & needed) == needed;
}

// Every level from Fresh to its resting usage, cleared to the texture's fill.
void layOut(GpuContextState* s, VkCommandBuffer cb, GpuTexture* t) {
    // All levels go through the transfer layout because the clear needs it. The caller must have
    // ended any render pass first, since Vulkan forbids this clear inside one.
    const Levels all{0, t->levels};
    transition(cb, t->image, all, Usage::Fresh, Usage::CopyDestination);
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, t->levels, 0, 1};
    vkCmdClearColorImage(cb, t->image, scopeOf(Usage::CopyDestination).layout, &t->fill, 1, &range);
    transition(cb, t->image, all, Usage::CopyDestination, GpuTexture::kRest);
    // Remembering the batch lets texturesDropped find this texture if the batch never runs.
    // writtenIn stays as it was: the fill does not count as written pixels.
    t->laidOutIn = s->recordingSerial();
    t->lastUse = t->laidOutIn;
}

}  // namespace

std::string parameterText(const TagItem* tags) {
    std::string text;
    tags::forEach(tags, [&](Tag tag, uintptr_t value) {
        // Room for "0x", the eight hex digits of a 32-bit tag and the terminator, 11 bytes in all.
        char name[16];
        std::snprintf(name, sizeof name, "0x%x", tag);
        if (!text.empty()) text += ' ';
        text += std::string(name) + "=" + std::to_string(value);
    });
    return text;
}

GpuTexture* makeTexture(GpuContextState* s, uint32_t* err, uint32_t width, uint32_t height,
                        bool mipmapped, const VkClearColorValue& fill) {
    auto* t = new GpuTexture;
    t->width = width;
    t->height = height;
    if (mipmapped) {
        // The longer side sets the count, so that the last level is 1x1. For 5x3 the side goes 5,
        // 2, 1, which gives three levels: 5x3, 2x1 and 1x1.
        uint32_t side = std::max(width, height);
        t->levels = 1;
        while (side > 1) {
            side >>= 1;
            ++t->levels;
        }
    }
    t->swizzle = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B,
                  VK_COMPONENT_SWIZZLE_A};
    const VkImageCreateInfo info =
        image2D(kTextureFormat, width, height, t->levels,
                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    uint32_t code = makeImage(s, info, &t->image, &t->memory);
    if (code == GPU_OK) code = makeView(s, t, &t->view);
    VkCommandBuffer cb = code == GPU_OK ? commands(s, &code) : VK_NULL_HANDLE;
    // Reached when the image, the view or the command buffer could not be had. freeTexture takes
    // whatever was made so far; lastUse is still 0, as no batch has used the image.
    if (!cb) {
        freeTexture(s, t);
        setError(err, code);
        return nullptr;
    }
    endPass(s);
    // Set before layOut, which clears to it, and kept because layOutAgain must clear to the same
    // colour after a dropped batch.
    t->fill = fill;
    layOut(s, cb, t);
    setError(err, GPU_OK);
    return t;
}

uint32_t texturesDropped(GpuContextState* s, uint64_t serial) {
    uint32_t written = 0;
    const auto drop = [&](GpuTexture* t) {
        // Counted before the test below, so that a texture laid out in an earlier batch but
        // written in this one is included.
        if (t->writtenIn == serial) ++written;
        if (t->laidOutIn != serial) return;
        // Zero marks the texture as due for layOutAgain. Without it, later barriers would name a
        // resting layout that the image was never brought into.
        t->laidOutIn = 0;
        s->texturesStale = true;
    };
    for (GpuTexture* t : s->textures) drop(t);
    if (s->whiteTexture) drop(s->whiteTexture);
    return written;
}

void layOutAgain(GpuContextState* s, VkCommandBuffer cb) {
    s->texturesStale = false;
    for (GpuTexture* t : s->textures) {
        // Textures whose first layout was in another batch are skipped: clearing them here would
        // wipe their pixels.
        if (!t->laidOutIn) layOut(s, cb, t);
    }
    if (s->whiteTexture && !s->whiteTexture->laidOutIn) layOut(s, cb, s->whiteTexture);
}

// The handles are retired under the last batch that used them rather than destroyed here, while
// the GpuTexture itself is deleted at once. Pointers to it must be gone by then, as destroyTexture
// sees to for the units.
void freeTexture(GpuContextState* s, GpuTexture* t) {
    retireImage(s, t->image, t->view, t->memory, t->lastUse);
    delete t;
}

GpuTexture* createTexture(GpuContext* c, uint32_t* errCode, uint32_t type, uint32_t components,
                          uint32_t elementType, uint32_t width, uint32_t height, uint32_t depth,
                          uint32_t mipmapped, uint32_t usage) {
    GpuContextState* s = c->state;
    uint32_t code = GPU_OK;
    // The smaller of both limits holds: a device that allows 32768 is still held to 16384, one
    // that allows 8192 to 8192.
    const uint32_t limit = std::min(kMaxTextureSide, s->properties.limits.maxImageDimension2D);
    // Kinds of texture not offered here are told apart from bad sizes or flags, and the format is
    // asked about last. `mipmapped` must be 0 or 1, checked before it is passed on as a bool.
    if (type != GPU_TEXTURE_2D || components != GPU_COMPONENTS_RGBA ||
        elementType != GPU_ELEMENT_UNORM8 || usage != GPU_USAGE_RARELY_WRITTEN)
        code = GPU_ERR_UNSUPPORTED;
    else if (width == 0 || height == 0 || width > limit || height > limit || depth != 1 ||
             mipmapped > 1)
        code = GPU_ERR_ILLEGAL_INPUT;
    else if (!textureFormatServes(s, mipmapped))
        code = GPU_ERR_UNSUPPORTED;
    if (code) {
        setError(errCode, code);
        return nullptr;
    }
    GpuTexture* texture = makeTexture(s, &code, width, height, mipmapped, VkClearColorValue{});
    if (!texture) {
        setError(errCode, code);
        return nullptr;
    }
    // From here on the other calls accept the pointer; they look it up in this set before reading
    // through it.
    s->textures.insert(texture);
    setError(errCode, GPU_OK);
    return texture;
}

// Writes a level from a staging buffer that `fill` fills (rows in the image's order).
uint32_t uploadLevel(GpuContextState* s, GpuTexture* texture, uint32_t level, uint32_t width,
                     uint32_t height, const std::function<void(uint8_t*)>& fill);

uint32_t texUpdateImage(GpuContext* c, GpuTexture* texture, const void* pixels, uint32_t level,
                        uint32_t layer, uint32_t bytesPerRow, uint32_t rowsPerLayer) {
    GpuContextState* s = c->state;
    (void)rowsPerLayer;  // one layer: its row count is the level's height
    if (!texture || !s->textures.count(texture) || !pixels) return GPU_ERR_ILLEGAL_INPUT;
    if (level >= texture->levels || layer != 0) return GPU_ERR_ILLEGAL_INPUT;
    const uint32_t width = levelSide(texture->width, level);
    const uint32_t height = levelSide(texture->height, level);
    const uint64_t rowBytes = static_cast<uint64_t>(width) * 4;
    // Zero means rows without gaps. A larger stride is allowed and its padding skipped; a smaller
    // one is refused below, since rows would overlap.
    if (bytesPerRow == 0) bytesPerRow = static_cast<uint32_t>(rowBytes);
    if (bytesPerRow < rowBytes) return GPU_ERR_ILLEGAL_INPUT;

    // The first row handed in is the top of the picture, and the top is v = 1: the
    // last row of the image.
    const auto* source = static_cast<const uint8_t*>(pixels);
    const auto fill = [&](uint8_t* to) {
        for (uint32_t row = 0; row < height; ++row) {
            // For a 2x3 level with a stride of 12, rowBytes is 8: row 0 goes to byte 16, row 1 is
            // read at byte 12 and goes to byte 8, and row 2 is read at byte 24 and goes to byte 0.
            std::memcpy(to + (height - 1 - row) * rowBytes,
                        source + static_cast<uint64_t>(row) * bytesPerRow, rowBytes);
        }
    };
    uint32_t code = uploadLevel(s, texture, level, width, height, fill);
    if (code) return code;
    if (s->processorDevice && texture->levels > 1) {
        // Kept for the mip-maps the processor makes from it.
        texture->hostLevels.resize(texture->levels);
        // Done only after the upload was recorded, so a failed call leaves the earlier copy alone.
        // The same `fill` gives both the same row order.
        texture->hostLevels[level].resize(rowBytes * height);
        fill(texture->hostLevels[level].data());
    }
    return GPU_OK;
}

uint32_t uploadLevel(GpuContextState* s, GpuTexture* texture, uint32_t level, uint32_t width,
                     uint32_t height, const std::function<void(uint8_t*)>& fill) {
    const uint64_t rowBytes = static_cast<uint64_t>(width) * 4;
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* mapped = nullptr;
    bool coherent = true;
    uint32_t code = makeBuffer(s, rowBytes * height, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0, &staging,
                               &memory, &mapped, &coherent);
    if (code) return code;
    const uint64_t serial = s->recordingSerial();
    VkCommandBuffer cb = commands(s, &code);
    if (!cb) {
        // No batch refers to the staging buffer yet, hence serial 0 instead of the recording one.
        retire(s, Garbage::Buffer, staging, 0);
        retire(s, Garbage::Memory, memory, 0);
        return code;
    }
    fill(mapped);
    // Memory that is not coherent must be flushed, or the device could copy stale bytes.
    if (!coherent) flushAll(s, memory);
    // Buffer-to-image copies may not be recorded inside a render pass.
    endPass(s);
    const Levels updated{level, 1};
    transition(cb, texture->image, updated, GpuTexture::kRest, Usage::CopyDestination);
    // The zero row length and image height left in the region mean tightly packed rows, which is
    // how `fill` must write them.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cb, staging, texture->image, scopeOf(Usage::CopyDestination).layout, 1,
                           &region);
    transition(cb, texture->image, updated, Usage::CopyDestination, GpuTexture::kRest);
    texture->lastUse = serial;
    texture->writtenIn = serial;
    // The copy runs only when the batch does, so the staging buffer and its memory are retired
    // under its serial and not freed on return.
    retire(s, Garbage::Buffer, staging, serial);
    retire(s, Garbage::Memory, memory, serial);
    return GPU_OK;
}

uint32_t setTexParameters(GpuContext* c, GpuTexture* texture, const TagItem* tags) {
    GpuContextState* s = c->state;
    if (!texture || !s->textures.count(texture)) return GPU_ERR_ILLEGAL_INPUT;
    static constexpr VkComponentSwizzle stored[4] = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G,
                                                     VK_COMPONENT_SWIZZLE_B,
                                                     VK_COMPONENT_SWIZZLE_A};
    // Starting from the present swizzle keeps the components no tag names. Changes gather in this
    // copy, so one refused tag leaves the texture untouched.
    VkComponentMapping mapping = texture->swizzle;
    uint32_t code = GPU_OK;
    tags::forEach(tags, [&](Tag tag, uintptr_t value) {
        // The value picks a stored component, 0 to 3 for red to alpha: GPUTEX_SourceForRed with 2
        // makes red read the stored blue. The return ends only this tag's turn; later tags are
        // still looked at, but none resets the error.
        if (value > 3) {
            code = GPU_ERR_UNSUPPORTED;
            return;
        }
        switch (tag) {
            case GPUTEX_SourceForRed: mapping.r = stored[value]; break;
            case GPUTEX_SourceForGreen: mapping.g = stored[value]; break;
            case GPUTEX_SourceForBlue: mapping.b = stored[value]; break;
            case GPUTEX_SourceForAlpha: mapping.a = stored[value]; break;
            default: code = GPU_ERR_UNSUPPORTED; break;
        }
    });
    if (code) return code;
    if (sameSwizzle(mapping, texture->swizzle)) return GPU_OK;
    const VkComponentMapping previous = texture->swizzle;
    // makeView reads the swizzle from the texture, so the new one goes in first and is put back if
    // no view can be made.
    texture->swizzle = mapping;
    VkImageView view = VK_NULL_HANDLE;
    if ((code = makeView(s, texture, &view))) {
        texture->swizzle = previous;
        return code;
    }
    // Submitted draws may still read through the old view.
    retire(s, Garbage::ImageView, texture->view, texture->lastUse);
    texture->view = view;
    return GPU_OK;
}

namespace {

// The level below, each pixel the mean of the 2x2 pixels above it (the last row or
// column repeated where a side is odd), rounded to nearest.
std::vector<uint8_t> halve(const std::vector<uint8_t>& from, uint32_t width, uint32_t height,
                           uint32_t toWidth, uint32_t toHeight) {
    std::vector<uint8_t> to(size_t(toWidth) * toHeight * 4);
    for (uint32_t y = 0; y < toHeight; ++y) {
        // The clamp matters when a side is 1: from a 4x1 level both rows are row 0, so each pixel
        // is the mean of two pixels counted twice.
        const uint8_t* row0 = from.data() + size_t(std::min(2 * y, height - 1)) * width * 4;
        const uint8_t* row1 = from.data() + size_t(std::min(2 * y + 1, height - 1)) * width * 4;
        uint8_t* out = to.data() + size_t(y) * toWidth * 4;
        for (uint32_t x = 0; x < toWidth; ++x) {
            const size_t x0 = size_t(std::min(2 * x, width - 1)) * 4;
            const size_t x1 = size_t(std::min(2 * x + 1, width - 1)) * 4;
            for (int c = 0; c < 4; ++c) {
                // Adding 2 before dividing by 4 rounds to nearest, halves upwards: 10, 10, 11 and
                // 11 sum to 42, and 44 / 4 gives 11.
                out[x * 4 + c] = static_cast<uint8_t>(
                    (row0[x0 + c] + row0[x1 + c] + row1[x0 + c] + row1[x1 + c] + 2) / 4);
            }
        }
    }
    return to;
}

// On a processor the levels are made where the pixels are, and uploaded like the
// base: the device would build and compile a blit for each run.
uint32_t mipMapsOnProcessor(GpuContextState* s, GpuTexture* texture, uint32_t baseLevel,
                            uint32_t lastLevel) {
    // Takes the base's pixels and drops the copies of all levels. A further call without a new
    // upload therefore finds none and takes the device's way.
    std::vector<uint8_t> level = std::move(texture->hostLevels[baseLevel]);
    texture->hostLevels.clear();
    uint32_t width = levelSide(texture->width, baseLevel);
    uint32_t height = levelSide(texture->height, baseLevel);
    for (uint32_t next = baseLevel + 1; next <= lastLevel; ++next) {
        const uint32_t w = levelSide(texture->width, next);
        const uint32_t h = levelSide(texture->height, next);
        // Each level is made from the one just before it, so width and height must follow along.
        // An error stops the chain with the earlier levels already recorded.
        level = halve(level, width, height, w, h);
        width = w;
        height = h;
        const uint32_t code = uploadLevel(s, texture, next, w, h, [&](uint8_t* to) {
            // The kept rows are already in the image's order, so they go over without a flip.
            std::memcpy(to, level.data(), level.size());
        });
        if (code) return code;
    }
    return GPU_OK;
}

}  // namespace

uint32_t generateMipMaps(GpuContext* c, GpuTexture* texture, uint32_t baseLevel,
                         uint32_t lastLevel) {
    GpuContextState* s = c->state;
    if (!texture || !s->textures.count(texture) || baseLevel >= texture->levels)
        return GPU_ERR_ILLEGAL_INPUT;
    // A lastLevel beyond the end means down to the smallest level. A range with nothing below the
    // base counts as success.
    lastLevel = std::min(lastLevel, texture->levels - 1);
    if (lastLevel <= baseLevel) return GPU_OK;
    if (baseLevel < texture->hostLevels.size() && !texture->hostLevels[baseLevel].empty())
        return mipMapsOnProcessor(s, texture, baseLevel, lastLevel);
    // Levels the device writes no longer match a processor copy.
    texture->hostLevels.clear();
    uint32_t code = GPU_OK;
    VkCommandBuffer cb = commands(s, &code);
    if (!cb) return code;
    endPass(s);
    const VkImage image = texture->image;
    for (uint32_t level = baseLevel + 1; level <= lastLevel; ++level) {
        // The level before was just written (or is the base, resting for sampling).
        const bool fromBase = level == baseLevel + 1;
        // With levels 0 to 2, level 1 is first the destination of level 0, then the source for
        // level 2, then put back to rest. The barrier also makes the blit that wrote it finish
        // before it is read.
        transition(cb, image, {level - 1, 1}, fromBase ? GpuTexture::kRest : Usage::CopyDestination,
                   Usage::CopySource);
        transition(cb, image, {level, 1}, GpuTexture::kRest, Usage::CopyDestination);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level - 1, 0, 1};
        blit.srcOffsets[1] = {static_cast<int32_t>(levelSide(texture->width, level - 1)),
                              static_cast<int32_t>(levelSide(texture->height, level - 1)), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
        blit.dstOffsets[1] = {static_cast<int32_t>(levelSide(texture->width, level)),
                              static_cast<int32_t>(levelSide(texture->height, level)), 1};
        vkCmdBlitImage(cb, image, scopeOf(Usage::CopySource).layout, image,
                       scopeOf(Usage::CopyDestination).layout, 1, &blit, VK_FILTER_LINEAR);
        // The source is done with once its blit is recorded. Only the last level never becomes a
        // source, so it is put to rest after the loop.
        transition(cb, image, {level - 1, 1}, Usage::CopySource, GpuTexture::kRest);
    }
    transition(cb, image, {lastLevel, 1}, Usage::CopyDestination, GpuTexture::kRest);
    texture->lastUse = s->recordingSerial();
    texture->writtenIn = texture->lastUse;
    return GPU_OK;
}

void destroyTexture(GpuContext* c, GpuTexture* texture) {
    GpuContextState* s = c->state;
    // Erasing doubles as the check: null, unknown or already destroyed textures are ignored.
    if (!texture || !s->textures.erase(texture)) return;
    // Units hold plain pointers, so they are cleared before the texture is deleted.
    for (auto& unit : s->rs.units) {
        if (unit.texture == texture) unit.texture = nullptr;
    }
    freeTexture(s, texture);
}

}  // namespace platform::nova
