// intuition's windows on SDL2: opening and closing them, their titles, limits and
// sizes, the surface they offer graphics through their rast port's sink, and the
// library's start and stop.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bitmap.h"
#include "exec_internal.h"
#include "frame_memory.h"
#include "hooks.h"
#include "intuition.h"
#include "intuition_internal.h"
#include "object.h"
#include "presenter.h"
#include "rastport.h"
#include "report.h"
#include "settings.h"
#include "window_state.h"
#include "x11_present.h"
#include "xlib_watch.h"

namespace platform::intuition {

namespace ex = platform::exec;
using platform::FrameWay;

std::vector<WindowState*>& openWindows() {
    static std::vector<WindowState*> windows;
    return windows;
}

WindowState* byId(Uint32 id) {
    for (WindowState* state : openWindows()) {
        if (state->sdlId == id) return state;
    }
    return nullptr;
}

namespace {
// The size within the window's limits nearest to width x height; true when that is
// another size.
bool keepInLimits(const WindowState* state, int* width, int* height) {
    const int w = std::clamp(*width, state->minWidth, state->maxWidth);
    const int h = std::clamp(*height, state->minHeight, state->maxHeight);
    const bool moved = w != *width || h != *height;
    *width = w;
    *height = h;
    return moved;
}

// The window's size in the screen's own pixels. A window's size and its limits are
// in units of the screen at scale 1 (a window of 400 is 400 units wide whatever the
// screen); on a high-density output (a Wayland output of scale 2) each unit is more
// than one pixel, and the frames are drawn at the pixels.
void pixelSize(const WindowState* state, int* width, int* height) {
    // A swapchain takes the size Vulkan's surface is drawn at; SDL gives both alike.
    if (throughSwapchain(state->way))
        SDL_Vulkan_GetDrawableSize(state->sdl, width, height);
    else
        SDL_GetWindowSizeInPixels(state->sdl, width, height);
}

// The window's inner size in pixels, held to its limits (in units): a window beyond
// them is told at the nearest size within, at the window's scale.
void innerSize(const WindowState* state, int* width, int* height) {
    int units = 0, unitRows = 0;
    SDL_GetWindowSize(state->sdl, &units, &unitRows);
    pixelSize(state, width, height);
    int heldW = units, heldH = unitRows;
    if (!keepInLimits(state, &heldW, &heldH) || units <= 0 || unitRows <= 0) return;
    *width = static_cast<int>(std::lround(double(*width) * heldW / units));
    *height = static_cast<int>(std::lround(double(*height) * heldH / unitRows));
}

// The window's pixels per unit of its size: 1 on X11, the output's scale on a
// high-density Wayland output (fractional where the compositor and SDL offer that).
double windowScale(const WindowState* state) {
    int units = 0, unitRows = 0, width = 0, height = 0;
    SDL_GetWindowSize(state->sdl, &units, &unitRows);
    pixelSize(state, &width, &height);
    return units > 0 && width > 0 ? double(width) / units : 1.0;
}
}  // namespace

bool pixelSizeChanged(const WindowState* state) {
    int width = 0, height = 0;
    innerSize(state, &width, &height);
    return uint32_t(std::max(width, 0)) != state->layout.width ||
           uint32_t(std::max(height, 0)) != state->layout.height;
}

void setInnerSize(WindowState* state) {
    // With no window manager, a client may size the window as it likes (xdotool does);
    // the window is then sized back, and until that has happened, the size told is
    // within the limits already.
    int units = 0, unitRows = 0;
    SDL_GetWindowSize(state->sdl, &units, &unitRows);
    int heldW = units, heldH = unitRows;
    if (keepInLimits(state, &heldW, &heldH) && !displayGone()) {
        // A window manager that keeps the window beyond its limits (a tiling one) is
        // asked once for each size: asked again, it gives the same size back at once.
        if (units == state->askedFromWidth && unitRows == state->askedFromHeight) {
            state->limitsRefused = true;
        } else {
            state->askedFromWidth = units;
            state->askedFromHeight = unitRows;
            SDL_SetWindowSize(state->sdl, heldW, heldH);
        }
    } else {
        state->askedFromWidth = state->askedFromHeight = 0;
        state->limitsRefused = false;
    }
    int width = 0, height = 0;
    innerSize(state, &width, &height);
    state->scale = windowScale(state);
    state->window.Width = static_cast<int16_t>(std::clamp(width, 0, 32767));
    state->window.Height = static_cast<int16_t>(std::clamp(height, 0, 32767));
    state->layout.width = static_cast<uint32_t>(std::max(width, 0));
    state->layout.height = static_cast<uint32_t>(std::max(height, 0));
    state->layout.bytesPerRow = state->layout.width * 4;
}

SDL_Window* sdlWindowOf(const RastPort* rastPort) {
    for (WindowState* state : openWindows()) {
        if (&state->rastPort == rastPort) return state->sdl;
    }
    return nullptr;
}

namespace {

uint32_t displayRefresh(SDL_Window* window) {
    SDL_DisplayMode mode{};
    const int display = SDL_GetWindowDisplayIndex(window);
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0) {
        return static_cast<uint32_t>(mode.refresh_rate);
    }
    return 60;
}

bool isKeep(const char* title) { return title == reinterpret_cast<const char*>(-1); }

// A window as the trace names it: its title in quotes.
std::string windowName(const char* title) {
    return "\"" + std::string(title && !isKeep(title) ? title : "") + "\"";
}

// True when the surface keeps pixels as B, G, R, X bytes, the layout of our bitmaps.
bool sameLayout(const SDL_Surface* surface) {
    const Uint32 format = surface->format->format;
    return format == SDL_PIXELFORMAT_RGB888 || format == SDL_PIXELFORMAT_ARGB8888;
}

// The sink graphics copies through. Its messages name graphics, whose copy the user
// sees fail.
// SDL's surface of the window, made on first use (SDL keeps a frame-sized copy behind
// it, which a window shown through shared memory never needs).
SDL_Surface* surfaceOf(WindowState* state) {
    state->surface = SDL_GetWindowSurface(state->sdl);
    if (!state->surface) {
        // A window without a surface (minimised, say) is asked every frame.
        reportOnce<Report::GRAPHICS_NO_SURFACE>(SDL_GetError());
    }
    return state->surface;
}

// Every write goes to the X server through the window's own way, converted to the
// screen's pixels, never through SDL's surface: a swapchain window's (SDL would make
// it anew for a surface) and one on a screen whose pixels are not our bytes.
bool putsConverted(const WindowState* state) {
    return state->present && (throughSwapchain(state->way) || !hasOurBytes(state->present));
}

bool sinkExtent(void* owner, int* width, int* height) {
    auto* state = static_cast<WindowState*>(owner);
    // A window whose display has gone shows nothing more.
    if (displayGone()) return false;
    if (putsConverted(state) || state->way == FrameWay::Shared) {
        innerSize(state, width, height);
        return true;
    }
    // SDL would make a Vulkan window anew to give it a surface.
    if (throughSwapchain(state->way)) return false;
    if (!surfaceOf(state)) {
        // A minimised window has nothing to draw into; one shown whose surface cannot
        // be had (out of memory, say) fails the copy in the write, which tries again:
        // a frame it never showed is not counted as shown.
        if (SDL_GetWindowFlags(state->sdl) & SDL_WINDOW_MINIMIZED) return false;
        innerSize(state, width, height);
        return true;
    }
    *width = state->surface->w;
    *height = state->surface->h;
    return true;
}

// The window's frames at its close, for VORTHANE_STATS: the intervals between the
// ends of consecutive copies into it.
void printFrameStatistics(const WindowState* state) {
    const FrameIntervals& intervals = state->intervals;
    if (intervals.frames() == 0) return;
    // A swapchain window's frames reach it without a write of ours, unless its
    // swapchain could not show them.
    std::string path;
    const auto took = [&](bool way, const char* name) {
        if (!way) return;
        if (!path.empty()) path += " and ";
        path += name;
    };
    took(throughSwapchain(state->way), "the window's swapchain");
    took(sharedPuts(state->present), "X11 shared memory");
    took(state->convertedPuts, "X11 puts in the screen's pixels");
    took(state->surfaceWrites || path.empty(), "SDL's window surface");
    // The scales the frames were drawn at, in the order they came (a window moved to
    // an output of another density has two): "2", "1.5", "1 and 2".
    std::string scales;
    for (const double scale : state->drawnScales) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", scale);
        std::string shown = text;
        shown.erase(shown.find_last_not_of('0') + 1);
        if (shown.back() == '.') shown.pop_back();
        if (!scales.empty()) scales += " and ";
        scales += shown;
    }
    // The shortest interval shows a judder (two frames within one tick) that the
    // percentiles of a long run hide.
    report<Report::INTUITION_FRAME_STATISTICS>(
        intervals.frames(), intervals.seconds(), intervals.rate(), intervals.minMs(),
        intervals.percentileMs(0.5), intervals.percentileMs(0.99), intervals.maxMs(),
        scales.c_str(), path.c_str());
}

