// What the rooms of intuition share: a window's state, the messages it posts and
// the translation of SDL's keys. windows.cpp opens and closes windows and offers
// their surfaces to graphics; events.cpp turns SDL's events into messages; keys.cpp
// turns SDL's scancodes into raw keys.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bitmap.h"
#include "exec.h"
#include "frame_intervals.h"
#include "intuition.h"
#include "rastport.h"
#include "settings.h"

namespace platform::intuition {
struct X11Present;
// Messages a window can have out at once before further events wait in SDL's queue.
constexpr int kPoolSize = 256;
}  // namespace platform::intuition

struct WindowState {
    Window window{};
    SDL_Window* sdl = nullptr;
    Uint32 sdlId = 0;
    RastPort rastPort{};
    // How graphics copies into the window: into SDL's surface, fetched at copy time.
    RastPortSink sink{};
    // The surface the sink's last copy wrote into; only valid until the copy ends.
    SDL_Surface* surface = nullptr;
    // Frames in shared memory go to the X window through this, without SDL's surface;
    // null when the display cannot take them.
    platform::intuition::X11Present* present = nullptr;
    // The layout of the window's surface; the pixels are SDL's.
    BitMap layout{};
    Screen screen{};
    // The display behind screen.ViewPort: its clock and the window's presenter.
    ViewPortDisplay display{};
    MsgPort userPort{};
    // The size (in units) beyond the limits the window was last asked to leave, and
    // whether its window manager kept it there when asked.
    int askedFromWidth = 0, askedFromHeight = 0;
    bool limitsRefused = false;
    int signalBit = -1;
    // Free messages wait here; it is the reply port of every message of the pool.
    MsgPort pool{};
    IntuiMessage messages[platform::intuition::kPoolSize]{};
    uint32_t idcmp = 0;
    // Copies left before the frame limit closes the window; 0 means no limit.
    unsigned long framesLeft = 0;
    bool closePending = false;
    // The loss of the display has been turned into a close request.
    bool lossSeen = false;
    // For VORTHANE_STATS: the intervals between the ends of the copies into the
    // window, and how the frames got there.
    platform::intuition::FrameIntervals intervals;
    // How the window's frames reach its screen, chosen when it opens (presenter.h),
    // and its presenter. A Shared window becomes Readback where the X server cannot
    // read its frames (x11_present.h).
    platform::FrameWay way = platform::FrameWay::Readback;
    std::shared_ptr<platform::FramePresenter> presenter;
    uint64_t copies = 0;  // copies into the window so far
    // Descriptors open after the last copy besides those of the frame memory in use,
    // when the trace goes to a file (hooks.h).
    int descriptors = -1;
    uint64_t convertedPuts = 0;
    uint64_t surfaceWrites = 0;
    // The inner size's limits (WA_MinWidth and the rest), in units of the screen at
    // scale 1, as SDL's window sizes are. A window manager holds the window to them;
    // where none does, intuition does (windows.cpp, keepInLimits).
    int minWidth = 1, minHeight = 1, maxWidth = 16384, maxHeight = 16384;
    // Pixels per unit of the window's size at its last new size (2 on a Wayland output
    // of scale 2), and the scales frames were drawn at, for VORTHANE_STATS.
    double scale = 1.0;
    std::vector<double> drawnScales;
};

namespace platform::intuition {

// windows.cpp

// The open windows, oldest first.
std::vector<WindowState*>& openWindows();
// The open window with this SDL window id, or null.
WindowState* byId(Uint32 id);
// Keeps the window's Width, Height and layout at SDL's inner size in pixels, held to
// the window's limits: a size beyond them (no window manager held the window to them)
// is told as the nearest within, and the window is asked back to it.
void setInnerSize(WindowState* state);
// True when the window's inner size in pixels is not the one setInnerSize kept last
// (a new scale changes it while SDL's size in units stays).
bool pixelSizeChanged(const WindowState* state);
// The SDL window whose RastPort this is, or null when no open window owns it.
SDL_Window* sdlWindowOf(const RastPort* rastPort);

// display.cpp

// True once the display the windows were on has gone away.
bool displayLost();
// The same, after looking whether the connection broke under the Vulkan driver
// (xlib_watch.h); call it before speaking to the display.
bool displayGone();
// Why no window can open: SDL's video refused the display's screen, which the windows
// could not show frames on either (the library is open without video). Null when
// windows may open.
const char* screenRefused();
// Runs a step that speaks to the windows' display, unless the display has gone:
// false at once then, and nothing run; false after the step when it went during it.
bool whileConnected(bool (*step)(void* context), void* context);
// The same, with the display's answers bounded: a display that does not answer the
// step within a few seconds has its connection shut under it (said), and the step
// fails as for a display that went away.
bool whileAnswering(bool (*step)(void* context), void* context);
// From now on, the display of this window going away closes the windows.
void watchDisplayOf(SDL_Window* window);
// Gives a new window the program's icon (window_icon.cpp).
void setWindowIcon(SDL_Window* window);

// events.cpp

// Fills the window's pool with its messages, each replying to the pool.
void initMessages(WindowState* state);
// Posts one message when the window asked for its class; false when the pool is
// empty (the caller keeps the cause for later).
bool post(WindowState* state, uint32_t messageClass, uint16_t code, uint16_t qualifier);
// Turns SDL's pending events into messages; exec calls it before every poll.
void pumpEvents(void* context);

// keys.cpp

// The raw key code (rawkeys.h) of an SDL scancode: its row of the standard keyboard,
// else its extra code; rawkey::None only for SDL_SCANCODE_UNKNOWN and values outside
// SDL's range.
uint16_t rawKeyOf(SDL_Scancode scancode);
// The qualifier bits (keymap.h) of an SDL modifier state.
uint16_t qualifierOf(uint16_t sdlModifiers);

}  // namespace platform::intuition
