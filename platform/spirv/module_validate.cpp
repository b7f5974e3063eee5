// SPIRV-Tools validation for the Vulkan 1.1 target, then what a valid module may not
// ask of the device: capabilities beyond those every device has, and extensions.
#include <spirv_cross/spirv.h>
#include <spirv-tools/libspirv.hpp>

#include <cstring>

#include "module_checks.h"

namespace spirv::detail {

LoadedModule validate(const char* path, const std::vector<uint32_t>& words) {
    std::string diagnostics;
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_1);
    tools.SetMessageConsumer([&](spv_message_level_t level, const char*,
                                 const spv_position_t& position, const char* message) {
        if (level > SPV_MSG_WARNING) return;
        const char* kind = level <= SPV_MSG_ERROR ? "error" : "warning";
        // SPIRV-Tools counts the position in instructions, from 1, not in words.
        diagnostics +=
            prefixed(path, std::string(kind) + " at instruction " + std::to_string(position.index) +
                               ": " + (message ? printable(message, 400) : "(no text)"));
        if (diagnostics.back() != '\n') diagnostics += '\n';
    });
    if (!tools.IsValid()) {
        return failed(Failure::NotSpirv, prefixed(path, "SPIR-V validation could not start"));
    }
    if (!tools.Validate(words)) {
        std::string log = prefixed(path, "invalid SPIR-V for Vulkan 1.1\n");
        log += diagnostics.empty() ? prefixed(path, "(the validator gave no reason)") : diagnostics;
        while (!log.empty() && log.back() == '\n') log.pop_back();
        return failed(Failure::NotSpirv, std::move(log));
    }
    return {};
}

// The capabilities a module may declare: those every Vulkan device has without a
// feature switched on. Anything more (64-bit floats, tessellation, ...) would need a
// device feature this interface never enables, and no extension is served. They all
// stand before the memory model instruction, at the start of the module.
LoadedModule checkCapabilities(const char* path, const std::vector<uint32_t>& words) {
    constexpr uint32_t kOpExtension = SpvOpExtension, kOpCapability = SpvOpCapability,
                       kOpMemoryModel = SpvOpMemoryModel;
    constexpr uint32_t kMatrix = SpvCapabilityMatrix, kShader = SpvCapabilityShader,
                       kImageQuery = SpvCapabilityImageQuery,
                       kDerivativeControl = SpvCapabilityDerivativeControl;
    struct Name {
        uint32_t capability;
        const char* name;
    };
    static const Name kNames[] = {{SpvCapabilityGeometry, "Geometry"},
                                  {SpvCapabilityTessellation, "Tessellation"},
                                  {SpvCapabilityFloat16, "Float16"},
                                  {SpvCapabilityFloat64, "Float64"},
                                  {SpvCapabilityInt64, "Int64"},
                                  {SpvCapabilityInt16, "Int16"},
                                  {SpvCapabilityClipDistance, "ClipDistance"},
                                  {SpvCapabilityCullDistance, "CullDistance"},
                                  {SpvCapabilityInt8, "Int8"}};
    for (size_t i = 5; i < words.size();) {
        const uint32_t count = words[i] >> 16;
        const uint32_t opcode = words[i] & 0xFFFF;
        if (count == 0 || i + count > words.size() || opcode == kOpMemoryModel) break;
        if (opcode == kOpCapability && count >= 2) {
            const uint32_t capability = words[i + 1];
            if (capability != kMatrix && capability != kShader && capability != kImageQuery &&
                capability != kDerivativeControl) {
                std::string what = "declares the capability " + std::to_string(capability);
                for (const Name& n : kNames) {
                    if (n.capability == capability) what += std::string(" (") + n.name + ")";
                }
                return failed(Failure::Interface, prefixed(path, what + ", which is not served"));
            }
        } else if (opcode == kOpExtension && count >= 2) {
            // The name is a nul-terminated string in the words that follow.
            std::string name(reinterpret_cast<const char*>(&words[i + 1]), (count - 1) * 4);
            name.resize(std::strlen(name.c_str()));
            return failed(Failure::Interface,
                          prefixed(path, "declares the extension '" + printable(name.c_str()) +
                                             "', which is not served"));
        }
        i += count;
    }
    return {};
}

}  // namespace spirv::detail
