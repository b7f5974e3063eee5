#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bitmap.h"
#include "exec.h"
#include "graphics.h"
#include "hooks.h"
#include "presenter.h"
#include "rastport.h"
#include "settings.h"

namespace {

GraphicsIFace* graphics() {
    static GraphicsIFace* iface = [] {
        Library* base = IExec->OpenLibrary("graphics.library", 54);
        return base ? static_cast<GraphicsIFace*>(IExec->GetInterface(base, "main", 1, nullptr))
                    : nullptr;
    }();
    return iface;
}

uint32_t pixelAt(const BitMap* bitmap, const uint8_t* pixels, int x, int y) {
    uint32_t value;
    std::memcpy(&value, pixels + size_t(y) * bitmap->bytesPerRow + size_t(x) * 4, 4);
    return value;
}

// Every source pixel holds its own coordinates, so a copied pixel tells where it came from.
uint32_t mark(int x, int y) { return 0x01000000u | uint32_t(y) << 8 | uint32_t(x); }

}  // namespace

TEST(Graphics, AllocAttributesAndFree) {
    ASSERT_NE(graphics(), nullptr);
    platform::configureHooks(true, "");
    BitMap* friendMap = graphics()->AllocBitMapTags(3, 2, 0, TAG_DONE);
    BitMap* bitmap = graphics()->AllocBitMapTags(5, 7, 0, BMATags_Friend, friendMap,
                                                 BMATags_Displayable, 1, TAG_DONE);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(graphics()->GetBitMapAttr(bitmap, BMA_ACTUALWIDTH), 5u);
    EXPECT_EQ(graphics()->GetBitMapAttr(bitmap, BMA_HEIGHT), 7u);
    EXPECT_EQ(graphics()->GetBitMapAttr(bitmap, 99), 0u);
    EXPECT_EQ(graphics()->GetBitMapAttr(nullptr, BMA_HEIGHT), 0u);
    EXPECT_EQ(bitmap->bytesPerRow, 20u);
    for (size_t i = 0; i < 5 * 7 * 4; ++i) ASSERT_EQ(bitmap->pixels[i], 0) << i;
    graphics()->FreeBitMap(bitmap);
    graphics()->FreeBitMap(friendMap);
    graphics()->FreeBitMap(nullptr);
    const std::vector<std::string> expected = {
        "AllocBitMapTags 3x2", "AllocBitMapTags 5x7", "GetBitMapAttr",
        "GetBitMapAttr",       "GetBitMapAttr",       "GetBitMapAttr",
        "FreeBitMap 5x7",      "FreeBitMap 3x2",      "FreeBitMap (null)",
    };
    EXPECT_EQ(platform::tracedCalls(), expected);
    platform::configureHooks(false, "");
}

TEST(Graphics, RefusedSizesAndFaults) {
    const uint32_t sizes[][2] = {{0, 1}, {1, 0}, {16385, 1}, {1, 16385}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const auto& size : sizes) {
        EXPECT_EQ(graphics()->AllocBitMapTags(size[0], size[1], 0, TAG_DONE), nullptr)
            << size[0] << "x" << size[1];
    }
    BitMap* edge = graphics()->AllocBitMapTags(16384, 1, 0, TAG_DONE);
    EXPECT_NE(edge, nullptr);
    graphics()->FreeBitMap(edge);
    platform::configureHooks(false, "AllocBitMapTags:1");
    EXPECT_EQ(graphics()->AllocBitMapTags(4, 4, 0, TAG_DONE), nullptr);
    BitMap* next = graphics()->AllocBitMapTags(4, 4, 0, TAG_DONE);
    EXPECT_NE(next, nullptr);
    graphics()->FreeBitMap(next);
    platform::configureHooks(false, "");
}

namespace {

// A destination of 6x5 pixels with guard rows above and below it, so that a write
// outside the bitmap lands where the test sees it.
struct Destination {
    static constexpr int W = 6, H = 5, Guard = 2;
    std::vector<uint8_t> memory = std::vector<uint8_t>(size_t(W) * 4 * (H + 2 * Guard), 0);
    BitMap bitmap{W, H, W * 4, memory.data() + size_t(W) * 4 * Guard, {}};
    RastPort rastPort{&bitmap, nullptr};

