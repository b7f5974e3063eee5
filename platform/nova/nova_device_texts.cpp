// The context's two texts, which the window's title shows: the device's name and its
// driver, short and without repeating each other.
#include <cctype>
#include <string>
#include <string_view>

#include "nova_device.h"

namespace platform::nova {

namespace {

// The text without a last part in brackets ("llvmpipe (LLVM 15.0.6, 256 bits)" is
// "llvmpipe"), unless nothing else is left.
std::string withoutBrackets(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty() || text.back() != ')') return std::string(text);
    const size_t open = text.rfind(" (");
    if (open == std::string_view::npos || open == 0) return std::string(text);
    return std::string(text.substr(0, open));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whether a word of `name` (of three letters or more) is already in `text`, in any
// case: "llvmpipe" in "llvmpipe (LLVM ...)", "radv" in "AMD Radeon (RADV NAVI21)".
bool repeats(std::string_view name, std::string_view text) {
    const std::string haystack = lower(text);
    const std::string words = lower(name);
    size_t start = 0;
    while (start < words.size()) {
        size_t end = words.find(' ', start);
        if (end == std::string::npos) end = words.size();
        if (end - start >= 3 &&
            haystack.find(words.substr(start, end - start)) != std::string::npos)
            return true;
        start = end + 1;
    }
    return false;
}

// True when a version's number ends before text[at]: the word so far is digits and
// dots, and what follows is the packager's part ("25.0.7" of "25.0.7-2+deb13u1").
bool versionEndsAt(const std::string& text, size_t at) {
    if (at == 0 || !std::isdigit(static_cast<unsigned char>(text[at - 1]))) return false;
    if (text[at] != '-' && text[at] != '+' && text[at] != '~') return false;
    size_t start = at;
    while (start > 0 && text[start - 1] != ' ') --start;
    for (size_t i = start; i < at; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])) && text[i] != '.') return false;
    }
    return true;
}

// At most `limit` characters, cut where a reader expects a text to end: after the
// last whole word, or the last version's number, that fits ("Mesa 25.0.7" of
// "Mesa 25.0.7-2+deb13u1"). Only a first word longer than the room is cut inside.
std::string shortened(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t cut = 0;
    for (size_t at = 1; at <= limit; ++at) {
        const bool wordEnds = text[at] == ' ' && text[at - 1] != ' ';
        if (wordEnds || versionEndsAt(text, at)) cut = at;
    }
    text.resize(cut ? cut : limit);
    return text;
}

}  // namespace

DeviceTexts deviceTexts(std::string_view deviceName, std::string_view driverName,
                        std::string_view driverInfo, uint32_t driverVersion) {
    std::string driver;
    if (!driverName.empty() && !repeats(driverName, deviceName) && !repeats(driverName, driverInfo))
        driver = driverName;
    const std::string info = withoutBrackets(driverInfo);
    if (!info.empty()) driver += (driver.empty() ? "" : " ") + info;
    if (driver.empty()) {
        driver = "driver " + std::to_string(VK_API_VERSION_MAJOR(driverVersion)) + "." +
                 std::to_string(VK_API_VERSION_MINOR(driverVersion)) + "." +
                 std::to_string(VK_API_VERSION_PATCH(driverVersion));
    }
    driver = shortened(driver, kDriverTextRoom);
    std::string device = shortened(withoutBrackets(deviceName), kTitleTextRoom - driver.size());
    return {device, driver};
}

}  // namespace platform::nova