bool sinkWrite(void* owner, const uint8_t* pixels, size_t bytesPerRow, int x, int y, int width,
               int height) {
    auto* state = static_cast<WindowState*>(owner);
    // Nothing is written to a display that has gone (nor one whose connection broke
    // unseen, which Xlib and SDL would write into and fault).
    if (displayGone()) return false;
    if (putsConverted(state)) {
        if (!putPixels(state->present, pixels, bytesPerRow, x, y, width, height)) return false;
        ++state->convertedPuts;
        return true;
    }
    // SDL would make a Vulkan window anew to give it a surface.
    if (throughSwapchain(state->way)) return false;
    SDL_Surface* surface = state->surface ? state->surface : surfaceOf(state);
    if (!surface) return false;
    // The extent was the window's size; the surface has it too, but a resize may
    // have come between.
    width = std::min(width, surface->w - x);
    height = std::min(height, surface->h - y);
    if (width <= 0 || height <= 0) return true;
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) {
        report<Report::GRAPHICS_LOCK>(SDL_GetError());
        return false;
    }
    uint8_t* to = static_cast<uint8_t*>(surface->pixels) + size_t(y) * surface->pitch;
    if (sameLayout(surface)) {
        to += size_t(x) * 4;
        for (int row = 0; row < height; ++row) {
            std::memcpy(to + size_t(row) * surface->pitch, pixels + size_t(row) * bytesPerRow,
                        size_t(width) * 4);
        }
    } else {
        // A display of another depth: SDL converts the rectangle.
        to += size_t(x) * surface->format->BytesPerPixel;
        SDL_ConvertPixels(width, height, SDL_PIXELFORMAT_RGB888, pixels,
                          static_cast<int>(bytesPerRow), surface->format->format, to,
                          surface->pitch);
    }
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    const SDL_Rect rect{x, y, width, height};
    // The pixels reach the window only here (the X server's image of them may not be
    // had, out of memory, say): a frame not put is not counted as shown.
    if (SDL_UpdateWindowSurfaceRects(state->sdl, &rect, 1) != 0) {
        reportOnce<Report::GRAPHICS_NOT_PUT>(SDL_GetError());
        return false;
    }
    ++state->surfaceWrites;
    return true;
}

