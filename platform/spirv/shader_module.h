// Reading, checking and describing one SPIR-V shader module before anything of the
// GPU sees it. Invalid SPIR-V crashes drivers and reflection libraries alike, so a
// module goes through these steps in order and stops at the first that fails:
//   1. the file: present, readable, not empty, at most kMaxShaderFileBytes, a
//      multiple of 4 bytes;
//   2. the header: the SPIR-V magic number in this machine's byte order, a version
//      from 1.0 to 1.3 (what Vulkan 1.1 takes), an id bound above 0, schema 0;
//   3. SPIRV-Tools validation for the Vulkan 1.1 target;
//   4. reflection: exactly one entry point, named "main", of the vertex or fragment
//      stage; only the resources this interface serves (below); only the
//      capabilities every device has without a feature switched on, no extension;
//   5. the device's limits (DeviceLimits): locations, interface components (the
//      built-ins a stage declares count too, as the driver counts them), clip and
//      cull distance array sizes, the data block's size.
//
// What a module may declare (the layout every pipeline of the interface uses):
//   - set 0, binding 0: one uniform block, the shader's data block (std140);
//   - set 0, binding 1 + u: a combined image sampler (sampler2D, float) for texture
//     unit u, u = 0 .. kMaxTextureUnits - 1;
//   - vertex stage: inputs at locations 0 .. kMaxVertexInputs - 1, each a float
//     scalar or vector of 2 to 4 components;
//   - fragment stage: one output, location 0, vec4 of float.
// Anything else (push constants, storage buffers or images, other sets, bindings
// or types, other stages) is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace spirv {

constexpr uint64_t kMaxShaderFileBytes = 4u << 20;
constexpr uint32_t kMaxTextureUnits = 8;
constexpr uint32_t kMaxVertexInputs = 16;

enum class Stage { Vertex, Fragment };

enum class Failure {
    None,
    FileNotFound,  // no such file
    FileRead,      // cannot be read, is empty, too large or not a multiple of 4 bytes
    NotSpirv,      // a bad header, or SPIRV-Tools rejects the module
    Interface,     // valid SPIR-V declaring a stage, entry point or resource not served,
                   // or beyond one of the device's limits
};

// The device limits a module is held to, by their VkPhysicalDeviceLimits names. The
// defaults are the least every Vulkan device guarantees, so a caller without a device
// still refuses what some device would.
struct DeviceLimits {
    uint32_t maxVertexInputAttributes = 16;
    uint32_t maxVertexOutputComponents = 64;
    uint32_t maxFragmentInputComponents = 64;
    uint32_t maxFragmentOutputAttachments = 4;
    uint32_t maxClipDistances = 8;
    uint32_t maxCullDistances = 8;
    uint32_t maxCombinedClipAndCullDistances = 8;
    uint32_t maxUniformBufferRange = 16384;
};

// A value passed between the stages or into the vertex stage.
struct Variable {
    uint32_t location;
    uint32_t components;  // 1 to 4 floats
};

struct ModuleInfo {
    Stage stage = Stage::Vertex;
    std::vector<Variable> inputs;   // sorted by location
    std::vector<Variable> outputs;  // sorted by location (vertex stage: to the fragment stage)
    uint64_t dataBlockSize = 0;     // bytes of the block at binding 0, 0 when there is none
    uint32_t textureUnits = 0;      // bit u set: texture unit u is sampled
};

struct LoadedModule {
    Failure failure = Failure::None;
    // On success: a short summary of what the module declares (stage, inputs, data
    // block and its size, texture units), one item per line. On failure: the
    // diagnostics, naming the file and what is wrong in it.
    std::string log;
    ModuleInfo info;              // valid on success
    std::vector<uint32_t> words;  // the validated module, on success
};

LoadedModule loadModule(const char* path, const DeviceLimits& limits = {});

// The same checks on a module already in memory (path is used in messages only).
// Any words at all may be passed: nothing but the result depends on them.
LoadedModule checkModule(const char* path, std::vector<uint32_t> words,
                         const DeviceLimits& limits = {});

}  // namespace spirv