    // Taking copies through a sink instead, as a window does: the sink offers W x H
    // and writes what it is given into the same pixels.
    RastPortSink sink{this, &extent, &write, &copied};
    bool offers = true;
    bool writes = true;
    int written = 0;
    int copies = 0;
    bool outside = false;
    void throughSink() { rastPort.sink = &sink; }
    // ... and through the presenter a window that writes its frames has.
    void throughPresenter() {
        throughSink();
        bitmap.presenter = std::make_shared<platform::ReadbackFrames>(&sink);
    }

    static bool extent(void* self, int* width, int* height) {
        *width = W;
        *height = H;
        return static_cast<Destination*>(self)->offers;
    }
    static bool write(void* self, const uint8_t* pixels, size_t bytesPerRow, int x, int y,
                      int width, int height) {
        auto* d = static_cast<Destination*>(self);
        if (!d->writes) return false;
        ++d->written;
        if (width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > W || y + height > H) {
            d->outside = true;
            return true;
        }
        for (int row = 0; row < height; ++row) {
            std::memcpy(d->bitmap.pixels + size_t(y + row) * d->bitmap.bytesPerRow + size_t(x) * 4,
                        pixels + size_t(row) * bytesPerRow, size_t(width) * 4);
        }
        return true;
    }
    static void copied(void* self) { ++static_cast<Destination*>(self)->copies; }
    bool guardsClean() const {
        const size_t guard = size_t(W) * 4 * Guard;
        for (size_t i = 0; i < guard; ++i) {
            if (memory[i] || memory[memory.size() - 1 - i]) return false;
        }
        return true;
    }
};

struct BltCase {
    const char* what;
    int16_t sx, sy, dx, dy, w, h;
    // The rectangle expected to be written, and where in the source it starts.
    int x0, y0, cw, ch, fromX, fromY;
};

}  // namespace

TEST(Graphics, CopyIsClampedToSourceAndDestination) {
    BitMap* source = graphics()->AllocBitMapTags(4, 4, 0, TAG_DONE);
    ASSERT_NE(source, nullptr);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const uint32_t value = mark(x, y);
            std::memcpy(source->pixels + size_t(y) * source->bytesPerRow + size_t(x) * 4, &value,
                        4);
        }
    }
    const BltCase cases[] = {
        {"whole source", 0, 0, 0, 0, 4, 4, 0, 0, 4, 4, 0, 0},
        {"oversized", 0, 0, 0, 0, 100, 100, 0, 0, 4, 4, 0, 0},
        {"past the right and bottom edges", 0, 0, 4, 3, 4, 4, 4, 3, 2, 2, 0, 0},
        {"negative destination", 0, 0, -2, -1, 4, 4, 0, 0, 2, 3, 2, 1},
        {"negative source", -1, -1, 0, 0, 3, 3, 1, 1, 2, 2, 0, 0},
        {"source offset", 2, 1, 1, 1, 4, 4, 1, 1, 2, 3, 2, 1},
        {"zero width", 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0},
        {"negative height", 0, 0, 0, 0, 3, -2, 0, 0, 0, 0, 0, 0},
        {"right of the destination", 0, 0, 6, 0, 4, 4, 0, 0, 0, 0, 0, 0},
        {"below the source", 0, 4, 0, 0, 4, 4, 0, 0, 0, 0, 0, 0},
        {"far negative", 0, 0, -32768, -32768, 32767, 32767, 0, 0, 0, 0, 0, 0},
    };
    for (const int way : {0, 1, 2}) {
        const bool sink = way > 0;
        for (const BltCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (way == 1   ? " through a sink"
                                                : way == 2 ? " through a window's presenter"
                                                           : ""));
            Destination d;
            if (way == 1) d.throughSink();
            if (way == 2) d.throughPresenter();
            graphics()->BltBitMapRastPort(source, c.sx, c.sy, &d.rastPort, c.dx, c.dy, c.w, c.h,
                                          0xC0);
            EXPECT_TRUE(d.guardsClean());
            EXPECT_FALSE(d.outside);
            // A sink hears of every copy, and is asked to write only what is not empty.
            EXPECT_EQ(d.copies, sink ? 1 : 0);
            EXPECT_EQ(d.written, sink && c.cw > 0 ? 1 : 0);
            for (int y = 0; y < Destination::H; ++y) {
                for (int x = 0; x < Destination::W; ++x) {
                    const bool inside =
                        x >= c.x0 && x < c.x0 + c.cw && y >= c.y0 && y < c.y0 + c.ch;
                    const uint32_t expected =
                        inside ? mark(x - c.x0 + c.fromX, y - c.y0 + c.fromY) : 0;
                    ASSERT_EQ(pixelAt(&d.bitmap, d.bitmap.pixels, x, y), expected) << x << "," << y;
                }
            }
        }
    }
    // Any other minterm copies nothing, and a sink hears nothing of it.
    Destination d;
    graphics()->BltBitMapRastPort(source, 0, 0, &d.rastPort, 0, 0, 4, 4, 0x30);
    EXPECT_EQ(pixelAt(&d.bitmap, d.bitmap.pixels, 0, 0), 0u);
    d.throughSink();
    graphics()->BltBitMapRastPort(source, 0, 0, &d.rastPort, 0, 0, 4, 4, 0x30);
    EXPECT_EQ(d.copies + d.written, 0);
    graphics()->FreeBitMap(source);
}

