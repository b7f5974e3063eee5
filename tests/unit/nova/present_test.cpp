// Frames shown through a window's swapchain stay in the device: the bound bitmap's
// pixels come out only when the processor reads them, and then they are exactly the
// last frame submitted (never the commands still being recorded), also when the
// bitmap is unbound or the context ends. The window is an SDL window on an Xvfb of
// this test's own.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include "nova_context.h"
#include "nova_support.h"
#include "presenter.h"
#include "rastport.h"
#include "test_xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with names above.
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace novatest {
namespace {

class SwapchainPresent : public NovaTest {
protected:
    static pid_t xvfb;

    static void SetUpTestSuite() {
        xvfb = testsupport::startOwnXvfb("640x480x24");
        if (xvfb < 0) return;
        setenv("SDL_VIDEODRIVER", "x11", 1);
        if (SDL_Init(SDL_INIT_VIDEO) != 0) ADD_FAILURE() << SDL_GetError();
    }
    static void TearDownTestSuite() {
        SDL_Quit();
        testsupport::stopOwnXvfb(xvfb);
    }

    void SetUp() override {
        ASSERT_GT(xvfb, 0);
        NovaTest::SetUp();
        window = SDL_CreateWindow("present", 0, 0, kWidth, kHeight, SDL_WINDOW_VULKAN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        sink.owner = window;
        sink.makeSurface = [](void* owner, void* instance, uint64_t* surface) {
            VkSurfaceKHR made = VK_NULL_HANDLE;
            if (!SDL_Vulkan_CreateSurface(static_cast<SDL_Window*>(owner),
                                          static_cast<VkInstance>(instance), &made))
                return false;
            std::memcpy(surface, &made, sizeof made);
            return true;
        };
        sink.drawableSize = [](void* owner, int* width, int* height) {
            SDL_Vulkan_GetDrawableSize(static_cast<SDL_Window*>(owner), width, height);
            return *width > 0 && *height > 0;
        };
        presenter = std::make_shared<platform::SwapchainFrames>(&sink, platform::FrameWay::SwapchainCopy);
    }
    void TearDown() override {
        // The swapchain and its surface end before the window.
        if (presenter) presenter->windowGone();
        NovaTest::TearDown();
        if (window) SDL_DestroyWindow(window);
    }

    // One frame: the whole target in one colour (unless `colour` is null: what the
    // last frame left), the left half in another when asked, submitted and shown in
    // the window.
    void frame(Bitmap& bitmap, const Bitmap::Rgb* colour, const Bitmap::Rgb* left = nullptr) {
        if (colour) clear(colour->r / 255.0f, colour->g / 255.0f, colour->b / 255.0f);
        if (left) {
            const float rgb[4] = {left->r / 255.0f, left->g / 255.0f, left->b / 255.0f, 1.0f};
            if (!pipeline) pipeline = link("colour", kColourVert, "colourf", kColourFrag);
            ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);
            Mesh mesh;
            mesh.quad(-1, -1, 0, 1, 0.0f, rgb[0], rgb[1], rgb[2]);
            GpuVertexBuffer* vbo = upload(mesh);
            ASSERT_EQ(draw(vbo, uint32_t(mesh.indices.size())), GPU_OK);
        }
        submit();
        BitMap* bm = bitmap.get();
        const platform::CopySpan span{0, 0, 0, 0, int(bm->width), int(bm->height)};
        ASSERT_NE(presenter->device(), nullptr);
        ASSERT_TRUE(presenter->device()->show(bm, span));
    }
    // The bitmap as the window's back-buffer (a friend of the window's bitmap) becomes
    // the target: the context joins the window's swapchain.
    void bind(Bitmap& bitmap) {
        bitmap.get()->presenter = presenter;
        target(bitmap);
    }
    void frame(Bitmap& bitmap, Bitmap::Rgb colour, const Bitmap::Rgb* left = nullptr) {
        frame(bitmap, &colour, left);
    }
    uint64_t copied() const { return ctx->state->framesCopied; }
    static Bitmap::Rgb pixelOf(const BitMap* bm, uint32_t x, uint32_t y) {
        const uint8_t* p = bm->pixels + (size_t(y) * bm->width + x) * 4;
        return {p[2], p[1], p[0]};
    }

    static constexpr int kWidth = 48;
    static constexpr int kHeight = 32;
    SDL_Window* window = nullptr;
    RastPortSink sink{};
    std::shared_ptr<platform::SwapchainFrames> presenter;
    GpuShaderPipeline* pipeline = nullptr;
};
pid_t SwapchainPresent::xvfb = -1;

const Bitmap::Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// Frames shown in the window are not copied out; a read copies out the last one
// submitted, once, and sees it whole (both halves of a drawn frame), while commands
// recorded since stay out of it.
TEST_F(SwapchainPresent, ReadsCopyOutTheLastFrameOnlyWhenAsked) {
    Bitmap bitmap(kWidth, kHeight);
    bind(bitmap);
    frame(bitmap, kRed);  // before the first present the frame went out with its batch
    const uint64_t start = copied();
    for (const Bitmap::Rgb& c : {kGreen, kBlue, kWhite, kGreen}) frame(bitmap, c);
    EXPECT_EQ(copied(), start);

    frame(bitmap, kBlue, &kRed);
    EXPECT_TRUE(near(bitmap.at(3, 5), kRed));
    EXPECT_TRUE(near(bitmap.at(kWidth - 3, 5), kBlue));
    EXPECT_EQ(copied(), start + 1);
    EXPECT_TRUE(near(bitmap.at(kWidth - 1, kHeight - 1), kBlue));
    EXPECT_EQ(copied(), start + 1);  // read again: nothing new to copy

    // Recorded, not submitted: a read shows the frame before it.
    clear(0, 1, 0);
    EXPECT_TRUE(near(bitmap.at(kWidth - 3, 5), kBlue));
    submit();
    EXPECT_TRUE(near(bitmap.at(kWidth - 3, 5), kGreen));  // submitted, not yet shown
    EXPECT_EQ(copied(), start + 2);
}

// Unbinding the bitmap (for one of a new size) and ending the context carry the last
// frame into the bitmap's own pixels, though it was never read.
TEST_F(SwapchainPresent, UnbindAndContextEndKeepTheLastFrame) {
    Bitmap first(kWidth, kHeight);
    bind(first);
    frame(first, kRed);
    frame(first, kGreen, &kBlue);
    Bitmap second(kWidth / 2, kHeight / 2);
    bind(second);
    EXPECT_TRUE(near(pixelOf(first.get(), 3, 5), kBlue));
    EXPECT_TRUE(near(pixelOf(first.get(), kWidth - 3, 5), kGreen));

    frame(second, kRed);
    frame(second, kWhite, &kGreen);
    ctx->Destroy();
    ctx = nullptr;
    EXPECT_TRUE(near(pixelOf(second.get(), 2, 5), kGreen));
    EXPECT_TRUE(near(pixelOf(second.get(), kWidth / 2 - 2, 5), kWhite));
}

// The copy's wait running out of time: the read shows the bitmap's own pixels, never
// a half-copied frame, and a later read shows the frame.
TEST_F(SwapchainPresent, CopyWaitTimeoutShowsNoUnfinishedFrame) {
    Bitmap bitmap(kWidth, kHeight);
    bind(bitmap);
    frame(bitmap, kRed);
    frame(bitmap, kBlue);
    platform::configureHooks(true, "vkWaitForFences:1");
    EXPECT_TRUE(near(bitmap.at(3, 5), {0, 0, 0}));
    const auto calls = platform::tracedCalls();
    EXPECT_EQ(count(calls, "vkWaitForFences FAILED"), 1u);
    EXPECT_EQ(count(calls, "Report NOVA_RENDERING_UNFINISHED"), 1u);
    EXPECT_TRUE(near(bitmap.at(3, 5), kBlue));
    frame(bitmap, kGreen);
    EXPECT_TRUE(near(bitmap.at(3, 5), kGreen));
}

// A batch that cannot be ended is dropped and the next one puts the target back: to
// the last frame shown, which was never copied out, not to an older one.
TEST_F(SwapchainPresent, DroppedBatchPutsBackTheLastShownFrame) {
    Bitmap bitmap(kWidth, kHeight);
    bind(bitmap);
    frame(bitmap, kRed);
    frame(bitmap, kBlue);
    platform::configureHooks(true, "vkEndCommandBuffer:1");
    clear(1, 1, 1);
    uint32_t err = 99;
    EXPECT_EQ(ctx->Submit(&err), 0u);
    EXPECT_EQ(err, GPU_ERR_NO_MEMORY);
    EXPECT_EQ(count(platform::tracedCalls(), "Report NOVA_RECORDING_FAILED"), 1u);
    platform::configureHooks(false, "");
    // Drawn on top of what the target holds: the right half is the last frame shown.
    frame(bitmap, nullptr, &kGreen);
    EXPECT_TRUE(near(bitmap.at(3, 5), kGreen));
    EXPECT_TRUE(near(bitmap.at(kWidth - 3, 5), kBlue));
}

// What the X server shows in the window, as 0xRRGGBB, row by row.
std::vector<uint32_t> windowPixels(SDL_Window* window, int width, int height) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return {};
    Display* display = XOpenDisplay(nullptr);
    if (!display) return {};
    std::vector<uint32_t> pixels;
    if (XImage* image = XGetImage(display, info.info.x11.window, 0, 0, unsigned(width),
                                  unsigned(height), AllPlanes, ZPixmap)) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels.push_back(uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixels;
}

// A frame shorter or narrower than the window (the window has just grown, the next
// frame is drawn at its new size): the window shows the frame in its corner and black
// beside and below it, also on swapchain images that held a full-size frame before.
TEST_F(SwapchainPresent, AFrameSmallerThanTheWindowLeavesTheRestBlack) {
    constexpr int kTall = 2 * kHeight;
    SDL_SetWindowSize(window, kWidth, kTall);
    int drawnWidth = 0, drawnHeight = 0;
    for (int i = 0; i < 100 && drawnHeight != kTall; ++i) {
        SDL_PumpEvents();
        SDL_Vulkan_GetDrawableSize(window, &drawnWidth, &drawnHeight);
        if (drawnHeight != kTall) SDL_Delay(10);
    }
    ASSERT_EQ(drawnWidth, kWidth);
    ASSERT_EQ(drawnHeight, kTall);
    const struct Case {
        const char* name;
        uint32_t width, height;
    } cases[] = {{"as wide, shorter", kWidth, kHeight}, {"as tall, narrower", kWidth / 2, kTall}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Every image of the swapchain shows white first.
            Bitmap full(kWidth, kTall);
            bind(full);
            for (int i = 0; i < 8; ++i) frame(full, kWhite);
        }
        Bitmap small(c.width, c.height);
        bind(small);
        frame(small, kRed);
        frame(small, kRed);
        // The server has the frame once its corner is red.
        std::vector<uint32_t> shown;
        for (int i = 0; i < 200; ++i) {
            shown = windowPixels(window, kWidth, kTall);
            ASSERT_FALSE(shown.empty()) << "the window's pixels cannot be read";
            if (shown[0] == 0xFF0000) break;
            SDL_Delay(10);
        }
        int wrong = 0;
        std::ostringstream report;
        for (int y = 0; y < kTall; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const bool inside = uint32_t(x) < c.width && uint32_t(y) < c.height;
                const uint32_t want = inside ? 0xFF0000u : 0u;
                const uint32_t got = shown[size_t(y) * kWidth + x];
                if (got != want && wrong++ < 4)
                    report << "\n  (" << x << "," << y << ") " << std::hex << got << ", want "
                           << want << std::dec;
            }
        }
        EXPECT_EQ(wrong, 0) << report.str();
    }
}