// With VORTHANE_FRAMES=N set, the Nth copy makes the window post a close message, as
// if the user had asked.
void sinkCopied(void* owner) {
    auto* state = static_cast<WindowState*>(owner);
    state->surface = nullptr;
    // The frame memory in use has a descriptor each, as many as the ring has images;
    // a window that grows past a million and a half pixels takes one image fewer. A swapchain's
    // images are the driver's, which makes and lets go of their memory as the window
    // system gives its buffers back: only the other paths are counted.
    state->descriptors =
        throughSwapchain(state->way) ? -1 : platform::hooks::descriptorsOpen();
    if (state->descriptors >= 0)
        state->descriptors -= static_cast<int>(platform::frameMemoryFilesInUse());
    if (++state->copies == 1)
        platform::hooks::recordDescriptors(state->descriptors, "after the first frame");
    if (settings().stats) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        state->intervals.add(int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
        std::vector<double>& scales = state->drawnScales;
        if (std::find(scales.begin(), scales.end(), state->scale) == scales.end())
            scales.push_back(state->scale);
    }
    if (state->framesLeft == 0) return;
    if (--state->framesLeft == 0 && !post(state, IDCMP_CLOSEWINDOW, 0, 0)) {
        state->closePending = true;
    }
}

void sinkClose(void* owner) {
    auto* state = static_cast<WindowState*>(owner);
    if (!post(state, IDCMP_CLOSEWINDOW, 0, 0)) state->closePending = true;
}

