// Shaders and shader pipelines, and the layout every pipeline of this interface uses:
// one data block at set 0, binding 0, and texture units at bindings 1 and on.
//
// Invariants:
//   - a shader's module and a shader pipeline's modules are shared: the module goes
//     when the last of the shader and the pipelines linked from it goes;
//   - a shader pipeline's id is unique within its context and never reused, so the
//     graphics pipelines cached for it are known by that id alone.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nova.h"
#include "shader_module.h"

namespace platform::nova {

constexpr uint32_t kTextureUnits = spirv::kMaxTextureUnits;
constexpr uint32_t kMaxAttributes = spirv::kMaxVertexInputs;

struct ModuleRef {
    VkDevice device = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    ~ModuleRef() {
        if (module) vkDestroyShaderModule(device, module, nullptr);
    }
};

// Ends the shader pipeline: its cached graphics pipelines once the draws that used
// them have finished, and its binding in the render state at once.
void freeShaderPipeline(GpuContextState* s, GpuShaderPipeline* pipeline);

}  // namespace platform::nova

struct GpuShader {
    std::shared_ptr<platform::nova::ModuleRef> module;
    spirv::ModuleInfo info;
    std::string file;  // the module file's name, without its folder: the trace's name for it
};

struct GpuShaderPipeline {
    uint32_t id;
    std::shared_ptr<platform::nova::ModuleRef> vertex;
    std::shared_ptr<platform::nova::ModuleRef> fragment;
    std::vector<spirv::Variable> inputs;  // the vertex stage's, by location
    uint64_t dataBlockSize;               // 0: neither stage reads a data block
    uint64_t lastUse;
    std::string name = {};  // its shaders' files, for the trace
};