TEST(Graphics, SinkThatCannotTakeTheCopy) {
    BitMap* source = graphics()->AllocBitMapTags(4, 4, 0, TAG_DONE);
    ASSERT_NE(source, nullptr);
    std::memset(source->pixels, 0x11, size_t(4) * 4 * 4);
    // Nothing to draw into: no write, but the copy still counts.
    Destination none;
    none.throughSink();
    none.offers = false;
    graphics()->BltBitMapRastPort(source, 0, 0, &none.rastPort, 0, 0, 4, 4, 0xC0);
    EXPECT_EQ(none.written, 0);
    EXPECT_EQ(none.copies, 1);
    EXPECT_EQ(pixelAt(&none.bitmap, none.bitmap.pixels, 0, 0), 0u);
    // A write that fails ends the copy there.
    Destination failing;
    failing.throughSink();
    failing.writes = false;
    graphics()->BltBitMapRastPort(source, 0, 0, &failing.rastPort, 0, 0, 4, 4, 0xC0);
    EXPECT_EQ(failing.copies, 0);
    graphics()->FreeBitMap(source);
}

// A window none of whose copies reach it is given up after kUnshownLimit of them in a
// row (said once, its presenter then shows nothing) and closed at the copy after;
// one copy that reaches it starts the count again.
TEST(Graphics, AWindowThatShowsNothingIsGivenUpThenClosed) {
    BitMap* source = graphics()->AllocBitMapTags(4, 4, 0, TAG_DONE);
    ASSERT_NE(source, nullptr);
    Destination window;
    window.throughPresenter();
    int closes = 0;
    window.sink.owner = &closes;
    window.sink.extent = [](void*, int* width, int* height) {
        *width = *height = 4;
        return true;
    };
    window.sink.write = [](void*, const uint8_t*, size_t, int, int, int, int) { return false; };
    window.sink.close = [](void* owner) { ++*static_cast<int*>(owner); };
    const auto copy = [&] {
        graphics()->BltBitMapRastPort(source, 0, 0, &window.rastPort, 0, 0, 4, 4, 0xC0);
    };
    platform::configureHooks(true, "");
    for (uint32_t i = 1; i < kUnshownLimit; ++i) copy();
    EXPECT_FALSE(window.sink.blind);
    // One that reaches the window starts the count again.
    window.sink.write = [](void*, const uint8_t*, size_t, int, int, int, int) { return true; };
    window.sink.copied = [](void*) {};
    copy();
    window.sink.write = [](void*, const uint8_t*, size_t, int, int, int, int) { return false; };
    for (uint32_t i = 1; i < kUnshownLimit; ++i) copy();
    EXPECT_FALSE(window.sink.blind);
    EXPECT_FALSE(window.bitmap.presenter->showsNothing());
    copy();
    EXPECT_TRUE(window.sink.blind);
    EXPECT_TRUE(window.bitmap.presenter->showsNothing());
    EXPECT_EQ(closes, 0);
    copy();
    EXPECT_EQ(closes, 1);
    // Closed once, however many copies come while the close goes through.
    copy();
    copy();
    EXPECT_EQ(closes, 1);
    const auto calls = platform::tracedCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Report GRAPHICS_WINDOW_BLIND"), 1);
    platform::configureHooks(false, "");
    graphics()->FreeBitMap(source);
}