// The swapchain's side of the sink: a Vulkan surface on the window, and its size.
bool sinkMakeSurface(void* owner, void* instance, uint64_t* surface) {
    auto* state = static_cast<WindowState*>(owner);
    if (displayLost()) return false;
    VkSurfaceKHR made{};
    if (!SDL_Vulkan_CreateSurface(state->sdl, static_cast<VkInstance>(instance), &made)) {
        report<Report::GRAPHICS_NO_GPU_SURFACE>(SDL_GetError());
        return false;
    }
    static_assert(sizeof made == sizeof *surface);
    std::memcpy(surface, &made, sizeof made);
    return true;
}

bool sinkDrawableSize(void* owner, int* width, int* height) {
    auto* state = static_cast<WindowState*>(owner);
    if (displayLost() || (SDL_GetWindowFlags(state->sdl) & SDL_WINDOW_MINIMIZED)) return false;
    pixelSize(state, width, height);
    // A window beyond its limits, on its way back into them, shows nothing meanwhile:
    // a swapchain must have the window's own size, and that size is not to be followed.
    // One its window manager keeps there shows the frame in a corner of the window.
    int units = 0, unitRows = 0;
    SDL_GetWindowSize(state->sdl, &units, &unitRows);
    if (keepInLimits(state, &units, &unitRows) && !state->limitsRefused) return false;
    return *width > 0 && *height > 0;
}

// SDL's video is Wayland's (not X11's).
bool onWayland() {
    const char* driver = SDL_GetCurrentVideoDriver();
    return driver && std::strcmp(driver, "wayland") == 0;
}

// The path the window's frames take. A window of SDL's Vulkan kind and one whose
// surface SDL's framebuffer serves are made differently, and SDL remakes a Vulkan
// window (a new native window) the moment its framebuffer is asked for, so the
// path is chosen here, once. Wayland offers the program's pixels no framebuffer
// here: its windows always take the swapchain.
std::optional<FrameWay> chooseWay() {
    const FrameWay asked = settings().present;
    if (onWayland()) {
        if (asked == FrameWay::Shared || asked == FrameWay::Readback) {
            report<Report::INTUITION_HOST_ON_WAYLAND>(settings().presentAsked.c_str());
            return std::nullopt;
        }
        return settings().bySwapchain;
    }
    if (asked != FrameWay::Auto) return asked;
    return ex::drawsOnGpu() ? settings().bySwapchain : settings().byProcessor;
}

// A window being opened: what is made of it so far, let go of unless the open
// succeeds. Nothing of a display that went meanwhile is spoken to again (Xlib and SDL
// may fault writing into a connection that broke).
class WindowOpening {
public:
    WindowOpening() = default;
    WindowOpening(const WindowOpening&) = delete;
    WindowOpening& operator=(const WindowOpening&) = delete;
    ~WindowOpening() {
        if (!state) return;
        const bool connected = !displayGone();
        if (state->present) closeX11Present(state->present, connected);
        if (state->sdl && connected) SDL_DestroyWindow(state->sdl);
        if (state->signalBit >= 0) ex::freeSignal(state->signalBit);
        delete state;
    }
    // The window is open: nothing is let go of.
    WindowState* keep() { return std::exchange(state, nullptr); }

    WindowState* state = nullptr;
};

// The inner size asked for, or why none can be had (said).
bool askedSize(const TagItem* list, int* width, int* height) {
    const uintptr_t innerW = tags::value(list, WA_InnerWidth, 640);
    const uintptr_t innerH = tags::value(list, WA_InnerHeight, 480);
    if (innerW == 0 || innerH == 0 || innerW > 16384 || innerH > 16384) {
        report<Report::INTUITION_WINDOW_SIZE>(static_cast<unsigned long>(innerW),
                                              static_cast<unsigned long>(innerH));
        return false;
    }
    *width = static_cast<int>(innerW);
    *height = static_cast<int>(innerH);
    // VORTHANE_INNER_WIDTH and _HEIGHT open the window at another size than asked, as
    // if the user had resized it at once (for measurements at a given size).
    if (settings().innerWidth.value_or(0) > 0) *width = static_cast<int>(*settings().innerWidth);
    if (settings().innerHeight.value_or(0) > 0) *height = static_cast<int>(*settings().innerHeight);
    return true;
}

