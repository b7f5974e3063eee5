// Graphics pipelines, built at draw time from the bound shader pipeline, the vertex
// layout and the render state, and cached by what they were built for.
//
// Invariants: the cache holds one pipeline per key; every key names a live shader
// pipeline (freeing a shader pipeline retires its cached pipelines).
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "nova_shaders.h"

namespace platform::nova {

// What a cached graphics pipeline was built for. Inputs past inputCount stay as
// made, so equal keys compare equal field by field.
struct PipelineKey {
    struct Input {
        uint32_t location = 0;
        uint32_t components = 0;
        uint32_t stride = 0;
        bool operator==(const Input&) const = default;
    };
    uint32_t pipelineId = 0;
    bool depthTest = false;
    bool depthWrite = false;
    bool cullBack = false;
    uint32_t compare = 0;
    uint32_t frontFace = 0;
    uint32_t inputCount = 0;
    std::array<Input, kMaxAttributes> inputs{};

    bool operator==(const PipelineKey&) const = default;
};

struct PipelineKeyHash {
    size_t operator()(const PipelineKey& key) const;
};

using PipelineCache = std::unordered_map<PipelineKey, VkPipeline, PipelineKeyHash>;

// The cached pipeline for the key, built on first use. GPU_OK or the reason.
uint32_t pipelineFor(GpuContextState* s, const PipelineKey& key, GpuShaderPipeline* sp,
                     VkPipeline* out);
// Retires the cached pipelines of one shader pipeline once submission `serial` is done.
void retirePipelines(GpuContextState* s, uint32_t pipelineId, uint64_t serial);
// Retires every cached pipeline; for the context's end, when nothing runs any more.
void retireAllPipelines(GpuContextState* s);

}  // namespace platform::nova