namespace {
struct FakeGpu {
    std::vector<uint8_t> current = std::vector<uint8_t>(2 * 2 * 4, 0xAB);
    int syncs = 0;
    int forgets = 0;
    static const uint8_t* sync(void* self, BitMap*) {
        auto* gpu = static_cast<FakeGpu*>(self);
        ++gpu->syncs;
        return gpu->current.data();
    }
    static void forget(void* self, BitMap*) { ++static_cast<FakeGpu*>(self)->forgets; }
};
}  // namespace

TEST(Graphics, SourceOfTheGpuIsSyncedBeforeTheCopyAndForgottenOnFree) {
    FakeGpu gpu;
    BitMap* source = graphics()->AllocBitMapTags(2, 2, 0, TAG_DONE);
    ASSERT_NE(source, nullptr);
    source->gpu = BitMapGpuLink{&gpu, &FakeGpu::sync, &FakeGpu::forget};
    Destination d;
    graphics()->BltBitMapRastPort(source, 0, 0, &d.rastPort, 0, 0, 2, 2, 0xC0);
    EXPECT_EQ(gpu.syncs, 1);
    EXPECT_EQ(pixelAt(&d.bitmap, d.bitmap.pixels, 1, 1), 0xABABABABu);
    EXPECT_EQ(pixelAt(&d.bitmap, d.bitmap.pixels, 2, 0), 0u);
    graphics()->FreeBitMap(source);
    EXPECT_EQ(gpu.forgets, 1);
}

namespace {
// The window system's side of a window's frames in shared memory, keeping what it was
// asked to put (the first byte of the frame's image, the span).
struct RecordingReader : platform::FrameReader {
    std::vector<std::vector<int>> puts;
    bool byDescriptor() const override { return true; }
    uint64_t put(const platform::FrameMemory& memory, size_t offset, size_t, uint32_t,
                 const platform::CopySpan& s) override {
        puts.push_back({memory.base[offset], s.sx, s.sy, s.dx, s.dy, s.w, s.h});
        return 0;
    }
    bool readOver(uint64_t, bool) override { return true; }
    void forget(const platform::FrameMemory&) override {}
};
// The device: frame n is drawn once `drawnUpTo` reaches n, or when waited for.
struct DrawingGpu : platform::RingDevice {
    uint64_t drawnUpTo = 0;
    static const uint8_t* sync(void*, BitMap* bitmap) { return bitmap->pixels; }
    static void forget(void*, BitMap*) {}
    Drawn drawn(uint64_t frame, bool wait) override {
        if (wait) drawnUpTo = std::max(drawnUpTo, frame);
        return frame <= drawnUpTo ? Drawn::Yes : Drawn::NotYet;
    }
};
}  // namespace

