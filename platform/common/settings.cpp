/*
 * Turns the process environment into one Settings object, built on first use and shared by every
 * caller through settings(). Small readers fetch a variable, check it against the form of its kind
 * and report a malformed value, after which the default stands. fromEnvironment runs them all and
 * then settles the frame ways, which depend on several variables at once. parseFaults works apart
 * from the shared object, so it can be called on any text.
 */
#include "settings.h"

#include <cstdlib>
#include <mutex>

#include "operations.h"
#include "report.h"

namespace platform {
namespace {

// The pointer leads into the environment itself, which a later setenv may change, so callers copy
// what they keep. An empty value comes back as null, which makes it count as unset for every
// reader.
const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Digits only (no sign, no spaces), at most `max`.
std::optional<uint64_t> parseNumber(std::string_view text, uint64_t max) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so the value can neither pass max nor wrap. With max 256,
        // "256" reaches value 25 and digit 6: (256 - 6) / 10 is 25, accepted; for "257" it is 24,
        // refused. max must be at least 9, or max - digit could wrap.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

void malformed(const char* name, const char* text, const char* form) {
    report<Report::SETTINGS_MALFORMED>(name, text, form);
}

std::optional<uint64_t> wholeNumber(const char* name, uint64_t max, const char* form) {
    const char* text = variable(name);
    if (!text) return std::nullopt;
    const std::optional<uint64_t> value = parseNumber(text, max);
    if (!value) malformed(name, text, form);
    return value;
}

// A setting that is one of two whole numbers, written as they are.
std::optional<uint32_t> eitherOf(const char* name, uint32_t first, uint32_t second) {
    const char* text = variable(name);
    if (!text) return std::nullopt;
    for (const uint32_t value : {first, second}) {
        // Compared as text, so "016" does not match 16, though wholeNumber would take leading
        // zeros.
        if (std::to_string(value) == text) return value;
    }
    const std::string form = std::to_string(first) + " or " + std::to_string(second);
    malformed(name, text, form.c_str());
    return std::nullopt;
}

// A malformed value is reported and counts as off.
bool flag(const char* name) {
    const char* text = variable(name);
    if (!text) return false;
    const std::string_view value(text);
    if (value == "1") return true;
    if (value != "0") malformed(name, text, "0 or 1");
    return false;
}

// SwapchainCopy is never returned here; fromEnvironment puts it in where it applies.
FrameWay presentWay(const char* name) {
    const char* text = variable(name);
    if (!text) return FrameWay::Auto;
    const std::string_view value(text);
    // `host` names the processor's way, and `shared` its preferred form (frames in
    // shared memory where they can be); `readback` its other form.
    if (value == "host" || value == "shared") return FrameWay::Shared;
    if (value == "readback") return FrameWay::Readback;
    if (value == "swapchain") return FrameWay::Swapchain;
    if (value != "auto") malformed(name, text, "auto, shared, readback, host or swapchain");
    return FrameWay::Auto;
}

std::optional<ClearWay> clearWay(const char* name) {
    const char* text = variable(name);
    if (!text) return std::nullopt;
    const std::string_view value(text);
    if (value == "load") return ClearWay::Load;
    if (value == "command") return ClearWay::Command;
    malformed(name, text, "load or command");
    return std::nullopt;
}

Settings fromEnvironment() {
    Settings s;
    // Tests whether a number was given, not its value: 0 is stored and stays distinct from unset.
    if (auto hz = wholeNumber("VORTHANE_REFRESH", 10000, "a whole number of Hz from 0 to 10000"))
        s.refresh = static_cast<uint32_t>(*hz);
    if (auto index = wholeNumber("VORTHANE_GPU", UINT32_MAX, "a whole number (a device index)"))
        s.gpu = static_cast<uint32_t>(*index);
    s.frames =
        wholeNumber("VORTHANE_FRAMES", UINT64_MAX, "a whole number (a frame count)").value_or(0);
    s.present = presentWay("VORTHANE_PRESENT");
    // Keeps the raw text even when it was malformed and present fell back to Auto.
    if (const char* asked = variable("VORTHANE_PRESENT")) s.presentAsked = asked;
    s.stats = flag("VORTHANE_STATS");
    s.validation = flag("VORTHANE_VALIDATION");
    if (const char* path = variable("VORTHANE_TRACE")) s.trace = path;
    if (const char* faults = variable("VORTHANE_FAULTS")) s.faults = parseFaults(faults);
    // Frames go through shared memory wherever it serves; VORTHANE_READBACK=1 reads
    // them back all the same, and VORTHANE_SWAPCHAIN_COPY=1 copies every frame into a
    // swapchain's image.
    if (flag("VORTHANE_READBACK") || s.present == FrameWay::Readback)
        s.byProcessor = FrameWay::Readback;
    if (flag("VORTHANE_SWAPCHAIN_COPY")) s.bySwapchain = FrameWay::SwapchainCopy;
    // Must follow the two flags above, which settle byProcessor and bySwapchain. With
    // VORTHANE_PRESENT=shared and VORTHANE_READBACK=1, present goes from Shared to Readback. Auto
    // passes through both lines unchanged.
    if (s.present == FrameWay::Shared) s.present = s.byProcessor;
    if (s.present == FrameWay::Swapchain) s.present = s.bySwapchain;
    if (auto n = wholeNumber("VORTHANE_THREADS", 256, "a whole number of threads from 0 to 256"))
        s.threads = static_cast<uint32_t>(*n);
    s.depthBits = eitherOf("VORTHANE_DEPTH", 16, 32);
    s.clear = clearWay("VORTHANE_CLEAR");
    s.sharedImages = eitherOf("VORTHANE_SHARED_IMAGES", 1, 2);
    if (auto w = wholeNumber("VORTHANE_INNER_WIDTH", 16384, "a whole number of pixels up to 16384"))
        s.innerWidth = static_cast<uint32_t>(*w);
    if (auto h =
            wholeNumber("VORTHANE_INNER_HEIGHT", 16384, "a whole number of pixels up to 16384"))
        s.innerHeight = static_cast<uint32_t>(*h);
    return s;
}

// Never destroyed, like the hooks' state: exit handlers still read the settings.
Settings* current = nullptr;
std::once_flag made;

// True when this call read the environment for the first time.
bool makeOnce() {
    bool first = false;
    std::call_once(made, [&] {
        // If reading throws, the once_flag stays unset and the next call tries again.
        // fromEnvironment must not call settings(), which would enter the same call_once from
        // inside itself.
        current = new Settings(fromEnvironment());
        first = true;
    });
    return first;
}

}  // namespace

const Settings& settings() {
    makeOnce();
    return *current;
}

void reloadSettings() {
    // When this call made the settings they are already fresh, and a second read would report
    // malformed values twice. Otherwise the object is overwritten in place, so references from
    // settings() stay valid and show the new values.
    if (!makeOnce()) *current = fromEnvironment();
}

std::vector<FaultRule> parseFaults(std::string_view text) {
    std::vector<FaultRule> rules;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // A trailing comma leaves nothing to read and ends the loop, while two commas in a row
        // give an empty item, which is reported.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // An item is a view into the list with no terminator at its comma, so its length goes
        // along with its pointer.
        const int itemLength = static_cast<int>(item.size());

        // Op ":" N [":keep"]
        const size_t colon = item.find(':');
        const std::string_view op = item.substr(0, colon);
        std::string_view number =
            colon == std::string_view::npos ? std::string_view{} : item.substr(colon + 1);
        bool keep = false;
        if (const size_t colon2 = number.find(':'); colon2 != std::string_view::npos) {
            keep = number.substr(colon2 + 1) == "keep";
            if (!keep)
                number = {};
            else
                number = number.substr(0, colon2);
        }
        // A second part other than "keep" has emptied number, so it fails here like a missing
        // count. "Op:2:keep" arrives as "2" with keep set.
        const std::optional<uint64_t> call = parseNumber(number, UINT32_MAX);
        if (op.empty() || !call || *call == 0) {
            report<Report::SETTINGS_FAULT_FORM>(itemLength, item.data());
            continue;
        }
        if (!isOperation(op)) {
            report<Report::SETTINGS_FAULT_NO_OPERATION>(itemLength, item.data(),
                                                        static_cast<int>(op.size()), op.data());
            continue;
        }
        // The name is copied, so the rule outlives the text. Repeated entries are all kept, in
        // list order.
        rules.push_back(FaultRule{std::string(op), static_cast<unsigned long>(*call), keep});
    }
    return rules;
}

}  // namespace platform
