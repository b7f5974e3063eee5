// spirv::checkModule on arbitrary bytes. Besides crashes and sanitizer reports, a run
// stops on a broken promise of shader_module.h: a module is either accepted whole
// (its words handed back unchanged) or refused with no words and a printable log
// whose every line names the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "shader_module.h"

namespace {

void require(bool promise) {
    if (!promise) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint32_t> words(size / 4);
    if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
    const spirv::LoadedModule module = spirv::checkModule("fuzz.spv", words);

    if (module.failure == spirv::Failure::None) {
        require(module.words == words);
    } else {
        require(module.words.empty());
    }
    require(!module.log.empty());
    std::string_view rest = module.log;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // Success summaries indent their items under the first line.
        require(line.rfind("fuzz.spv: ", 0) == 0 ||
                (module.failure == spirv::Failure::None && line.rfind("  ", 0) == 0));
        for (char c : line) require(c >= 0x20 && c < 0x7F);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return 0;
}