// The window's back-buffer (a friend of the window, so it has the window's presenter)
// in the window's size: from the second frame on, each frame that begins by clearing
// is drawn straight into the acquired image, with no copy on the device or out of it,
// and the window shows it. A processor read, or a frame drawn over the last one, has
// the frames go the copying way from then on, so that what it reads or draws over is
// there.
TEST_F(SwapchainPresent, FramesOfTheWindowsSizeAreDrawnStraightIntoItsImages) {
    presenter->windowGone();
    presenter = std::make_shared<platform::SwapchainFrames>(&sink, platform::FrameWay::Swapchain);
    Bitmap bitmap(kWidth, kHeight);
    bind(bitmap);
    const auto straight = [&] { return ctx->state->framesDrawnInWindow; };
    const auto shows = [&](uint32_t left, uint32_t right) {
        std::vector<uint32_t> shown;
        for (int i = 0; i < 200; ++i) {
            shown = windowPixels(window, kWidth, kHeight);
            if (!shown.empty() && shown[5 * kWidth + 3] == left &&
                shown[5 * kWidth + kWidth - 3] == right)
                return true;
            SDL_Delay(10);
        }
        return false;
    };
    frame(bitmap, kWhite);  // the first present makes the swapchain: copied into it
    EXPECT_EQ(straight(), 0u);
    const uint64_t copiedBefore = copied();
    frame(bitmap, kGreen);
    frame(bitmap, kBlue, &kRed);
    EXPECT_EQ(straight(), 2u);
    EXPECT_EQ(copied(), copiedBefore);
    EXPECT_TRUE(shows(0xFF0000, 0x0000FF));

    // Read: the last frame is the window's alone, so the read sees the bitmap's own
    // pixels; the frames after it are read back as ever.
    EXPECT_TRUE(near(bitmap.at(3, 5), Bitmap::Rgb{0, 0, 0}));
    frame(bitmap, kGreen, &kBlue);
    EXPECT_EQ(straight(), 2u);
    EXPECT_TRUE(near(bitmap.at(3, 5), kBlue));
    EXPECT_TRUE(near(bitmap.at(kWidth - 3, 5), kGreen));
    EXPECT_TRUE(shows(0x0000FF, 0x00FF00));

    // A new back-buffer draws straight in again, from its first frame; a frame drawn
    // over the last one (no clear) ends that. It starts from the last frame that went
    // the copying way, here none: the back-buffer's own pixels, which went into the
    // device only then.
    Bitmap next(kWidth, kHeight);
    for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i)
        std::memcpy(next.get()->pixels + i * 4, "\xFF\x00\x00\x00", 4);  // blue
    bind(next);
    const uint64_t before = straight();
    frame(next, kRed);
    frame(next, kRed);
    EXPECT_EQ(straight(), before + 2);
    frame(next, nullptr, &kGreen);
    frame(next, nullptr);
    EXPECT_EQ(straight(), before + 2);
    EXPECT_TRUE(near(next.at(3, 5), kGreen));
    EXPECT_TRUE(near(next.at(kWidth - 3, 5), kBlue));
    EXPECT_TRUE(shows(0x00FF00, 0x0000FF));
}

// A processor read whose copy is still running when the bitmap goes (its wait ran out
// of time), and the target freed for one with nothing to draw into while the context
// goes on submitting: the old target's images and buffer outlive the copy, which the
// validation layer checks.
TEST_F(SwapchainPresent, TargetFreedRightAfterAReadOutlivesItsCopy) {
    {
        Bitmap first(kWidth, kHeight);
        bind(first);
        frame(first, kRed);
        frame(first, kBlue);
        platform::configureHooks(true, "vkWaitForFences:1");
        EXPECT_TRUE(near(first.at(3, 5), {0, 0, 0}));
        platform::configureHooks(false, "");
    }
    Bitmap empty(0, 0);
    ASSERT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap,
                                        empty.get(), TAG_DONE),
              GPU_OK);
    for (int i = 0; i < 4; ++i) submit();
}

}  // namespace
}  // namespace novatest