// The size limits asked for, as SDL keeps them (a maximum below the minimum is raised
// to it). A window opened outside them (VORTHANE_INNER_WIDTH) is sized into them later.
void setLimits(WindowState* state, const TagItem* list) {
    const auto side = [&](Tag tag) {
        return static_cast<int>(std::min<uintptr_t>(tags::value(list, tag, 0), 16384));
    };
    const int minW = side(WA_MinWidth), minH = side(WA_MinHeight);
    const int maxW = side(WA_MaxWidth), maxH = side(WA_MaxHeight);
    if (minW > 0 || minH > 0)
        SDL_SetWindowMinimumSize(state->sdl, std::max(minW, 1), std::max(minH, 1));
    if (maxW > 0 || maxH > 0) {
        SDL_SetWindowMaximumSize(state->sdl, maxW > 0 ? std::max(maxW, minW) : 16384,
                                 maxH > 0 ? std::max(maxH, minH) : 16384);
    }
    SDL_GetWindowMinimumSize(state->sdl, &state->minWidth, &state->minHeight);
    SDL_GetWindowMaximumSize(state->sdl, &state->maxWidth, &state->maxHeight);
    state->minWidth = std::max(state->minWidth, 1);
    state->minHeight = std::max(state->minHeight, 1);
    if (state->maxWidth <= 0) state->maxWidth = 16384;
    if (state->maxHeight <= 0) state->maxHeight = 16384;
}

// SDL's window, made for `way`; false when it cannot be (said), or its display went
// meanwhile.
bool makeSdlWindow(WindowState* state, const TagItem* list, const char* title, int width,
                   int height, FrameWay way) {
    // The window's size is asked in units of the screen at scale 1, and its frames are
    // drawn at the screen's own pixels (a Wayland output of scale 2 has twice as many
    // each way); without it the compositor would enlarge a frame of the units' size.
    // On Wayland the window is shown once its limits are set: SDL 3 sizes a window
    // back to the size it was made at when its limits are set, and on a compositor
    // that has given it another size already (a kiosk's whole output) that is a
    // protocol error, which ends the connection.
    Uint32 flags = (onWayland() ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN) | SDL_WINDOW_ALLOW_HIGHDPI;
    if (throughSwapchain(way)) flags |= SDL_WINDOW_VULKAN;
    if (tags::value(list, WA_SizeGadget, 0)) flags |= SDL_WINDOW_RESIZABLE;
    // The window manager draws the frame; a window with no gadget of its own has none.
    const bool decorated = tags::value(list, WA_DragBar, 0) || tags::value(list, WA_DepthGadget, 0) ||
                           tags::value(list, WA_CloseGadget, 0) || tags::value(list, WA_SizeGadget, 0);
    if (!decorated) flags |= SDL_WINDOW_BORDERLESS;
    struct Creation {
        const char* title;
        int width, height;
        Uint32 flags;
        WindowState* state;
        const TagItem* list;
        SDL_Window* window;
    } creation{title ? title : "", width, height, flags, state, list, nullptr};
    // A loss of the display during the creation makes it fail (the loss is told), and
    // so does a display that does not answer.
    const bool created = whileAnswering(
        [](void* context) {
            auto* c = static_cast<Creation*>(context);
            c->window = SDL_CreateWindow(c->title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                         c->width, c->height, c->flags);
            if (!c->window) return false;
            watchDisplayOf(c->window);
            setWindowIcon(c->window);
            c->state->sdl = c->window;
            setLimits(c->state, c->list);
            if (c->flags & SDL_WINDOW_HIDDEN) SDL_ShowWindow(c->window);
            return true;
        },
        &creation);
    // Made, but its display went meanwhile: it is only forgotten.
    state->sdl = created ? creation.window : nullptr;
    if (!created) {
        if (!displayLost()) report<Report::INTUITION_NO_WINDOW>(SDL_GetError());
        return false;
    }
    // A window for the swapchain that SDL cannot make surfaces on would show nothing.
    unsigned surfaceExtensions = 0;
    if (throughSwapchain(way) &&
        !SDL_Vulkan_GetInstanceExtensions(state->sdl, &surfaceExtensions, nullptr)) {
        report<Report::INTUITION_NO_WINDOW>(SDL_GetError());
        return false;
    }
    state->sdlId = SDL_GetWindowID(state->sdl);
    return !displayGone();
}

