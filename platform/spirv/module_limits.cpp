// A module against the device's limits (DeviceLimits), on words SPIRV-Tools has
// accepted and reflection has described. What a driver refuses, and these checks
// therefore refuse first:
//   - a location beyond what the stage's interface holds: vertex inputs below
//     maxVertexInputAttributes, vertex outputs and fragment inputs below a quarter of
//     maxVertexOutputComponents / maxFragmentInputComponents, the colour output below
//     maxFragmentOutputAttachments;
//   - more interface components than maxVertexOutputComponents (vertex outputs) or
//     maxFragmentInputComponents (fragment inputs). Built-ins count as well: every
//     member of a built-in block, used or not, and every built-in variable of number
//     type, each float or integer element one component (booleans none). This is how
//     the driver's validation counts, not only the locations the variables take;
//   - clip and cull distance arrays longer than maxClipDistances / maxCullDistances,
//     or longer together than maxCombinedClipAndCullDistances. A module may declare
//     them in its gl_PerVertex without ever writing them (and so without the
//     ClipDistance capability, which is refused elsewhere): the driver still counts them;
//   - a data block larger than maxUniformBufferRange, the most one descriptor can bind.
// Reflection lists no built-ins, so they are found here by a walk over the module's
// declarations (all of which stand before its first function).
#include <spirv_cross/spirv.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "module_checks.h"

namespace spirv::detail {
namespace {

// The opcodes and enumerants this walk reads, from the SPIR-V header.
constexpr uint32_t kOpEntryPoint = SpvOpEntryPoint, kOpTypeBool = SpvOpTypeBool,
                   kOpTypeInt = SpvOpTypeInt, kOpTypeFloat = SpvOpTypeFloat,
                   kOpTypeVector = SpvOpTypeVector, kOpTypeMatrix = SpvOpTypeMatrix,
                   kOpTypeArray = SpvOpTypeArray, kOpTypeStruct = SpvOpTypeStruct,
                   kOpTypePointer = SpvOpTypePointer, kOpConstant = SpvOpConstant,
                   kOpSpecConstant = SpvOpSpecConstant, kOpFunction = SpvOpFunction,
                   kOpVariable = SpvOpVariable, kOpDecorate = SpvOpDecorate,
                   kOpMemberDecorate = SpvOpMemberDecorate;
constexpr uint32_t kDecorationBuiltIn = SpvDecorationBuiltIn;
constexpr uint32_t kStorageInput = SpvStorageClassInput, kStorageOutput = SpvStorageClassOutput;
constexpr uint32_t kBuiltInClipDistance = SpvBuiltInClipDistance,
                   kBuiltInCullDistance = SpvBuiltInCullDistance;

// Sums and products of counts stop here, far above any limit, so nothing overflows.
constexpr uint64_t kHuge = uint64_t{1} << 40;
uint64_t add(uint64_t a, uint64_t b) { return std::min(a + b, kHuge); }
uint64_t times(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kHuge / b ? kHuge : std::min(a * b, kHuge);
}

bool hasNul(uint32_t word) {
    return (word & 0xFF) == 0 || (word & 0xFF00) == 0 || (word & 0xFF0000) == 0 ||
           (word & 0xFF000000) == 0;
}

const char* builtInName(uint32_t builtIn) {
    switch (builtIn) {
        case 0: return "gl_Position";
        case 1: return "gl_PointSize";
        case kBuiltInClipDistance: return "gl_ClipDistance";
        case kBuiltInCullDistance: return "gl_CullDistance";
        case 15: return "gl_FragCoord";
        case 16: return "gl_PointCoord";
        case 17: return "gl_FrontFacing";
        default: return nullptr;
    }
}

std::string describe(uint32_t builtIn) {
    if (const char* name = builtInName(builtIn)) return name;
    return "built-in " + std::to_string(builtIn);
}

struct Type {
    uint32_t opcode = 0;
    std::vector<uint32_t> operands;  // the instruction's words after its result id
};

// The declarations of one module that the limits depend on.
struct Declarations {
    std::map<uint32_t, Type> types;
    std::map<uint32_t, uint64_t> constants;                            // integer constants, by id
    std::map<uint32_t, uint32_t> builtIns;                             // variable -> built-in
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> memberBuiltIns;  // (struct, member)
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> variables;       // id -> (type, storage)
    std::vector<uint32_t> interface;  // the entry point's inputs and outputs

    explicit Declarations(const std::vector<uint32_t>& words);

