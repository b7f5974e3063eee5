// intuition's display: starting SDL's video on a real display, stopping it, and the
// display going away while the program runs.
//
// When the X server ends, Xlib calls its I/O error handler and then the connection's
// exit handler, whose default ends the process with exit(1) from wherever the
// program was, so the program's teardown never runs (and when it does run from
// atexit, SDL waits forever on the dead connection). Here every connection gets an
// exit handler that returns (xlib_watch.cpp): Xlib then marks the connection dead
// and every later call on it returns at once. We remember the loss, the event pump
// closes every window with a close message as a user would (windows.cpp may still
// be opening one when it happens), and from then on touch nothing of the
// connection: no SDL call that would speak to the server (destroying a window,
// stopping the video) is made again. Nothing here jumps out of SDL's or Xlib's
// code: a library that faults on a connection that broke under it is a fault of
// that library, and ends the process as any fault does.
#include <SDL.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "intuition_internal.h"
#include "report.h"
#include "window_state.h"
#include "xlib_watch.h"

namespace platform::intuition {
namespace {

bool lost = false;
// The exit code the run has earned if the display goes before it has our exit
// handler: while the library opens, it cannot open (5); while the first window
// opens, that fails (10).
int exitIfLostUnwatched = 10;

const char* named(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value ? value : nullptr;
}

void onLost(const char* displayName, bool survived) {
    if (!lost) {
        lost = true;
        report<Report::INTUITION_DISPLAY_LOST>(displayName);
    }
    // Xlib would end the process with a code the program does not have. SDL is in the
    // middle of its start, which cannot be left but by returning into Xlib: the
    // process ends here, through the exit handlers as Xlib's would, with the code
    // that failing step gives.
    if (!survived) {
        std::fflush(stdout);
        std::exit(exitIfLostUnwatched);
    }
}

// Why SDL started no display of its own, and what to do about it.
void sayWhyNoDisplay(const std::string& driver) {
    const char* x11 = named("DISPLAY");
    const char* wayland = named("WAYLAND_DISPLAY");
    if (x11 || wayland) {
        report<Report::INTUITION_DISPLAY_UNREACHABLE>(x11 ? "the X display " : "the Wayland display ",
                                                      x11 ? x11 : wayland);
    } else {
        report<Report::INTUITION_HEADLESS_DRIVER>(driver.c_str());
    }
}

// What the Wayland display offers before SDL is let near it: SDL's video start on a
// compositor without a seat (no input device at all, a headless one) ends the
// process with a fault inside SDL, so the seat is looked for here first.
enum class Compositor { Unreachable, NoSeat, WithSeat };

Compositor waylandCompositor() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return Compositor::Unreachable;
    bool seat = false;
    const wl_registry_listener listener = {
        [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
            if (std::strcmp(interface, "wl_seat") == 0) *static_cast<bool*>(data) = true;
        },
        [](void*, wl_registry*, uint32_t) {},
    };
    wl_registry* registry = wl_display_get_registry(display);
    bool answered = false;
    if (registry) {
        wl_registry_add_listener(registry, &listener, &seat);
        // One round trip: the compositor announces every global before it answers.
        answered = wl_display_roundtrip(display) >= 0;
        wl_registry_destroy(registry);
    }
    wl_display_disconnect(display);
    if (!answered) return Compositor::Unreachable;
    return seat ? Compositor::WithSeat : Compositor::NoSeat;
}

// Keeps SDL off a Wayland display without a seat: X11 instead when there is an X
// display, or no display at all. False when there is none.
bool avoidSeatlessWayland() {
    const char* asked = named("SDL_VIDEODRIVER");
    const char* wayland = named("WAYLAND_DISPLAY");
    const bool askedWayland = asked && std::strcmp(asked, "wayland") == 0;
    // SDL takes Wayland when asked to, or when it is the only display named.
    if (!wayland || (asked && !askedWayland)) return true;
    if (!askedWayland && named("DISPLAY")) {
        // SDL prefers X11 when both are there; only make sure it never tries Wayland.
        if (waylandCompositor() == Compositor::NoSeat)
            SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE);
        return true;
    }
    if (waylandCompositor() != Compositor::NoSeat) return true;
    if (const char* x11 = named("DISPLAY")) {
        report<Report::INTUITION_WAYLAND_NO_SEAT>(wayland, (std::string("; using the X display ") + x11).c_str());
        SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE);
        return true;
    }
    report<Report::INTUITION_WAYLAND_NO_SEAT>(wayland, "");
    return false;
}

}  // namespace

