// Every failure the platform says on stderr, named once: one table of ids, the part
// of the platform that says it, and its text (a printf format). report<Id>(...)
// prints "vorthane: <part>: <text>\n" on stderr as one write, and, when the trace is
// on, writes "Report <Id>" to it, so tests assert the id rather than the wording.
// The arguments are checked against the text's conversions at compile time.
//
// A few lines are not failures (the statistics, the validation layer's messages and
// count); they are here too, so that no message of the platform types its prefix.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// One row a line, laid out as a table: not for the formatter.
// clang-format off
#define PLATFORM_REPORTS(REPORT)                                                              \
    /* settings and hooks */                                                                 \
    REPORT(SETTINGS_MALFORMED, "settings", "%s=%s is not %s; ignored")                       \
    REPORT(SETTINGS_FAULT_FORM, "settings",                                                  \
           "VORTHANE_FAULTS: \"%.*s\" is not Op:N or Op:N:keep with N from 1; ignored")      \
    REPORT(SETTINGS_FAULT_NO_OPERATION, "settings",                                          \
           "VORTHANE_FAULTS: \"%.*s\": %.*s is not an operation of the platform; ignored")   \
    REPORT(HOOKS_TRACE_UNWRITABLE, "hooks", "cannot write the trace %s: %s")                 \
    REPORT(HOOKS_TRACE_WRITE_FAILED, "hooks", "the trace %s ends here: %s")                  \
    REPORT(HOOKS_NO_MEMORY, "hooks", "%s: out of memory; the call fails (said once)")       \
    REPORT(HOOKS_FAULT_IGNORED, "hooks",                                                     \
           "VORTHANE_FAULTS: %s cannot fail; the fault asked of it is only recorded")        \
    /* the program's files, read from the folder it was started in */                      \
    REPORT(RUN_FILE_MISSING, "files",                                                        \
           "%s is not in %s, the folder the demo was started in; start it with the "          \
           "vorthane launcher, which runs it in the folder of its files")                    \
    /* exec */                                                                               \
    REPORT(EXEC_TABLE_TOO_LONG, "exec", "a table of %zu libraries; %zu are served")          \
    REPORT(EXEC_TOO_MANY_PUMPS, "exec", "more than %d event pumps")                          \
    REPORT(EXEC_QUIT_HELD, "exec",                                                           \
           "the run did not end within %d s of the quit request, held in %s (the platform "   \
           "operation entered last); ended at once with exit code %d")                        \
    /* intuition */                                                                          \
    REPORT(INTUITION_NO_DISPLAY, "intuition",                                                \
           "no display: neither DISPLAY nor WAYLAND_DISPLAY is set; run it on a desktop, under "  \
           "Xvfb (xvfb-run), or with SDL_VIDEODRIVER=offscreen")                               \
    REPORT(INTUITION_DISPLAY_UNREACHABLE, "intuition",                                        \
           "no display: %s%s cannot be reached; is its server running?")                       \
    REPORT(INTUITION_DISPLAY_REFUSED, "intuition",                                           \
           "no display: the X server of %s refused us: it lets in only the clients that "     \
           "give its key; name its authority file in XAUTHORITY, or add its key to yours "    \
           "with xauth merge")                                                               \
    REPORT(INTUITION_DISPLAY_LOST, "intuition",                                               \
           "the display %s went away; its windows are closed")                                 \
    REPORT(INTUITION_NO_VIDEO, "intuition", "cannot start the video: %s")                    \
    REPORT(INTUITION_HEADLESS_DRIVER, "intuition", "no display: SDL found only \"%s\"")      \
    REPORT(INTUITION_NOT_TAGS, "intuition", "only tag lists describe a window")              \
    REPORT(INTUITION_WINDOW_SIZE, "intuition", "no window of %lux%lu (each side 1 to 16384)") \
    REPORT(INTUITION_NO_SIGNAL, "intuition", "no free signal for the window")                \
    REPORT(INTUITION_NO_WINDOW, "intuition", "cannot open a window: %s")                     \
    REPORT(INTUITION_HOST_ON_WAYLAND, "intuition",                                           \
           "cannot open a window: a Wayland window shows frames only through a swapchain, "   \
           "and VORTHANE_PRESENT=%s asks for the processor's copy")                           \
    REPORT(INTUITION_SHARED_REFUSED, "intuition",                                            \
           "%s; the window's frames go through SDL's window surface")                          \
    REPORT(INTUITION_WAYLAND_NO_SEAT, "intuition",                                           \
           "no display: the Wayland display %s has no seat (no keyboard or pointer)%s")       \
    REPORT(INTUITION_COMPOSE_NOT_FILE, "intuition",                                          \
           "XCOMPOSEFILE=%s is %s, not a compose file; unset, so the locale's table is read") \
    REPORT(INTUITION_WAYLAND_SILENT, "intuition",                                            \
           "the Wayland display %s did not answer within %d ms%s")                           \
    REPORT(INTUITION_X_REQUEST_REFUSED, "intuition",                                         \
           "the X server refused %s: %s; the run goes on (said once for each request and "    \
           "error)")                                                                         \
    REPORT(INTUITION_X_SILENT, "intuition", "the X display %s did not answer within %d ms")  \
    /* graphics */                                                                           \
    REPORT(GRAPHICS_BITMAP_SIZE, "graphics", "no bitmap of %ux%u (each side 1 to %u)")       \
    REPORT(GRAPHICS_NO_MEMORY, "graphics", "out of memory for a %ux%u bitmap")               \
    REPORT(GRAPHICS_MINTERM, "graphics",                                                     \
           "only the plain copy (minterm 0xC0) is served; minterm 0x%02X copies nothing")    \
    REPORT(GRAPHICS_NO_SURFACE, "graphics", "no window surface: %s")                         \
    REPORT(GRAPHICS_LOCK, "graphics", "cannot lock the window: %s")                          \
    REPORT(GRAPHICS_NOT_PUT, "graphics", "the window's surface cannot be shown: %s")          \
    REPORT(GRAPHICS_WINDOW_BLIND, "graphics",                                                \
           "the window has shown none of its last %u frames; it is given up and closed")     \
    REPORT(GRAPHICS_NO_GPU_SURFACE, "graphics", "no Vulkan surface on the window: %s")        \
    REPORT(GRAPHICS_COPY_REFUSED, "graphics",                                                \
           "a copy into a rast port cannot be made (%s); that frame is not shown (said once)") \
    REPORT(GRAPHICS_NOT_RENDERED, "graphics",                                                \
           "the window shows frames through its swapchain; a bitmap no GPU rendered is not "  \
           "copied into it")                                                                 \
    /* datatypes: every picture refused names the file first */                              \
    REPORT(DATATYPES_NO_NAME, "datatypes", "%s: no file name given")                         \
    REPORT(DATATYPES_TAGS, "datatypes", "%s: %s")                                            \
    REPORT(DATATYPES_FILE, "datatypes", "%s: %s")                                            \
    REPORT(DATATYPES_NOT_PICTURE, "datatypes", "%s: not a picture (neither JPEG nor PNG)")   \
    REPORT(DATATYPES_SIZE, "datatypes", "%s: %s")                                            \
    REPORT(DATATYPES_DECODE, "datatypes", "%s: %s")                                          \
    REPORT(DATATYPES_NO_MEMORY, "datatypes", "%s: %s")                                       \
    REPORT(DATATYPES_READ_REFUSED, "datatypes",                                              \
           "%s: its pixels are not read (%s)%s")                   \
    REPORT(DATATYPES_NOT_OBJECT, "datatypes", "DisposeDTObject: not a picture object")       \
    /* nova: the library */                                                                  \
    REPORT(NOVA_LOADER_TOO_OLD, "nova", "the Vulkan loader is older than version 1.1")       \
    REPORT(NOVA_NO_INSTANCE, "nova", "cannot create a Vulkan instance: %s (%d)")             \
    REPORT(NOVA_MANIFEST_REFUSED, "nova",                                                    \
           "%s names %s, which is not a Vulkan driver manifest (%s); the loader is not "      \
           "given it")                                                                       \
    REPORT(NOVA_MANIFEST_MISSING, "nova",                                                    \
           "%s: %s names %s, which does not exist; the loader looks for drivers nowhere "     \
           "else")                                                                           \
    REPORT(NOVA_MANIFEST_BROKEN, "nova",                                                     \
           "cannot create a Vulkan instance: the driver manifest %s is not one (%s)")       \
    REPORT(NOVA_DRIVER_UNLOADABLE, "nova",                                                   \
           "cannot create a Vulkan instance: the driver %s cannot be loaded: %s%s")          \
    REPORT(NOVA_NO_VALIDATION_LAYER, "nova",                                                 \
           "the validation layer %s is not installed; going on without it")                  \
    REPORT(NOVA_NO_MESSENGER, "nova", "the validation messenger cannot be made")             \
    REPORT(NOVA_NOT_OPEN, "nova", "the library is not open")                                 \
    /* nova: the device */                                                                   \
    REPORT(NOVA_NO_DRIVER, "nova",                                                           \
           "%s: no Vulkan driver is installed; on Debian the package mesa-vulkan-drivers "    \
           "has one that runs on the processor")                                             \
    REPORT(NOVA_DEVICES_UNLISTED, "nova", "the Vulkan devices cannot be listed")             \
    REPORT(NOVA_GPU_NAMES_NO_DEVICE, "nova", "VORTHANE_GPU=%u names no device; there %s %u: %s") \
    REPORT(NOVA_GPU_UNSUITABLE, "nova", "VORTHANE_GPU=%u names a device that cannot be used: %s") \
    REPORT(NOVA_NO_SUITABLE_DEVICE, "nova", "no Vulkan device can be used: %s")              \
    REPORT(NOVA_NO_LOGICAL_DEVICE, "nova", "cannot create the Vulkan device (%d)")           \
    REPORT(NOVA_NO_DEPTH_FORMAT, "nova", "the device has no depth format")                   \
    REPORT(NOVA_NO_CONTEXT, "nova", "cannot make a GPU context: %s (%u)")                   \
    /* nova: frames */                                                                       \
    REPORT(NOVA_RENDERING_UNFINISHED, "nova", "the rendering of a bitmap did not finish: %s") \
    REPORT(NOVA_SUBMISSION_FAILED, "nova",                                                   \
           "a submission failed (%s); it is made again before the next commands")           \
    REPORT(NOVA_RECORDING_FAILED, "nova", "a frame's commands cannot be ended (%s); the frame is dropped") \
    REPORT(NOVA_TEXTURE_WRITES_DROPPED, "nova",                                              \
           "the dropped commands wrote the pixels of %u texture%s; they show what they held "  \
           "before (a texture made in them: transparent black) until written again")         \
    REPORT(NOVA_DEVICE_LOST, "nova", "the device was lost (%s); the context draws no more")  \
    REPORT(NOVA_NO_SHARED_MEMORY, "nova",                                                    \
           "no shared memory for the window's frames (%s); they are read back from the "      \
           "device")                                                                         \
    REPORT(NOVA_NO_DEPTH_CLIP_CONTROL, "nova",                                               \
           "the device lacks VK_EXT_depth_clip_control: vertex modules are rewritten to map " \
           "depth from -w..w to 0..w (the same picture, depth rounded once more)")           \
    REPORT(NOVA_PIPELINE_REFUSED, "nova", "the driver cannot build the shader pipeline: %s") \
    /* nova: a call whose answer the program does not examine failed (once per operation) */ \
    REPORT(NOVA_CALL_REFUSED, "nova", "%s: %s (%u); its later failures go to the trace only") \
    /* nova: presenting into a window through its swapchain */                              \
    REPORT(NOVA_CANNOT_PRESENT, "nova", "the device cannot show frames in the window: %s")   \
    REPORT(NOVA_WINDOW_TAKEN, "nova", "another GPU context already presents into the window") \
    REPORT(NOVA_NO_SWAPCHAIN, "nova", "cannot make the window's swapchain: %s")              \
    REPORT(NOVA_PRESENT_FAILED, "nova", "a frame could not be shown: %s")                    \
    REPORT(NOVA_SWAPCHAIN_OUT_OF_DATE, "nova",                                               \
           "the window's swapchain went out of date at its own size (%s); it is made anew, "  \
           "and a frame may be lost (said once)")                                            \
    REPORT(NOVA_COPY_NOT_RECORDED, "nova",                                                   \
           "a frame's copy into the window's swapchain cannot be recorded (%s); it goes the " \
           "processor's way (said once)")                                                    \
    /* nova: not failures */                                                                 \
    REPORT(NOVA_STATISTICS, "nova",                                                          \
           "%" PRIu64 " submissions, %" PRIu64 " frames copied out, %" PRIu64 " draws, %" PRIu64  \
           " pipelines built")         \
    REPORT(NOVA_PATH_HOST, "nova", "frames reached the window by the host path")             \
    REPORT(NOVA_PATH_SWAPCHAIN, "nova",                                                      \
           "frames reached the window by the swapchain path: %" PRIu64 " presented (%" PRIu64 \
           " drawn straight into its images), %" PRIu64 " swapchains made")                                                               \
    /* the frame path: what the platform chose, and how the frames went */                 \
    REPORT(NOVA_FRAME_PATH, "nova",                                                          \
           "colour target: %s; rasteriser threads: %s; drivers: %s; depth: %s; clears: %s")              \
    REPORT(INTUITION_FRAME_STATISTICS, "intuition",                                          \
           "%" PRIu64 " frames shown in %.3f s, %.1f frames per second; frame interval: min "  \
           "%.2f ms, p50 %.2f ms, p99 %.2f ms, max %.2f ms; drawn at scale %s; present "     \
           "path: %s")                                                                       \
    REPORT(VALIDATION_MESSAGE, "validation", "%s")                                           \
    REPORT(VALIDATION_COUNT, "validation", "%u messages")