    // Components of a value of `type`; nullopt when an array length is no constant.
    std::optional<uint64_t> components(uint32_t type, int depth = 0) const;
    // Elements of an array type (1 for anything else); nullopt when unknown.
    std::optional<uint64_t> elements(uint32_t type) const;
};

Declarations::Declarations(const std::vector<uint32_t>& words) {
    for (size_t i = 5; i < words.size();) {
        const uint32_t count = words[i] >> 16, opcode = words[i] & 0xFFFF;
        if (count == 0 || i + count > words.size() || opcode == kOpFunction) break;
        const uint32_t* w = &words[i];
        switch (opcode) {
            case kOpEntryPoint: {
                // The name, nul-terminated and padded to whole words, is followed by the
                // interface ids.
                size_t k = 3;
                while (k < count && !hasNul(w[k])) ++k;
                interface.assign(w + std::min<size_t>(k + 1, count), w + count);
                break;
            }
            case kOpTypeBool:
            case kOpTypeInt:
            case kOpTypeFloat:
            case kOpTypeVector:
            case kOpTypeMatrix:
            case kOpTypeArray:
            case kOpTypeStruct:
            case kOpTypePointer:
                if (count >= 2) types[w[1]] = {opcode, std::vector<uint32_t>(w + 2, w + count)};
                break;
            case kOpConstant:
            case kOpSpecConstant:
                // Result type, result id, value: the low word first for 64-bit integers.
                if (count >= 4) {
                    uint64_t value = w[3];
                    if (count >= 5) value |= uint64_t{w[4]} << 32;
                    constants[w[2]] = value;
                }
                break;
            case kOpVariable:
                if (count >= 4) variables[w[2]] = {w[1], w[3]};
                break;
            case kOpDecorate:
                if (count >= 4 && w[2] == kDecorationBuiltIn) builtIns[w[1]] = w[3];
                break;
            case kOpMemberDecorate:
                if (count >= 5 && w[3] == kDecorationBuiltIn) memberBuiltIns[{w[1], w[2]}] = w[4];
                break;
        }
        i += count;
    }
}

std::optional<uint64_t> Declarations::components(uint32_t id, int depth) const {
    const auto found = types.find(id);
    if (found == types.end() || depth > 16) return 0;
    const Type& type = found->second;
    const auto& ops = type.operands;
    switch (type.opcode) {
        case kOpTypeInt:
        case kOpTypeFloat: return ops.empty() || ops[0] <= 32 ? 1 : 2;
        case kOpTypeVector:
        case kOpTypeMatrix: {
            if (ops.size() < 2) return 0;
            const auto inner = components(ops[0], depth + 1);
            if (!inner) return std::nullopt;
            return times(*inner, ops[1]);
        }
        case kOpTypeArray: {
            const auto length = elements(id);
            const auto inner =
                ops.empty() ? std::optional<uint64_t>(0) : components(ops[0], depth + 1);
            if (!length || !inner) return std::nullopt;
            return times(*inner, *length);
        }
        case kOpTypeStruct: {
            uint64_t sum = 0;
            for (uint32_t member : ops) {
                const auto inner = components(member, depth + 1);
                if (!inner) return std::nullopt;
                sum = add(sum, *inner);
            }
            return sum;
        }
        default: return 0;  // booleans, and nothing else reaches an interface
    }
}

std::optional<uint64_t> Declarations::elements(uint32_t id) const {
    const auto found = types.find(id);
    if (found == types.end() || found->second.opcode != kOpTypeArray) return 1;
    const auto& ops = found->second.operands;
    if (ops.size() < 2) return std::nullopt;
    const auto length = constants.find(ops[1]);
    if (length == constants.end()) return std::nullopt;
    return std::min(length->second, kHuge);
}

// The built-ins of one direction of the interface, as the driver counts them.
struct BuiltIns {
    uint64_t components = 0;
    uint64_t clipDistances = 0;
    uint64_t cullDistances = 0;
    std::string unknown;  // a built-in whose size cannot be told, if any
};

BuiltIns builtInsOf(const Declarations& module, uint32_t storage) {
    BuiltIns found;
    auto count = [&](uint32_t builtIn, uint32_t type) {
        const auto components = module.components(type);
        const auto elements = module.elements(type);
        if (!components || !elements) {
            if (found.unknown.empty()) found.unknown = describe(builtIn);
            return;
        }
        found.components = add(found.components, *components);
        if (builtIn == kBuiltInClipDistance)
            found.clipDistances = add(found.clipDistances, *elements);
        if (builtIn == kBuiltInCullDistance)
            found.cullDistances = add(found.cullDistances, *elements);
    };
    for (uint32_t id : module.interface) {
        const auto variable = module.variables.find(id);
        if (variable == module.variables.end() || variable->second.second != storage) continue;
        const auto pointer = module.types.find(variable->second.first);
        if (pointer == module.types.end() || pointer->second.operands.size() < 2) continue;
        const uint32_t pointee = pointer->second.operands[1];
        if (const auto builtIn = module.builtIns.find(id); builtIn != module.builtIns.end()) {
            count(builtIn->second, pointee);
            continue;
        }
        const auto block = module.types.find(pointee);
        if (block == module.types.end() || block->second.opcode != kOpTypeStruct) continue;
        const auto& members = block->second.operands;
        for (uint32_t m = 0; m < members.size(); ++m) {
            if (const auto builtIn = module.memberBuiltIns.find({pointee, m});
                builtIn != module.memberBuiltIns.end())
                count(builtIn->second, members[m]);
        }
    }
    return found;
}

std::string elementCount(uint64_t n) {
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string limit(const char* name, uint64_t value) {
    return std::string("the device's ") + name + " (" + std::to_string(value) + ")";
}

// One direction of a stage against one limit. A limit of components (perLocation 4)
// gives a quarter as many locations and also bounds the components used, built-ins
// included; a limit of locations (perLocation 1) bounds the locations only.
std::string checkDirection(const char* direction, const std::vector<Variable>& variables,
                           const BuiltIns& builtIns, const char* limitName, uint32_t limitValue,
                           uint32_t perLocation) {
    const uint32_t locations = limitValue / perLocation;
    uint64_t used = builtIns.components;
    for (const Variable& v : variables) {
        if (v.location >= locations) {
            std::string text = std::string(direction) + " at location " +
                               std::to_string(v.location) + " is beyond ";
            if (perLocation > 1) text += "the " + std::to_string(locations) + " locations of ";
            return text + limit(limitName, limitValue);
        }
        used = add(used, v.components);
    }
    if (perLocation > 1 && used > limitValue) {
        return std::string(direction) + "s use " + std::to_string(used) + " components (" +
               std::to_string(builtIns.components) + " of them built-in), more than " +
               limit(limitName, limitValue);
    }
    return {};
}

std::string checkDistances(const char* direction, const BuiltIns& b, const DeviceLimits& limits) {
    const std::string prefix = std::string(direction) + " ";
    if (b.clipDistances > limits.maxClipDistances) {
        return prefix + "gl_ClipDistance has " + elementCount(b.clipDistances) + ", more than " +
               limit("maxClipDistances", limits.maxClipDistances);
    }
    if (b.cullDistances > limits.maxCullDistances) {
        return prefix + "gl_CullDistance has " + elementCount(b.cullDistances) + ", more than " +
               limit("maxCullDistances", limits.maxCullDistances);
    }
    const uint64_t both = b.clipDistances + b.cullDistances;
    if (both > limits.maxCombinedClipAndCullDistances) {
        return prefix + "gl_ClipDistance and gl_CullDistance have " + elementCount(both) +
               " together, more than " +
               limit("maxCombinedClipAndCullDistances", limits.maxCombinedClipAndCullDistances);
    }
    return {};
}

std::string check(const std::vector<uint32_t>& words, const ModuleInfo& info,
                  const DeviceLimits& limits) {
    const Declarations module(words);
    const bool vertex = info.stage == Stage::Vertex;
    // The direction that carries values between the stages holds the distances and
    // has a component limit; the other (vertex inputs, the colour output) has neither.
    const BuiltIns passed = builtInsOf(module, vertex ? kStorageOutput : kStorageInput);
    const char* direction = vertex ? "output" : "input";
    if (!passed.unknown.empty()) {
        return std::string(direction) + " " + passed.unknown +
               " is an array whose length is not a constant";
    }
    if (auto problem = checkDistances(direction, passed, limits); !problem.empty()) return problem;

    const BuiltIns none;
    std::string problem;
    if (vertex) {
        problem = checkDirection("input", info.inputs, none, "maxVertexInputAttributes",
                                 limits.maxVertexInputAttributes, 1);
        if (problem.empty()) {
            problem = checkDirection("output", info.outputs, passed, "maxVertexOutputComponents",
                                     limits.maxVertexOutputComponents, 4);
        }
    } else {
        problem = checkDirection("input", info.inputs, passed, "maxFragmentInputComponents",
                                 limits.maxFragmentInputComponents, 4);
        if (problem.empty()) {
            problem = checkDirection("output", info.outputs, none, "maxFragmentOutputAttachments",
                                     limits.maxFragmentOutputAttachments, 1);
        }
    }
    if (!problem.empty()) return problem;

    if (info.dataBlockSize > limits.maxUniformBufferRange) {
        return "the data block's " + std::to_string(info.dataBlockSize) + " bytes are more than " +
               limit("maxUniformBufferRange", limits.maxUniformBufferRange);
    }
    return {};
}

}  // namespace

LoadedModule checkLimits(const char* path, const std::vector<uint32_t>& words,
                         const ModuleInfo& info, const DeviceLimits& limits) {
    if (std::string problem = check(words, info, limits); !problem.empty())
        return failed(Failure::Interface, prefixed(path, problem));
    return {};
}

}  // namespace spirv::detail