bool displayLost() { return lost; }

bool displayGone() {
    if (!lost) xConnectionBrokenUnseen();
    return lost;
}

bool whileConnected(bool (*step)(void* context), void* context) {
    if (displayGone()) return false;
    const bool ok = step(context);
    return ok && !displayGone();
}

void watchDisplayOf(SDL_Window* window) { watchXDisplayOf(window); }

namespace {
// A compose table without sequences. xkbcommon maps the file it reads, and an empty
// file cannot be mapped (it says so on stderr and makes no table), so the table is a
// comment line in a memory file the process keeps open. Xlib reads it like any file.
// Without a memory file: /dev/null, which Xlib takes as it is.
std::string emptyComposeTable() {
    static const char kComment[] = "# no sequences: keys are read as raw keys\n";
    const int fd = memfd_create("vorthane-compose", MFD_CLOEXEC);
    if (fd < 0) return "/dev/null";
    if (write(fd, kComment, sizeof kComment - 1) != static_cast<ssize_t>(sizeof kComment - 1)) {
        close(fd);
        return "/dev/null";
    }
    return "/proc/self/fd/" + std::to_string(fd);
}
}  // namespace

void prepareLibrary() {
    // Keys reach the program as raw keys only, so no text is ever composed: the input
    // method that SDL's video start opens (Xlib's, or xkbcommon's on Wayland) gets an
    // empty compose table instead of parsing the locale's, thousands of lines kept
    // on the heap for the whole run. A table the user names is still read. Set here,
    // before any thread of the process runs.
    if (!std::getenv("XCOMPOSEFILE")) setenv("XCOMPOSEFILE", emptyComposeTable().c_str(), 1);
    if (!named("SDL_VIDEODRIVER") && !named("DISPLAY") && !named("WAYLAND_DISPLAY")) return;
    // With no subsystem named SDL starts only its session-bus connection, which its
    // video start would make first thing (and not again); no window, no display.
    SDL_InitSubSystem(0);
}

bool openLibrary() {
    if (!named("SDL_VIDEODRIVER") && !named("DISPLAY") && !named("WAYLAND_DISPLAY")) {
        report<Report::INTUITION_NO_DISPLAY>();
        return false;
    }
    if (!avoidSeatlessWayland()) return false;
    // A close request is a message like any other, never an SDL_QUIT of its own.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // SIGINT, SIGTERM and SIGHUP are exec's from the process's start (they become
    // close messages in events.cpp); SDL must not take them over.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The window surface is the display's own framebuffer (shared memory on X11),
    // not a texture of an OpenGL renderer that SDL would otherwise start for it.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // A write into the connection of a server that has ended fails (EPIPE) instead of
    // ending the process: the break is then seen like any other. The driver writes
    // into the same connection from its own calls.
    signal(SIGPIPE, SIG_IGN);
    // The I/O error handler is the process's own, not the connection's: it is in
    // place before SDL opens the connection.
    watchXlib(&onLost);
    exitIfLostUnwatched = 5;
    const bool started = SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
    exitIfLostUnwatched = 10;
    // Keys reach the program as raw keys only; SDL's text events would be dropped.
    // This speaks to the server too.
    if (started && !lost) SDL_StopTextInput();
    if (!started || lost) {
        if (!lost) report<Report::INTUITION_NO_VIDEO>(SDL_GetError());
        return false;
    }
    // A driver without a display is used only when SDL_VIDEODRIVER names it.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = named("SDL_VIDEODRIVER");
    const std::string name = driver ? driver : "";
    if ((name == "offscreen" || name == "dummy") && !(asked && name == asked)) {
        sayWhyNoDisplay(name);
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
        return false;
    }
    return true;
}

void closeLibrary() {
    // A lost connection is left as it is: SDL would wait on it forever.
    if (displayGone()) return;
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
}

}  // namespace platform::intuition