// clang-format on

namespace platform {

enum class Report : uint16_t {
#define PLATFORM_REPORT_ID(id, part, text) id,
    PLATFORM_REPORTS(PLATFORM_REPORT_ID)
#undef PLATFORM_REPORT_ID
};

struct ReportEntry {
    const char* id;    // the name, as the trace writes it
    const char* part;  // the part of the platform that says it
    const char* text;  // printf format, without the prefix and the newline
};

inline constexpr ReportEntry reportTable[] = {
#define PLATFORM_REPORT_ENTRY(id, part, text) {#id, part, text},
    PLATFORM_REPORTS(PLATFORM_REPORT_ENTRY)
#undef PLATFORM_REPORT_ENTRY
};
inline constexpr size_t reportCount = sizeof reportTable / sizeof reportTable[0];

constexpr const ReportEntry& reportEntry(Report id) { return reportTable[static_cast<size_t>(id)]; }

// The lines of the table that say no failure.
inline constexpr Report notFailures[] = {
    Report::NOVA_NO_DEPTH_CLIP_CONTROL,
    Report::NOVA_STATISTICS,
    Report::NOVA_PATH_HOST,
    Report::NOVA_PATH_SWAPCHAIN,
    Report::NOVA_FRAME_PATH,
    Report::INTUITION_FRAME_STATISTICS,
    Report::VALIDATION_MESSAGE,
    Report::VALIDATION_COUNT,
};

namespace reports {

// What a printf conversion takes, as far as the check below tells them apart:
// integers by size (signedness is printf's business), text, pointers, floating.
enum class Kind { Int32, Int64, Text, Pointer, Floating, Other };

template <class T>
constexpr Kind kindOf() {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>)
        return Kind::Text;
    else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>)
        return sizeof(U) <= 4 ? Kind::Int32 : Kind::Int64;
    else if constexpr (std::is_floating_point_v<U>)
        return Kind::Floating;
    else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>)
        return Kind::Pointer;
    else
        return Kind::Other;
}

