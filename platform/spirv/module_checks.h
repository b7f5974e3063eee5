// The steps of a module's check, one room each, in the order checkModule runs them.
// Each returns a LoadedModule whose failure is None when the step passes, or the
// failure with a log naming the file. Inside spirv only; nova sees shader_module.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shader_module.h"

namespace spirv::detail {

LoadedModule failed(Failure failure, std::string log);

// "path: text", the form of every line of a log.
std::string prefixed(const char* path, std::string_view text);

// The module's strings may hold any bytes: at most `limit` of them, anything
// unprintable shown as '?'.
std::string printable(const char* text, size_t limit = 64);

// module_file.cpp: the whole of a regular file of a whole number of words, at most
// kMaxShaderFileBytes; then the five header words.
LoadedModule readWords(const char* path, std::vector<uint32_t>& words);
LoadedModule checkHeader(const char* path, const std::vector<uint32_t>& words);

// module_validate.cpp: SPIRV-Tools for Vulkan 1.1; the capabilities and extensions
// declared (on words SPIRV-Tools has accepted).
LoadedModule validate(const char* path, const std::vector<uint32_t>& words);
LoadedModule checkCapabilities(const char* path, const std::vector<uint32_t>& words);

// module_reflect.cpp: SPIRV-Cross reflection against the served layout; on success
// the result holds `info` and the words.
LoadedModule reflect(const char* path, std::vector<uint32_t> words);

// module_limits.cpp: the module (valid, reflected into `info`) against the device.
LoadedModule checkLimits(const char* path, const std::vector<uint32_t>& words,
                         const ModuleInfo& info, const DeviceLimits& limits);

}  // namespace spirv::detail