// A bitmap that is a friend of a window whose frames lie in shared memory takes the
// window's frames; a copy of it into the window is counted when asked for and hands
// the clamped span to the frames, which put the newest frame once it is drawn (at the
// latest before the display wait); a copy of any other bitmap is the processor's.
TEST(Graphics, ACopyIntoAWindowWithSharedFramesHandsThemTheSpan) {
    RecordingReader reader;
    Destination window;
    window.throughSink();
    auto shared = std::make_shared<platform::SharedFrames>(&reader, &window.sink);
    window.bitmap.presenter = shared;
    ViewPortDisplay display{shared.get()};
    ViewPort viewport{1000, &display};
    BitMap* backBuffer =
        graphics()->AllocBitMapTags(3, 2, 0, BMATags_Friend, &window.bitmap, TAG_DONE);
    BitMap* plain = graphics()->AllocBitMapTags(3, 2, 0, TAG_DONE);
    ASSERT_NE(backBuffer, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(backBuffer->presenter, window.bitmap.presenter);
    EXPECT_EQ(plain->presenter, nullptr);
    DrawingGpu gpu;
    backBuffer->gpu = BitMapGpuLink{&gpu, &DrawingGpu::sync, &DrawingGpu::forget};
    platform::SharedFrames& frames = *shared;
    ASSERT_TRUE(frames.make(2, {4096, 16, 64, 3, 2}));
    frames.attach(&gpu);

    // Nothing drawn into the frames yet: the bitmap's own pixels, by the processor.
    graphics()->BltBitMapRastPort(backBuffer, 0, 0, &window.rastPort, 0, 0, 3, 2, 0xC0);
    EXPECT_EQ(window.written, 1);
    EXPECT_EQ(window.copies, 1);

    const int image = frames.take();
    frames.image(image).memory.base[16] = 0x42;
    frames.submitted(image, 1);
    // Being drawn: counted, not put; the display wait puts it first. Clamped to the
    // window and the source.
    graphics()->BltBitMapRastPort(backBuffer, 1, 0, &window.rastPort, 4, 1, 9, 9, 0xC0);
    EXPECT_EQ(window.copies, 2);
    EXPECT_TRUE(reader.puts.empty());
    graphics()->WaitBOVP(&viewport);
    EXPECT_EQ(reader.puts, (std::vector<std::vector<int>>{{0x42, 1, 0, 4, 1, 2, 2}}));
    EXPECT_EQ(window.written, 1);

    // Any other bitmap is copied by the processor, also into that window.
    graphics()->BltBitMapRastPort(plain, 0, 0, &window.rastPort, 0, 0, 3, 2, 0xC0);
    EXPECT_EQ(window.written, 2);
    EXPECT_EQ(reader.puts.size(), 1u);
    graphics()->FreeBitMap(plain);
    graphics()->FreeBitMap(backBuffer);
    for (uint32_t i = 0; i < frames.count(); ++i)
        platform::releaseFrameMemory(frames.takeBack(i).base);
}

// The display clock takes its phase from the first frame shown: the first wait ends a
// whole number of periods after that copy, not a period after the wait began. Run in
// a process of its own, whose clock has not started yet.
namespace {
// Shows a frame, lets 8 ms pass, waits for the display at 60 Hz; exits 0 when the wait
// ended a whole number of periods after the frame.
[[noreturn]] void waitAfterTheFirstFrame() {
    using clock = std::chrono::steady_clock;
    BitMap* source = graphics()->AllocBitMapTags(2, 2, 0, TAG_DONE);
    Destination d;
    d.throughSink();
    ViewPortDisplay display;
    d.sink.display = &display;
    graphics()->BltBitMapRastPort(source, 0, 0, &d.rastPort, 0, 0, 2, 2, 0xC0);
    const auto shown = clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
    ViewPort viewport{60, &display};
    graphics()->WaitBOVP(&viewport);
    const double since = std::chrono::duration<double, std::milli>(clock::now() - shown).count();
    const double period = 1000.0 / 60;
    const double off = std::fmod(since, period);
    graphics()->FreeBitMap(source);
    std::exit(since >= period - 0.5 && (off < 3.0 || off > period - 0.5) ? 0 : 1);
}
}  // namespace

// The display clock takes its phase from the first frame shown: the first wait ends a
// whole number of periods after that copy, not a period after the wait began. Run in
// a process of its own, whose clock has not started yet.
//
// A loaded machine can only wake the wait late, which never turns the fault (the wait
// ending 8 ms off the frame's phase) into a pass: the measure is taken up to three
// times, each in a fresh process, and one on the phase is enough.
TEST(GraphicsDeathTest, TheFirstFrameShownSetsTheDisplayClock) {
    bool onPhase = false;
    for (int attempt = 0; attempt < 3 && !onPhase; ++attempt) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) waitAfterTheFirstFrame();
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        onPhase = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    EXPECT_TRUE(onPhase) << "the first wait did not end on the first frame's phase";
}

// Each window's view port has a clock of its own: a window whose clock started at
// its first frame is not put off its phase by another window's waits.
TEST(Graphics, EachViewPortKeepsItsOwnDisplayClock) {
    ViewPortDisplay first, second;
    ViewPort a{10, &first}, b{10, &second};
    graphics()->WaitBOVP(&a);
    const int64_t phase = first.deadline;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    graphics()->WaitBOVP(&b);
    EXPECT_TRUE(second.started);
    EXPECT_EQ(first.deadline, phase);
    EXPECT_NE((second.deadline - phase) % 100000000, 0);
    graphics()->WaitBOVP(&a);
    EXPECT_GT(first.deadline, phase);
    EXPECT_EQ((first.deadline - phase) % 100000000, 0);
}

