// The platform's own settings: every VORTHANE_* variable, read from the environment
// on first use, each by the one rule of its kind:
//   a whole number   digits only, within the setting's range;
//   a flag           "1" on, "0" off;
//   a path           any text;
//   a choice         one of the setting's words;
//   the fault list   comma-separated Op:N or Op:N:keep, Op an operation of the
//                    platform (operations.h), N from 1.
// Unset or empty is the default. A malformed value, or one entry of the fault list, is
// named on stderr in one line with the form it should have, and ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The Nth call of `op` (counting from 1) fails; `keep` asks an operation that makes an
// object to report the failure and still hand the object back.
struct FaultRule {
    std::string op;
    unsigned long call = 0;
    bool keep = false;
    bool operator==(const FaultRule&) const = default;
};

// How a window's frames reach its screen, one name for each way (VORTHANE_PRESENT
// asks; each window takes one when it opens, presenter.h):
enum class FrameWay {
    Auto,           // asked only: a swapchain on Wayland and for a GPU, else Shared
    Shared,         // X11 shared memory the server reads itself, where it serves, else
                    // Readback ("host" and "shared" ask for it)
    Readback,       // copied out of the device, through SDL's surface or converted puts
    Swapchain,      // the window's swapchain, frames drawn straight into its images where
                    // they can be, else copied in
    SwapchainCopy,  // the window's swapchain, every frame copied in
};
inline bool throughSwapchain(FrameWay way) {
    return way == FrameWay::Swapchain || way == FrameWay::SwapchainCopy;
}

// VORTHANE_CLEAR: how a frame that begins with a clear clears: by the render pass's
// load operation, or by a command in the pass after loading what the images held.
enum class ClearWay { Load, Command };

struct Settings {
    std::optional<uint32_t> refresh;  // VORTHANE_REFRESH: Hz, 0 to 10000; 0 = do not wait
    std::optional<uint32_t> gpu;      // VORTHANE_GPU: the index of the device to use
    uint64_t frames = 0;  // VORTHANE_FRAMES: copies after which a window closes; 0 = never
    // VORTHANE_PRESENT: auto, host or shared, readback, or swapchain.
    FrameWay present = FrameWay::Auto;
    std::string presentAsked;  // VORTHANE_PRESENT as given, for the lines that name it
    bool stats = false;             // VORTHANE_STATS: statistics on stderr at exit
    bool validation = false;        // VORTHANE_VALIDATION: the Vulkan validation layer
    std::string trace;              // VORTHANE_TRACE: the trace file; empty = no trace
    std::vector<FaultRule> faults;  // VORTHANE_FAULTS
    // The way taken where the processor's way is asked for (or Auto takes it): Shared,
    // or Readback with VORTHANE_READBACK=1 or VORTHANE_PRESENT=readback; and where a
    // swapchain is: Swapchain, or SwapchainCopy with VORTHANE_SWAPCHAIN_COPY=1.
    FrameWay byProcessor = FrameWay::Shared;
    FrameWay bySwapchain = FrameWay::Swapchain;
    std::optional<uint32_t> threads;  // VORTHANE_THREADS: rasteriser threads of a processor device
    std::optional<uint32_t> depthBits;  // VORTHANE_DEPTH: 16 or 32, the depth image's bits
    std::optional<ClearWay> clear;      // VORTHANE_CLEAR: load or command
    std::optional<uint32_t>
        sharedImages;  // VORTHANE_SHARED_IMAGES: 1 or 2 colour images in shared memory
    std::optional<uint32_t> innerWidth;   // VORTHANE_INNER_WIDTH: a window's first inner width
    std::optional<uint32_t> innerHeight;  // VORTHANE_INNER_HEIGHT: ... and height
};

// The settings, read once, on the first call.
const Settings& settings();

// For tests that change the environment: read it again. Not safe while another
// thread reads the settings.
void reloadSettings();

// The fault list's rule, as VORTHANE_FAULTS is read (configureHooks uses it too).
std::vector<FaultRule> parseFaults(std::string_view text);

}  // namespace platform
