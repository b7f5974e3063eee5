// Samplers: wrapping and filtering, rebuilt whenever a parameter changes.
#include <string>

#include "nova_context.h"
#include "nova_library.h"
#include "nova_ops.h"
#include "nova_textures.h"

namespace platform::nova {
namespace {

// A Vulkan sampler for the sampler's fields; the one it replaces goes once the draws
// that used it have finished. GPU_OK or the reason, the old one kept.
uint32_t rebuildSampler(GpuContextState* s, GpuSampler* sampler) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = sampler->magFilter;
    info.minFilter = sampler->minFilter;
    info.mipmapMode = sampler->mipMode;
    info.addressModeU = sampler->wrap[0];
    info.addressModeV = sampler->wrap[1];
    info.addressModeW = sampler->wrap[2];
    info.minLod = 0.0f;
    // Without mip-mapping only the first level is ever read. A ceiling of 0 would also
    // make every lookup a magnification (the device picks magFilter whenever the
    // clamped level of detail is 0 or less), so the minification filter would never
    // apply; a quarter keeps minified lookups minified while the nearest level stays 0.
    info.maxLod = sampler->mipmapped ? VK_LOD_CLAMP_NONE : 0.25f;
    info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    VkSampler made = VK_NULL_HANDLE;
    const uint32_t code = fromVk(vkCreateSampler(s->device, &info, nullptr, &made));
    if (code) return code;
    retire(s, Garbage::Sampler, sampler->sampler, sampler->lastUse);
    sampler->sampler = made;
    return GPU_OK;
}

}  // namespace

GpuSampler* makeSampler(GpuContextState* s, uint32_t* err) {
    auto* sampler = new GpuSampler;
    for (auto& wrap : sampler->wrap) wrap = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    sampler->minFilter = VK_FILTER_LINEAR;
    sampler->magFilter = VK_FILTER_LINEAR;
    sampler->mipMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler->mipmapped = false;
    const uint32_t code = rebuildSampler(s, sampler);
    if (code) {
        delete sampler;
        setError(err, code);
        return nullptr;
    }
    setError(err, GPU_OK);
    return sampler;
}

void freeSampler(GpuContextState* s, GpuSampler* sampler) {
    retire(s, Garbage::Sampler, sampler->sampler, sampler->lastUse);
    delete sampler;
}

GpuSampler* createTexSampler(GpuContext* c, uint32_t* errCode) {
    GpuContextState* s = c->state;
    GpuSampler* sampler = makeSampler(s, errCode);
    if (!sampler) return nullptr;
    s->samplers.insert(sampler);
    return sampler;
}

uint32_t setSamplerParameters(GpuContext* c, GpuSampler* sampler, const TagItem* tags) {
    GpuContextState* s = c->state;
    if (!sampler || !s->samplers.count(sampler)) return GPU_ERR_ILLEGAL_INPUT;
    GpuSampler next = *sampler;
    uint32_t code = GPU_OK;
    tags::forEach(tags, [&](Tag tag, uintptr_t value) {
        switch (tag) {
            case GPUSAMP_WrapS:
            case GPUSAMP_WrapT:
            case GPUSAMP_WrapR: {
                VkSamplerAddressMode mode;
                if (value == GPU_WRAP_CLAMP)
                    mode = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
                else if (value == GPU_WRAP_MIRROR)
                    mode = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
                else if (value == GPU_WRAP_REPEAT)
                    mode = VK_SAMPLER_ADDRESS_MODE_REPEAT;
                else {
                    code = GPU_ERR_UNSUPPORTED;
                    return;
                }
                next.wrap[tag - GPUSAMP_WrapS] = mode;
                return;
            }
            case GPUSAMP_MinFilter:
                if (value > GPU_FILTER_LINEAR_MIP_LINEAR) {
                    code = GPU_ERR_UNSUPPORTED;
                    return;
                }
                // Even codes filter the nearest texel, odd ones linearly; from code 2
                // on levels are chosen too (2, 3: the nearest level; 4, 5: between two).
                next.minFilter = value % 2 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
                next.mipmapped = value >= GPU_FILTER_NEAREST_MIP_NEAREST;
                next.mipMode = value >= GPU_FILTER_NEAREST_MIP_LINEAR
                                   ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                   : VK_SAMPLER_MIPMAP_MODE_NEAREST;
                return;
            case GPUSAMP_MagFilter:
                if (value == GPU_FILTER_NEAREST)
                    next.magFilter = VK_FILTER_NEAREST;
                else if (value == GPU_FILTER_LINEAR)
                    next.magFilter = VK_FILTER_LINEAR;
                else
                    code = GPU_ERR_UNSUPPORTED;
                return;
            default: code = GPU_ERR_UNSUPPORTED; return;
        }
    });
    if (code) return code;
    GpuSampler previous = *sampler;
    *sampler = next;
    sampler->sampler = previous.sampler;
    if ((code = rebuildSampler(s, sampler))) {
        *sampler = previous;
        return code;
    }
    return GPU_OK;
}

void destroySampler(GpuContext* c, GpuSampler* sampler) {
    GpuContextState* s = c->state;
    if (!sampler || !s->samplers.erase(sampler)) return;
    for (auto& unit : s->rs.units) {
        if (unit.sampler == sampler) unit.sampler = nullptr;
    }
    freeSampler(s, sampler);
}

}  // namespace platform::nova
