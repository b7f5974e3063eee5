// The render state the setters fill and the draws read.
//
// Invariants: every object the state points to is alive and made by this context
// (each destroy clears what pointed to it); an attribute's and a data buffer's
// indices are inside their buffer's arrays and sub-buffers.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>

#include "nova.h"
#include "nova_shaders.h"

namespace platform::nova {

struct RenderState {
    GpuShaderPipeline* pipeline = nullptr;
    bool depthTest = false;
    bool depthWrite = false;
    bool cullBack = false;
    uint32_t compare = GPU_COMPARE_LESS;
    uint32_t frontFace = GPU_FRONT_CCW;
    bool viewportSet = false;  // unset: the whole target
    VkViewport viewport{};
    struct Attribute {
        GpuVertexBuffer* buffer = nullptr;
        uint32_t array = 0;
    };
    std::array<Attribute, kMaxAttributes> attributes{};
    GpuDataBuffer* dataBuffer = nullptr;
    uint32_t subBuffer = 0;
    struct Unit {
        GpuTexture* texture = nullptr;
        GpuSampler* sampler = nullptr;
    };
    std::array<Unit, kTextureUnits> units{};
};

}  // namespace platform::nova