// The window's way to its screen: the sink graphics copies into, the X server's own
// way where there is one, and the presenter, for good (presenter.h). False when the
// screen cannot show the frames (said), or the display went meanwhile.
bool setPresenter(WindowState* state, FrameWay way) {
    state->rastPort.BitMap = &state->layout;
    state->sink = RastPortSink{state, &sinkExtent, &sinkWrite, &sinkCopied};
    state->sink.close = &sinkClose;
    state->way = way;
    if (throughSwapchain(state->way)) {
        state->sink.makeSurface = &sinkMakeSurface;
        state->sink.drawableSize = &sinkDrawableSize;
    }
    // On X11 the window has a way of its own to the server: frames in shared memory,
    // and the frames of a screen whose pixels are not our bytes (SDL's surface takes
    // only some), or of a swapchain that cannot show them, converted on the way.
    std::string unusable;
    state->present = openX11Present(state->sdl, &state->way, &unusable);
    if (displayGone()) return false;
    if (!unusable.empty()) {
        report<Report::INTUITION_NO_WINDOW>(unusable.c_str());
        return false;
    }
    // A Shared window on no X server reads its frames back.
    if (state->way == FrameWay::Shared && !state->present) state->way = FrameWay::Readback;
    // The back-buffer, a friend of the window's bitmap, takes the presenter over.
    if (throughSwapchain(state->way)) {
        state->presenter = std::make_shared<platform::SwapchainFrames>(&state->sink, state->way);
    } else if (state->way == FrameWay::Shared) {
        // Frames the server reads itself lie in the window's ring.
        state->presenter =
            std::make_shared<platform::SharedFrames>(readerOf(state->present), &state->sink);
        setCopier(state->present, PixelsCopier{state, &sinkWrite});
    } else {
        state->presenter = std::make_shared<platform::ReadbackFrames>(&state->sink);
    }
    state->layout.presenter = state->presenter;
    state->display.presenter = state->presenter.get();
    state->screen.ViewPort.display = &state->display;
    state->sink.display = &state->display;
    state->rastPort.sink = &state->sink;
    return true;
}

Window* openWindow(NewWindow* newWindow, const TagItem* list) {
    // The trace names the window by its title and inner size, as asked.
    if (platform::enter("OpenWindowTags", [&] {
            if (newWindow) return std::string("(not a tag list)");
            return windowName(reinterpret_cast<const char*>(tags::value(list, WA_Title, 0))) + " " +
                   std::to_string(tags::value(list, WA_InnerWidth, 640)) + "x" +
                   std::to_string(tags::value(list, WA_InnerHeight, 480));
        }) != platform::Fault::None)
        return nullptr;
    if (newWindow) {
        report<Report::INTUITION_NOT_TAGS>();
        return nullptr;
    }
    int width = 0, height = 0;
    if (!askedSize(list, &width, &height)) return nullptr;
    if (const char* refused = screenRefused()) {
        report<Report::INTUITION_NO_WINDOW>(refused);
        return nullptr;
    }
    WindowOpening opening;
    opening.state = new (std::nothrow) WindowState;
    WindowState* state = opening.state;
    if (!state) return nullptr;
    state->signalBit = ex::allocSignal();
    if (state->signalBit < 0) {
        report<Report::INTUITION_NO_SIGNAL>();
        return nullptr;
    }
    const char* title = reinterpret_cast<const char*>(tags::value(list, WA_Title, 0));
    if (isKeep(title)) title = nullptr;
    const std::optional<FrameWay> way = chooseWay();
    if (!way || !makeSdlWindow(state, list, title, width, height, *way)) return nullptr;
    // WA_RMBTrap, WA_SimpleRefresh and WA_BackFill ask for what SDL does anyway: no
    // menus on the right button, no saved copy of hidden parts, no clearing of newly
    // shown parts.
    if (displayGone()) return nullptr;
    if (tags::value(list, WA_Activate, 0)) {
        // A window manager activates a window when asked (and by its own rules); the
        // input focus is ours to give only to a window the server shows already, as
        // it does at once with no window manager. Under one that shows its frame
        // later, the server would refuse it.
        SDL_RaiseWindow(state->sdl);
        if (focusable(state->sdl)) SDL_SetWindowInputFocus(state->sdl);
    }
    if (displayGone()) return nullptr;
    state->idcmp = static_cast<uint32_t>(tags::value(list, WA_IDCMP, 0));
    state->framesLeft = settings().frames;
    state->screen.ViewPort.refreshHz = displayRefresh(state->sdl);
    if (!setPresenter(state, *way)) return nullptr;
    ex::initPort(&state->userPort, static_cast<uint32_t>(state->signalBit));
    initMessages(state);
    setInnerSize(state);
    Window& window = state->window;
    window.BorderLeft = window.BorderTop = window.BorderRight = window.BorderBottom = 0;
    window.RPort = &state->rastPort;
    window.WScreen = &state->screen;
    window.UserPort = &state->userPort;
    window.title = title;
    window.screenTitle = nullptr;
    window.state = opening.keep();
    if (openWindows().empty()) ex::addEventPump(&pumpEvents, nullptr);
    openWindows().push_back(state);
    return &window;
}

