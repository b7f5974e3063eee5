// Textures and samplers.
//
// Invariants:
//   - between commands every level of a texture is in its resting usage
//     (GpuTexture::kRest); a command that uses a level otherwise puts it back;
//   - a texture's first change of layout (Fresh to kRest, with its clear) is in the
//     batch `laidOutIn`; when that batch is dropped, the next batch's first commands
//     make it again (layOutAgain), so later commands never find a level in the layout
//     the dropped batch would have left it in;
//   - a texture's view always shows all its levels with its current swizzle;
//   - a sampler's Vulkan sampler always matches its fields; `mipmapped` false keeps
//     sampling to the first level.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nova.h"
#include "nova_memory.h"

namespace platform::nova {

constexpr uint32_t kMaxTextureSide = 16384;

// A texture of every level cleared to `fill`, in its resting usage.
GpuTexture* makeTexture(GpuContextState* s, uint32_t* err, uint32_t width, uint32_t height,
                        bool mipmapped, const VkClearColorValue& fill);
void freeTexture(GpuContextState* s, GpuTexture* texture);
// The batch `serial` was dropped: every texture it first laid out is due to be laid
// out again (texturesStale). Answers how many textures it wrote pixels into; those
// keep what they held before it (a texture it made: its fill).
uint32_t texturesDropped(GpuContextState* s, uint64_t serial);
// Lays out again, at the start of a batch, the textures texturesDropped named.
void layOutAgain(GpuContextState* s, VkCommandBuffer cb);
// A sampler that repeats and filters linearly, without mip-maps.
GpuSampler* makeSampler(GpuContextState* s, uint32_t* err);
void freeSampler(GpuContextState* s, GpuSampler* sampler);

// The trace text of a parameter list: "0x3003=1 0x3004=2".
std::string parameterText(const TagItem* tags);

}  // namespace platform::nova

struct GpuTexture {
    static constexpr platform::nova::Usage kRest = platform::nova::Usage::Sampled;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t levels = 1;
    VkComponentMapping swizzle{};
    uint64_t lastUse = 0;
    VkClearColorValue fill{};  // every level's first pixels
    uint64_t laidOutIn = 0;    // the batch with its first change of layout
    uint64_t writtenIn = 0;    // the last batch that wrote its pixels
    // On a processor device, the pixels of each level as last uploaded (rows in the
    // image's order), kept until mip-maps are made from them; empty otherwise.
    std::vector<std::vector<uint8_t>> hostLevels;
};

struct GpuSampler {
    VkSampler sampler = VK_NULL_HANDLE;
    VkSamplerAddressMode wrap[3]{};
    VkFilter minFilter{};
    VkFilter magFilter{};
    VkSamplerMipmapMode mipMode{};
    bool mipmapped = false;
    uint64_t lastUse = 0;
};
