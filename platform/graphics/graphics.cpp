// graphics.library: bitmaps in host memory, the copy of a bitmap into a rast port
// (a bitmap's, or a window's through the sink the window system installs), and the
// wait for the display. Nothing here knows how a window shows its pixels.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "bitmap.h"
#include "graphics.h"
#include "graphics_internal.h"
#include "hooks.h"
#include "presenter.h"
#include "rastport.h"
#include "report.h"
#include "settings.h"

using platform::Report;
using platform::report;
using platform::reportOnce;
using platform::settings;

namespace {

// The largest side a bitmap may have.
constexpr uint32_t kMaxSide = 16384;

BitMap* allocBitMap(uint32_t width, uint32_t height, uint32_t /*depth*/, const TagItem* tags) {
    // Every bitmap has the display's layout (B, G, R, X bytes), whatever depth is
    // asked (0 included) and whether it names a friend, so any bitmap can be copied
    // into a window as it is.
    // A friend of a window's bitmap takes the presenter of the window's frames, so
    // that a GPU context can draw it straight into the window's images.
    const platform::Fault fault = platform::enter(
        "AllocBitMapTags", [&] { return std::to_string(width) + "x" + std::to_string(height); });
    if (fault != platform::Fault::None) return nullptr;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
        report<Report::GRAPHICS_BITMAP_SIZE>(width, height, kMaxSide);
        return nullptr;
    }
    auto* bitmap = new (std::nothrow) BitMap{};
    if (!bitmap) return nullptr;
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bytesPerRow = width * 4;
    bitmap->pixels = static_cast<uint8_t*>(std::calloc(size_t{width} * height, 4));
    if (!bitmap->pixels) {
        report<Report::GRAPHICS_NO_MEMORY>(width, height);
        delete bitmap;
        return nullptr;
    }
    if (const auto* friendOf =
            reinterpret_cast<const BitMap*>(tags::value(tags, BMATags_Friend, 0)))
        bitmap->presenter = friendOf->presenter;
    return bitmap;
}

void freeBitMap(BitMap* bitmap) {
    platform::enterRelease("FreeBitMap", [&] {
        return bitmap ? std::to_string(bitmap->width) + "x" + std::to_string(bitmap->height)
                      : std::string("(null)");
    });
    if (!bitmap) return;
    if (bitmap->gpu.forget) bitmap->gpu.forget(bitmap->gpu.owner, bitmap);
    platform::releasePixels(bitmap);
    delete bitmap;
}

uint32_t getBitMapAttr(const BitMap* bitmap, uint32_t attribute) {
    platform::enter("GetBitMapAttr");
    if (!bitmap) return 0;
    switch (attribute) {
        case BMA_ACTUALWIDTH: return bitmap->width;
        case BMA_HEIGHT: return bitmap->height;
        default: return 0;
    }
}

int64_t nowNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A window's display clock takes its phase from the first frame shown in it.
void startClockAtFirstFrame(ViewPortDisplay* display) {
    if (!display || display->started) return;
    display->deadline = nowNanos();
    display->started = true;
}

// A copy that did not reach the window (the window said why).
void unshown(RastPortSink* sink) {
    if (++sink->unshown < kUnshownLimit) return;
    sink->blind = true;
    report<Report::GRAPHICS_WINDOW_BLIND>(kUnshownLimit);
}

