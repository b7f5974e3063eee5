// The first two steps: the file, read whole without blocking on what is not a
// regular file; then the five words of the module's header, each as the SPIR-V
// format requires. SPIRV-Tools checks some header words but lets others pass (the
// schema word, which drivers refuse), so all five are checked here, before it.
#include <spirv_cross/spirv.h>

#include <cstring>

#include "file.h"
#include "hex.h"
#include "module_checks.h"

namespace spirv::detail {

using platform::FileFailure;
using platform::FileStep;

LoadedModule readWords(const char* path, std::vector<uint32_t>& words) {
    const platform::FileContents file = platform::readWholeFile(path, kMaxShaderFileBytes);
    auto refused = [path](const std::string& why) {
        return failed(Failure::FileRead, prefixed(path, why));
    };
    switch (file.failure) {
        case FileFailure::None: break;
        case FileFailure::NotFound:
            return failed(Failure::FileNotFound, prefixed(path, "no such file"));
        case FileFailure::Unreadable:
            if (file.step == FileStep::Open)
                return refused(std::string("cannot be opened: ") + std::strerror(file.error));
            if (file.step == FileStep::Examine && file.error)
                return refused(std::string("cannot be examined: ") + std::strerror(file.error));
            if (file.step == FileStep::Examine)
                return refused(std::string("is ") + platform::describeKind(file.kind) +
                               ", not a shader file");
            return refused(std::string("read failed: ") + std::strerror(file.error));
        case FileFailure::Empty: return refused("is empty");
        case FileFailure::TooLarge:
            return refused(std::to_string(file.size) + " bytes, more than the limit of " +
                           std::to_string(kMaxShaderFileBytes) + " bytes");
        case FileFailure::NoMemory:
            return failed(Failure::FileRead, prefixed(path, "no memory to read it"));
    }
    // The file shrank between its size being taken and its read.
    if (file.length < file.size) {
        return refused("ended after " + std::to_string(file.length) + " of " +
                       std::to_string(file.size) + " bytes");
    }
    if (file.length % 4 != 0) {
        return refused(std::to_string(file.length) + " bytes, not a whole number of 32-bit words");
    }
    words.assign(file.length / 4, 0);
    std::memcpy(words.data(), file.bytes.get(), file.length);
    return {};
}

namespace {

constexpr uint32_t kMagic = SpvMagicNumber;
constexpr uint32_t kMagicSwapped = __builtin_bswap32(SpvMagicNumber);
constexpr size_t kHeaderWords = 5;
// Vulkan 1.1 takes SPIR-V 1.0 to 1.3.
constexpr uint32_t kNewestMinor = 3;

}  // namespace

// Past the magic number, a bad header is refused as invalid SPIR-V, the same first
// line SPIRV-Tools' refusals get, followed by the word at fault.
LoadedModule checkHeader(const char* path, const std::vector<uint32_t>& words) {
    if (words.empty()) return failed(Failure::FileRead, prefixed(path, "is empty"));
    if (words.size() * 4 > kMaxShaderFileBytes) {
        return failed(
            Failure::FileRead,
            prefixed(path, std::to_string(words.size() * 4) + " bytes, more than the limit of " +
                               std::to_string(kMaxShaderFileBytes) + " bytes"));
    }
    if (words[0] == kMagicSwapped) {
        return failed(Failure::NotSpirv,
                      prefixed(path, "is a SPIR-V module of the other byte order"));
    }
    if (words[0] != kMagic) {
        return failed(Failure::NotSpirv, prefixed(path, "is not a SPIR-V module (first word " +
                                                            platform::hex(words[0], 8) + ", not " +
                                                            platform::hex(kMagic, 8) + ")"));
    }
    auto bad = [path](const std::string& why) {
        return failed(Failure::NotSpirv,
                      prefixed(path, "invalid SPIR-V for Vulkan 1.1\n") + prefixed(path, why));
    };
    if (words.size() < kHeaderWords) {
        return bad(std::to_string(words.size()) + " words, shorter than the " +
                   std::to_string(kHeaderWords) + "-word header");
    }
    // The version word is 0, major, minor, 0, from the high byte down.
    const uint32_t version = words[1];
    const uint32_t major = (version >> 16) & 0xFF, minor = (version >> 8) & 0xFF;
    if ((version & 0xFF0000FFu) != 0) {
        return bad("header word 1, the version, is " + platform::hex(version, 8) +
                   ", not of the form 0x00MMmm00");
    }
    if (major != 1 || minor > kNewestMinor) {
        return bad("header word 1: version " + std::to_string(major) + "." + std::to_string(minor) +
                   "; Vulkan 1.1 takes SPIR-V 1.0 to 1." + std::to_string(kNewestMinor));
    }
    // Word 2, the generator, may be anything. Every id used is below the bound, which
    // SPIRV-Tools checks once the bound itself is sane.
    if (words[3] == 0) return bad("header word 3, the id bound, is 0");
    if (words[4] != 0) {
        return bad("header word 4, the schema, is " + std::to_string(words[4]) + ", not 0");
    }
    return {};
}

}  // namespace spirv::detail
