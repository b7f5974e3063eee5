// The steps of a module's check in the order shader_module.h gives, each in a room
// of its own (module_*.cpp), and the summary a module that passes them all is logged
// with. The first step that fails ends the check.
#include "shader_module.h"

#include "module_checks.h"

namespace spirv {
namespace detail {

// The log is taken by value so a caller can move a long one in. The info and words keep their
// defaults, so in this result just the failure and the log carry meaning.
LoadedModule failed(Failure failure, std::string log) {
    LoadedModule result;
    result.failure = failure;
    result.log = std::move(log);
    return result;
}

// The path must not be null, since a std::string is built from it. checkModule puts a placeholder
// in first, and loadModule turns a null path away.
std::string prefixed(const char* path, std::string_view text) {
    std::string line = path;
    line += ": ";
    line += text;
    return line;
}

std::string printable(const char* text, size_t limit) {
    std::string shown;
    for (const char* c = text; c && *c; ++c) {
        // Tested before the append, so a text of exactly limit bytes comes back whole and a longer
        // one is cut and marked: with a limit of 4, "abcd" stays and "abcde" becomes "abcd...".
        if (shown.size() == limit) return shown + "...";
        const auto byte = static_cast<unsigned char>(*c);
        // Works byte by byte, so a newline shows as one question mark and a two-byte UTF-8 letter
        // as two.
        shown += byte >= 0x20 && byte < 0x7F ? *c : '?';
    }
    return shown;
}

}  // namespace detail

namespace {

using detail::prefixed;

std::string floats(uint32_t n) { return std::to_string(n) + (n == 1 ? " float" : " floats"); }

std::string summary(const char* path, const ModuleInfo& info) {
    std::string log = prefixed(path, info.stage == Stage::Vertex ? "vertex" : "fragment");
    log += " shader, entry point main\n";
    for (const Variable& v : info.inputs)
        log += "  input " + std::to_string(v.location) + ": " + floats(v.components) + "\n";
    for (const Variable& v : info.outputs)
        log += "  output " + std::to_string(v.location) + ": " + floats(v.components) + "\n";
    if (info.dataBlockSize > 0)
        log += "  data block: binding 0, " + std::to_string(info.dataBlockSize) + " bytes\n";
    else
        log += "  data block: none\n";
    log += "  texture units:";
    if (info.textureUnits == 0) log += " none";
    bool first = true;
    // A mask of 5 has bits 0 and 2 set and ends the line with "texture units: 0, 2".
    for (uint32_t u = 0; u < kMaxTextureUnits; ++u) {
        if (!(info.textureUnits & (1u << u))) continue;
        log += first ? " " : ", ";
        log += std::to_string(u);
        first = false;
    }
    return log;
}

}  // namespace

LoadedModule checkModule(const char* path, std::vector<uint32_t> words,
                         const DeviceLimits& limits) {
    using namespace detail;
    if (!path) path = "(unnamed shader)";
    if (LoadedModule bad = checkHeader(path, words); bad.failure != Failure::None) return bad;
    if (LoadedModule bad = validate(path, words); bad.failure != Failure::None) return bad;
    // The words are moved away here, so the later checks must read result.words. The info that
    // checkLimits and the summary need comes from this step too.
    LoadedModule result = reflect(path, std::move(words));
    if (result.failure != Failure::None) return result;
    if (LoadedModule bad = checkCapabilities(path, result.words); bad.failure != Failure::None)
        return bad;
    if (LoadedModule bad = checkLimits(path, result.words, result.info, limits);
        bad.failure != Failure::None)
        return bad;
    // Set last, so the summary describes a module that has passed each step.
    result.log = summary(path, result.info);
    return result;
}

LoadedModule loadModule(const char* path, const DeviceLimits& limits) {
    if (!path || !*path)
        return detail::failed(Failure::FileNotFound, "(no file name): no such file");
    std::vector<uint32_t> words;
    if (LoadedModule bad = detail::readWords(path, words); bad.failure != Failure::None) return bad;
    return checkModule(path, std::move(words), limits);
}

}  // namespace spirv