void copyBitMap(const BitMap* source, int16_t sourceX, int16_t sourceY, RastPort* destination,
                int16_t destX, int16_t destY, int16_t width, int16_t height, uint8_t minterm) {
    if (!source || !destination) return;
    if (minterm != 0xC0) {
        reportOnce<Report::GRAPHICS_MINTERM>(unsigned{minterm});
        return;
    }
    RastPortSink* sink = destination->sink;
    const platform::CopySpan asked{sourceX, sourceY, destX, destY, width, height};
    auto* from = const_cast<BitMap*>(source);
    if (sink && sink->blind) {
        // A window given up on is closed at the copy after the one that gave it up,
        // once, so that the frame drawn between says to the program it was not shown.
        if (sink->close && !std::exchange(sink->closeAsked, true)) sink->close(sink->owner);
        return;
    }
    if (sink) {
        // A window: its presenter clamps the copy and shows it, the processor's way or
        // the device's; the copy counts for the window's frame clock either way.
        platform::FramePresenter* presenter =
            destination->BitMap ? destination->BitMap->presenter.get() : nullptr;
        if (!(presenter ? presenter->show(from, asked) : platform::copyPixels(sink, from, asked))) {
            unshown(sink);
            return;
        }
        sink->unshown = 0;
        sink->copied(sink->owner);
        startClockAtFirstFrame(sink->display);
        return;
    }
    BitMap* target = destination->BitMap;
    if (!target || !target->pixels) return;
    const platform::CopySpan s = platform::clampCopy(
        asked, static_cast<int>(source->width), static_cast<int>(source->height),
        static_cast<int>(target->width), static_cast<int>(target->height));
    if (s.empty()) return;
    // Waits for any GPU work on the source, so the copy shows the finished frame.
    const uint8_t* pixels = platform::bitmapPixels(from);
    const uint8_t* rows = pixels + size_t(s.sy) * source->bytesPerRow + size_t(s.sx) * 4;
    uint8_t* to = target->pixels + size_t(s.dy) * target->bytesPerRow + size_t(s.dx) * 4;
    for (int row = 0; row < s.h; ++row) {
        std::memcpy(to + size_t(row) * target->bytesPerRow,
                    rows + size_t(row) * source->bytesPerRow, size_t(s.w) * 4);
    }
}

// The program does not look at the copy's answer: a copy that cannot be made is said
// here, once; that frame is not shown (nor counted), the next copy tries again.
void bltBitMapRastPort(const BitMap* source, int16_t sourceX, int16_t sourceY,
                       RastPort* destination, int16_t destX, int16_t destY, int16_t width,
                       int16_t height, uint8_t minterm) {
    const auto refused = [](const char* why) {
        try {
            reportOnce<Report::GRAPHICS_COPY_REFUSED>(why);
        } catch (const std::bad_alloc&) {
            // Not even the line could be made.
        }
    };
    try {
        if (platform::enter("BltBitMapRastPort") != platform::Fault::None) {
            refused("fault injected");
            return;
        }
        copyBitMap(source, sourceX, sourceY, destination, destX, destY, width, height, minterm);
    } catch (const std::bad_alloc&) {
        refused("out of memory");
    }
}

void waitBOVP(ViewPort* viewport) {
    platform::enter("WaitBOVP");
    // VORTHANE_REFRESH overrides the display's rate.
    const std::optional<uint32_t> setting = settings().refresh;
    const uint32_t hz = setting                           ? *setting
                        : viewport && viewport->refreshHz ? viewport->refreshHz
                                                          : 60;
    if (hz == 0) return;
    const int64_t period = 1000000000 / hz;
    // A view port of no window keeps a clock of its own here.
    static ViewPortDisplay noWindow;
    ViewPortDisplay& display = viewport && viewport->display ? *viewport->display : noWindow;
    // The frame asked for is shown before the wait, not after it.
    if (display.presenter) display.presenter->flush(true);
    const int64_t now = nowNanos();
    int64_t deadline = (display.started ? display.deadline : now) + period;
    display.started = true;
    if (deadline <= now) {
        // The ticks since the last wait have passed: the next is the next tick of the
        // same clock, so a slow frame costs one interval and the clock keeps its phase.
        deadline += ((now - deadline) / period + 1) * period;
    }
    display.deadline = deadline;
    const timespec until{static_cast<time_t>(deadline / 1000000000),
                         static_cast<long>(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

GraphicsIFace graphicsInterface = {
    {nullptr, "main", 1},
    platform::noThrow<&allocBitMap>,
    platform::noThrow<&freeBitMap>,
    platform::noThrow<&getBitMapAttr>,
    &bltBitMapRastPort,  // says its own failures
    platform::noThrow<&waitBOVP>,
};

}  // namespace

GraphicsIFace* platform::graphics::interface() { return &graphicsInterface; }
