// Reading, checking and describing one SPIR-V shader module before anything of the
// GPU sees it. Invalid SPIR-V crashes drivers and reflection libraries alike, so a
// module goes through these steps in order and stops at the first that fails:
//   1. the file: present, readable, not empty, at most kMaxShaderFileBytes, a
//      multiple of 4 bytes, starting with the SPIR-V magic number;
//   2. SPIRV-Tools validation for the Vulkan 1.1 target;
//   3. reflection: exactly one entry point, named "main", of the vertex or fragment
//      stage; only the resources this interface serves (below).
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
    FileNotFound,    // no such file
    FileRead,        // cannot be read, is empty, too large or not a multiple of 4 bytes
    NotSpirv,        // no SPIR-V magic number, or SPIRV-Tools rejects the module
    Interface,       // valid SPIR-V declaring a stage, entry point or resource not served
};

// A value passed between the stages or into the vertex stage.
struct Variable {
    uint32_t location;
    uint32_t components;  // 1 to 4 floats
};

struct ModuleInfo {
    Stage stage = Stage::Vertex;
    std::vector<Variable> inputs;    // sorted by location
    std::vector<Variable> outputs;   // sorted by location (vertex stage: to the fragment stage)
    uint64_t dataBlockSize = 0;      // bytes of the block at binding 0, 0 when there is none
    uint32_t textureUnits = 0;       // bit u set: texture unit u is sampled
};

struct LoadedModule {
    Failure failure = Failure::None;
    // On success: a short summary of what the module declares (stage, inputs, data
    // block and its size, texture units), one item per line. On failure: the
    // diagnostics, naming the file and what is wrong in it.
    std::string log;
    ModuleInfo info;                 // valid on success
    std::vector<uint32_t> words;     // the validated module, on success
};

LoadedModule loadModule(const char* path);

// The same checks on a module already in memory (path is used in messages only).
LoadedModule checkModule(const char* path, std::vector<uint32_t> words);

}  // namespace spirv
