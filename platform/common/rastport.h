// Rast ports inside the platform. A rast port of a plain bitmap is written in host
// memory by graphics itself; a window's rast port carries a sink that the window
// system installs, and every copy into it goes through that sink. graphics clamps
// the rectangle to the sink's extent and to the source before calling it, so a sink
// never sees a rectangle outside what it offered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "bitmap.h"
#include "graphics.h"

namespace platform {
class FramePresenter;
}

// The display behind a window's view port: its clock, which WaitBOVP waits on, and the
// presenter whose copy asked for goes out before each wait. The clock ticks at the
// refresh rate on absolute deadlines, in the phase of the first frame shown in the
// window (or of the first wait, when none was shown before it).
struct ViewPortDisplay {
    platform::FramePresenter* presenter = nullptr;
    bool started = false;
    int64_t deadline = 0;  // CLOCK_MONOTONIC nanoseconds of the last tick waited for
};

struct RastPortSink {
    void* owner;
    // The size, in pixels, that a copy may cover now. False when the destination has
    // nothing to draw into (the owner says why); the copy then writes nothing.
    bool (*extent)(void* owner, int* width, int* height);
    // Writes `height` rows of `width` pixels (B, G, R, X bytes, rows `bytesPerRow`
    // apart from `pixels` on) at (x, y). The rectangle is never empty and lies inside
    // the last extent. False when nothing could be written (the owner says why).
    bool (*write)(void* owner, const uint8_t* pixels, size_t bytesPerRow, int x, int y, int width,
                  int height);
    // Called at the end of every copy into the rast port that reached the sink,
    // whether it wrote pixels or not, unless `write` failed.
    void (*copied)(void* owner);

    // A window that shows its frames through a Vulkan swapchain of its own has these;
    // in a window shown by the processor they are null, and only `write` reaches it.
    // Makes a Vulkan surface on the window for `instance` (a VkInstance) into `surface`
    // (a VkSurfaceKHR). False when it cannot (the owner says why).
    bool (*makeSurface)(void* owner, void* instance, uint64_t* surface);
    // The size in pixels the window shows now; false when it shows nothing (minimised,
    // zero-sized, its display gone), and the frame is skipped.
    bool (*drawableSize)(void* owner, int* width, int* height);

    // Closes the window, as its user would (the close message).
    void (*close)(void* owner) = nullptr;
    // graphics' count of the copies in a row that did not reach the window, and whether
    // it has given the window up: one that showed none of kUnshownLimit frames in a row
    // shows nothing (said once); the frames drawn for it fail from then on (nova's
    // submission says so to the program) and the next copy closes it.
    uint32_t unshown = 0;
    bool blind = false;
    bool closeAsked = false;  // the close of a window given up on was asked

    // The display of the window's view port, whose clock starts at the first frame
    // shown here; null for none.
    ViewPortDisplay* display = nullptr;
};

// About two seconds of frames at 60 Hz.
constexpr uint32_t kUnshownLimit = 120;

namespace platform {

// A copy of a rectangle from (sx, sy) of a source to (dx, dy) of a destination.
struct CopySpan {
    int sx, sy, dx, dy, w, h;
    bool empty() const { return w <= 0 || h <= 0; }
};

// The copy clamped to both the source and the destination, never stretched: whatever
// lies left of or above either origin is cut off from both sides alike, and the size
// is what fits in both. Every copy into a window (by the processor or on the GPU)
// goes through this one clamp.
inline CopySpan clampCopy(CopySpan c, int srcW, int srcH, int dstW, int dstH) {
    const int cutX = std::max({0, -c.sx, -c.dx});
    const int cutY = std::max({0, -c.sy, -c.dy});
    c.sx += cutX;
    c.dx += cutX;
    c.w -= cutX;
    c.sy += cutY;
    c.dy += cutY;
    c.h -= cutY;
    c.w = std::min({c.w, srcW - c.sx, dstW - c.dx});
    c.h = std::min({c.h, srcH - c.sy, dstH - c.dy});
    return c;
}

}  // namespace platform