void setWindowTitles(Window* window, const char* windowTitle, const char* screenTitle) {
    platform::enter("SetWindowTitles", [&] {
        return std::string(windowTitle && !isKeep(windowTitle) ? windowTitle : "(kept)");
    });
    if (!window || !window->state) return;
    if (windowTitle && !isKeep(windowTitle)) {
        window->title = windowTitle;
        if (!displayLost()) SDL_SetWindowTitle(window->state->sdl, windowTitle);
    }
    // Linux shows no screen bar; the text is kept for whoever asks.
    if (!isKeep(screenTitle)) window->screenTitle = screenTitle;
}

uint32_t getWindowAttrs(Window* window, const TagItem* list) {
    if (platform::enter("GetWindowAttrs") != platform::Fault::None) return 1;
    if (!window || !window->state) return 1;
    int w = 0, h = 0;
    innerSize(window->state, &w, &h);
    uint32_t result = 0;
    tags::forEach(list, [&](Tag tag, uintptr_t data) {
        auto* out = reinterpret_cast<uint32_t*>(data);
        if (!out || (tag != WA_InnerWidth && tag != WA_InnerHeight)) {
            result = 1;
            return;
        }
        *out = static_cast<uint32_t>(tag == WA_InnerWidth ? w : h);
    });
    return result;
}

void closeWindow(Window* window) {
    platform::enterRelease("CloseWindow", [&] {
        return window && window->state ? windowName(window->title) : std::string("(not a window)");
    });
    if (!window || !window->state) return;
    WindowState* state = window->state;
    // Counted against the first over a few frames at least: a run ended within its
    // first two (a quit at the start) has settled nothing yet.
    if (state->copies > 2)
        platform::hooks::recordDescriptors(state->descriptors, "after the last frame");
    // What was asked of the window's frames goes out while the window is there, and
    // its server lets go of their memory (a context may still draw into them); a
    // swapchain on it and its surface end before the window does.
    if (state->presenter) state->presenter->windowGone();
    state->layout.presenter.reset();
    auto& windows = openWindows();
    windows.erase(std::remove(windows.begin(), windows.end(), state), windows.end());
    if (windows.empty()) {
        ex::removeEventPump(&pumpEvents, nullptr);
        stopSharedReader();
    }
    if (settings().stats) printFrameStatistics(state);
    closeX11Present(state->present, !displayGone());
    // Queued messages nobody has taken go with the window.
    state->userPort.head = state->userPort.tail = nullptr;
    // A window of a display that has gone is only forgotten (whileConnected runs no
    // step then): SDL would wait on the dead connection.
    whileConnected(
        [](void* sdlWindow) {
            SDL_DestroyWindow(static_cast<SDL_Window*>(sdlWindow));
            return true;
        },
        state->sdl);
    ex::freeSignal(state->signalBit);
    delete state;
}

uintptr_t doMethod(Object* object, const uintptr_t* msg) {
    platform::enter("IDoMethod");
    if (!object || !object->dispatch || !msg) return 0;
    return object->dispatch(object, msg);
}

IntuitionIFace intuitionInterface = {
    {nullptr, "main", 1},
    platform::noThrow<&openWindow>,
    platform::noThrow<&setWindowTitles>,
    // A size that cannot be read is answered as a failure (not 0).
    platform::noThrow<&getWindowAttrs, 1u>,
    platform::noThrow<&closeWindow>,
    platform::noThrow<&doMethod>,
};

}  // namespace

IntuitionIFace* interface() { return &intuitionInterface; }

}  // namespace platform::intuition
