// Textures and samplers.
//
// Invariants:
//   - between commands every level of a texture is in its resting usage
//     (GpuTexture::kRest); a command that uses a level otherwise puts it back;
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