// True when `kinds` match the conversions of `format` one for one, in order ('*'
// widths and precisions take an int of their own).
constexpr bool accepts(const char* format, const Kind* kinds, size_t count) {
    size_t next = 0;
    auto take = [&](Kind want) {
        if (next == count) return false;
        const Kind got = kinds[next++];
        return got == want || (want == Kind::Pointer && got == Kind::Text);
    };
    for (const char* c = format; *c; ++c) {
        if (*c != '%') continue;
        ++c;
        if (*c == '%') continue;
        while (*c == '-' || *c == '+' || *c == ' ' || *c == '#' || *c == '0') ++c;
        if (*c == '*') {
            if (!take(Kind::Int32)) return false;
            ++c;
        }
        while (*c >= '0' && *c <= '9') ++c;
        if (*c == '.') {
            ++c;
            if (*c == '*') {
                if (!take(Kind::Int32)) return false;
                ++c;
            }
            while (*c >= '0' && *c <= '9') ++c;
        }
        bool wide = false;
        if (*c == 'h') {
            ++c;
            if (*c == 'h') ++c;
        } else if (*c == 'l' || *c == 'z' || *c == 'j' || *c == 't') {
            wide = true;
            ++c;
            if (*c == 'l') ++c;
        }
        switch (*c) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'c':
                if (!take(wide ? Kind::Int64 : Kind::Int32)) return false;
                break;
            case 's':
                if (wide || !take(Kind::Text)) return false;
                break;
            case 'p':
                if (!take(Kind::Pointer)) return false;
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (!take(Kind::Floating)) return false;
                break;
            default: return false;
        }
    }
    return next == count;
}