TEST(Graphics, WaitKeepsTheDisplayPaceWithoutBursts) {
    ViewPort viewport{100};
    using clock = std::chrono::steady_clock;
    graphics()->WaitBOVP(&viewport);
    auto start = clock::now();
    for (int i = 0; i < 10; ++i) graphics()->WaitBOVP(&viewport);
    const auto paced = std::chrono::duration<double, std::milli>(clock::now() - start).count();
    EXPECT_GT(paced, 85.0);
    EXPECT_LT(paced, 400.0);
    // Far behind the clock: the next waits do not rush through the missed ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    start = clock::now();
    for (int i = 0; i < 4; ++i) graphics()->WaitBOVP(&viewport);
    const auto after = std::chrono::duration<double, std::milli>(clock::now() - start).count();
    EXPECT_GT(after, 25.0);
    EXPECT_LT(after, 300.0);
}

namespace {
// A GPU context's swapchain on the window: it records what it was asked to show.
struct FakeSwapchain : platform::SwapchainDevice {
    bool shows = true;
    int presents = 0;
    platform::CopySpan asked{};
    const void* owner() const override { return this; }
    bool show(BitMap*, const platform::CopySpan& span) override {
        ++presents;
        asked = span;
        return shows;
    }
    static const uint8_t* sync(void*, BitMap* bitmap) { return bitmap->pixels; }
    static void forget(void*, BitMap*) {}
};
}  // namespace

TEST(Graphics, AWindowWithASwapchainTakesOnlyWhatTheGpuPresents) {
    Destination d;
    d.throughSink();
    auto window = std::make_shared<platform::SwapchainFrames>(&d.sink, platform::FrameWay::Swapchain);
    d.bitmap.presenter = window;
    auto device = std::make_unique<FakeSwapchain>();
    FakeSwapchain& gpu = *device;
    window->attach(std::move(device));
    BitMap* source = graphics()->AllocBitMapTags(4, 4, 0, TAG_DONE);
    ASSERT_NE(source, nullptr);
    source->gpu = BitMapGpuLink{&gpu, &FakeSwapchain::sync, &FakeSwapchain::forget};
    // The rectangle goes as asked: the presenter clamps it to the window's swapchain.
    graphics()->BltBitMapRastPort(source, -1, 2, &d.rastPort, 3, -2, 9, 7, 0xC0);
    EXPECT_EQ(gpu.presents, 1);
    EXPECT_EQ((std::vector<int>{gpu.asked.sx, gpu.asked.sy, gpu.asked.dx, gpu.asked.dy, gpu.asked.w,
                                gpu.asked.h}),
              (std::vector<int>{-1, 2, 3, -2, 9, 7}));
    EXPECT_EQ(d.written, 0);
    EXPECT_EQ(d.copies, 1);
    // The swapchain could not show it: the frame goes the processor's way, clamped to
    // the window, and the copy counts (a frame limit still ends the run).
    gpu.shows = false;
    graphics()->BltBitMapRastPort(source, 0, 0, &d.rastPort, 0, 0, 4, 4, 0xC0);
    EXPECT_EQ(gpu.presents, 2);
    EXPECT_EQ(d.written, 1);
    EXPECT_EQ(d.copies, 2);
    // A frame of another context than the one that presents into the window is not
    // handed to that one's swapchain: the processor copies it.
    FakeSwapchain other;
    source->gpu = BitMapGpuLink{&other, &FakeSwapchain::sync, &FakeSwapchain::forget};
    graphics()->BltBitMapRastPort(source, 0, 0, &d.rastPort, 0, 0, 4, 4, 0xC0);
    EXPECT_EQ(gpu.presents, 2);
    EXPECT_EQ(d.written, 2);
    EXPECT_EQ(d.copies, 3);
    // A bitmap no GPU rendered has no way into such a window, and that is said; the
    // copy counts all the same.
    source->gpu = BitMapGpuLink{};
    platform::configureHooks(true, "");
    graphics()->BltBitMapRastPort(source, 0, 0, &d.rastPort, 0, 0, 4, 4, 0xC0);
    const std::vector<std::string> calls = platform::tracedCalls();
    platform::configureHooks(false, "");
    EXPECT_EQ(d.written, 2);
    EXPECT_EQ(d.copies, 4);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Report GRAPHICS_NOT_RENDERED"), calls.end());
    graphics()->FreeBitMap(source);
}