template <class... Args>
constexpr bool accepts(const char* format) {
    constexpr Kind kinds[] = {kindOf<Args>()..., Kind::Other};
    return accepts(format, kinds, sizeof...(Args));
}

// The printing itself; use report<Id>(...), which checks the arguments first.
void emit(Report id, ...);
// True the first time it is asked for `id` in the process, false ever after.
bool firstTime(Report id);
// `text` with each control byte (below 0x20, and 0x7f) written as \xNN. A value a line
// names (a setting's, a file's name) is shown as it is but for those, so that a line
// never moves the terminal's cursor, changes its colours or ends early.
std::string escapeControlBytes(std::string_view text);

}  // namespace reports

// Reports held back: work done ahead of time on a thread of its own says nothing
// while it runs; what it would have said is said later, on the program's thread, at
// the call where that work would have been done. While a thread holds reports, every
// report it makes goes into the HeldReports given instead of onto stderr and the trace.
struct HeldReports {
    struct Line {
        std::string text;  // the whole line as stderr gets it
        const char* id;    // the name, as the trace writes it
    };
    std::vector<Line> lines;
};
// Holds this thread's reports in `into` from now on; null says them again.
void holdReports(HeldReports* into);
// Says the lines held, in their order, as report<Id> would have; `held` is left empty.
void sayHeld(HeldReports& held);
// How many failures this thread has said so far (held ones once they are said; the
// lines that are not failures left out): a call that fails can tell whether anything
// below it gave the reason.
uint64_t failuresSaid();

template <Report id, class... Args>
void report(Args... args) {
    static_assert(reports::accepts<Args...>(reportEntry(id).text),
                  "the arguments do not match the report's text");
    reports::emit(id, args...);
}

// The line of `id` said at most once in the process, for a failure that may recur at
// every frame: the first call says it, later ones say nothing.
template <Report id, class... Args>
void reportOnce(Args... args) {
    static_assert(reports::accepts<Args...>(reportEntry(id).text),
                  "the arguments do not match the report's text");
    if (reports::firstTime(id)) reports::emit(id, args...);
}

}  // namespace platform
