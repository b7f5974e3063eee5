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
//
// An X server that takes the connection and never answers (stopped, or a socket
// nobody serves) would hold the video's start, or the first window's, forever inside
// Xlib. Those steps run with a bound (xlib_watch.h): past it the connection is shut
// under them, they end as for a server that went away, and the line says the display
// did not answer.
#include <SDL.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "hooks.h"
#include "intuition_internal.h"
#include "report.h"
#include "window_state.h"
#include "x11_present.h"
#include "xlib_watch.h"

namespace platform::intuition {
namespace {

bool lost = false;
// Why no window can open on the display, when SDL's video refused a screen that the
// windows could not show frames on anyway: the library opens without video, and each
// window fails with this reason, as it does where SDL starts on such a screen.
std::string screenRefusal;
// The exit code the run has earned if the display goes before it has our exit
// handler: while the library opens, it cannot open (5); while the first window
// opens, that fails (10).
int exitIfLostUnwatched = 10;

// How long the X display may take to answer the video's start or the first window's
// making (each a few dozen round trips); a working server takes milliseconds.
constexpr int kXAnswerMs = 2000;

const char* named(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value ? value : nullptr;
}

// Said once, by whichever of the program's thread and the bound's comes first.
std::atomic<bool> silenceSaid{false};
void saySilent() {
    if (silenceSaid.exchange(true)) return;
    const char* display = named("DISPLAY");
    report<Report::INTUITION_X_SILENT>(display ? display : "", kXAnswerMs);
}

// The bound's thread, when the step goes on even with its connection shut: the
// process ends with the code the failing step gives. What the program printed goes
// out first, unless its thread is in the middle of a print.
void heldUnanswered() {
    saySilent();
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    _exit(exitIfLostUnwatched);
}

void onLost(const char* displayName, bool survived) {
    if (!lost) {
        lost = true;
        // The connection the bound shut has not gone away: it never answered.
        if (xAnswerOverdue())
            saySilent();
        else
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

// How long an X server's socket may take to take a connection; a local one takes
// microseconds.
constexpr int kXSocketAnswerMs = 1000;

// True when something takes connections at the X display's socket: for a display SDL
// could not open, a server that is there and did not let us in. `display` is
// "[host]:N[.S]": a local display's socket by its abstract name, then by its path; a
// remote one's TCP port 6000 + N, within kXSocketAnswerMs.
bool xServerListening(const char* display) {
    const std::string name = display;
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = name.substr(0, colon);
    if (const size_t slash = host.find('/'); slash != std::string::npos) host.erase(0, slash + 1);
    char* end = nullptr;
    const long number = std::strtol(name.c_str() + colon + 1, &end, 10);
    if (end == name.c_str() + colon + 1 || number < 0 || number > 65535 - 6000) return false;
    const auto connected = [](int fd, const sockaddr* address, socklen_t length) {
        bool ok = connect(fd, address, length) == 0;
        if (!ok && errno == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            ok = poll(&wait, 1, kXSocketAnswerMs) == 1 &&
                 getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        close(fd);
        return ok;
    };
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        for (const bool abstract : {true, false}) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const size_t at = abstract ? 1 : 0;
            std::memcpy(address.sun_path + at, path.c_str(), path.size());
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd >= 0 && connected(fd, reinterpret_cast<const sockaddr*>(&address),
                                     socklen_t(offsetof(sockaddr_un, sun_path) + at + path.size())))
                return true;
        }
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0)
        return false;
    bool listening = false;
    for (const addrinfo* one = found; one && !listening; one = one->ai_next) {
        const int fd = socket(one->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        listening = fd >= 0 && connected(fd, one->ai_addr, one->ai_addrlen);
    }
    freeaddrinfo(found);
    return listening;
}

// Why SDL started no display of its own, and what to do about it.
void sayWhyNoDisplay(const std::string& driver) {
    const char* x11 = named("DISPLAY");
    const char* wayland = named("WAYLAND_DISPLAY");
    if (x11 && xServerListening(x11)) {
        report<Report::INTUITION_DISPLAY_REFUSED>(x11);
    } else if (x11 || wayland) {
        report<Report::INTUITION_DISPLAY_UNREACHABLE>(
            x11 ? "the X display " : "the Wayland display ", x11 ? x11 : wayland);
    } else {
        report<Report::INTUITION_HEADLESS_DRIVER>(driver.c_str());
    }
}

// What was wrong, in our words, when SDL's video did not start; SDL's own text where we
// know no better. True when the library opens all the same (screenRefusal).
bool sayWhyNoVideo() {
    const char* asked = named("SDL_VIDEODRIVER");
    const char* x11 = named("DISPLAY");
    const char* wayland = named("WAYLAND_DISPLAY");
    const bool triedX = x11 && (!asked || std::strcmp(asked, "x11") == 0);
    const bool triedWayland = wayland && (!asked || std::strcmp(asked, "wayland") == 0);
    const auto waylandReachable = [] {
        wl_display* display = wl_display_connect(nullptr);
        if (display) wl_display_disconnect(display);
        return display != nullptr;
    };
    std::string unusable;
    if (triedX && probeXScreen(&unusable)) {
        if (unusable.empty()) {
            report<Report::INTUITION_NO_VIDEO>(SDL_GetError());
            return false;
        }
        screenRefusal = unusable;
        return true;
    }
    if (triedX && !(triedWayland && waylandReachable())) {
        if (xServerListening(x11)) {
            report<Report::INTUITION_DISPLAY_REFUSED>(x11);
        } else {
            report<Report::INTUITION_DISPLAY_UNREACHABLE>("the X display ", x11);
        }
    } else if (!triedX && triedWayland && !waylandReachable()) {
        report<Report::INTUITION_DISPLAY_UNREACHABLE>("the Wayland display ", wayland);
    } else {
        report<Report::INTUITION_NO_VIDEO>(SDL_GetError());
    }
    return false;
}

// What the Wayland display offers before SDL is let near it: SDL's video start on a
// compositor without a seat (no input device at all, a headless one) ends the
// process with a fault inside SDL, and on one that accepts the connection but never
// answers SDL waits forever; so the seat is looked for here first, for a bounded time.
enum class Compositor { Unreachable, Silent, NoSeat, WithSeat };

// How long a compositor may take to announce its globals; a working one takes
// milliseconds.
constexpr int kCompositorAnswerMs = 1000;

// libwayland's own lines (it says why a connection fails on stderr) are the probe's
// business, not the user's: the reasons are ours to say. Set for the probe and SDL's
// video start; afterwards its lines go to stderr as libwayland's own handler does.
void quietWayland(const char*, va_list) {}
void waylandToStderr(const char* format, va_list args) { std::vfprintf(stderr, format, args); }

int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One round trip, ended after `limitMs`: the registry's globals come before the answer
// to the sync. False when the compositor did not answer in time or the connection
// failed.
bool roundTripWithin(wl_display* display, int limitMs) {
    bool done = false;
    wl_callback* sync = wl_display_sync(display);
    if (!sync) return false;
    const wl_callback_listener listener = {
        [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; },
    };
    wl_callback_add_listener(sync, &listener, &done);
    const int64_t deadline = monotonicMs() + limitMs;
    bool ok = true;
    while (!done && ok) {
        // The queue may hold events read already; read more only when it is empty.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) ok = false;
            if (done || !ok) break;
        }
        if (done || !ok) break;
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        const int64_t left = deadline - monotonicMs();
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        const int ready = left > 0 ? poll(&fd, 1, static_cast<int>(left)) : 0;
        if (ready <= 0) {
            wl_display_cancel_read(display);
            if (ready < 0 && errno == EINTR) continue;
            ok = false;
            break;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0)
            ok = false;
    }
    wl_callback_destroy(sync);
    return done;
}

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
    bool broken = false;
    if (registry) {
        wl_registry_add_listener(registry, &listener, &seat);
        // The compositor announces every global before it answers the sync.
        answered = roundTripWithin(display, kCompositorAnswerMs);
        broken = wl_display_get_error(display) != 0;
        wl_registry_destroy(registry);
    }
    wl_display_disconnect(display);
    if (!answered) return broken || !registry ? Compositor::Unreachable : Compositor::Silent;
    return seat ? Compositor::WithSeat : Compositor::NoSeat;
}

// Keeps SDL off a Wayland display without a seat, or one that does not answer: X11
// instead when there is an X display, or no display at all. False when there is none.
bool avoidUnusableWayland() {
    const char* asked = named("SDL_VIDEODRIVER");
    const char* wayland = named("WAYLAND_DISPLAY");
    const bool askedWayland = asked && std::strcmp(asked, "wayland") == 0;
    // SDL takes Wayland when asked to, or when it is the only display named.
    if (!wayland || (asked && !askedWayland)) return true;
    const Compositor compositor = waylandCompositor();
    const char* x11 = named("DISPLAY");
    const std::string usingX = x11 ? std::string("; using the X display ") + x11 : std::string();
    if (!askedWayland && x11) {
        // SDL prefers X11 when both are there; only make sure it never tries Wayland.
        if (compositor == Compositor::Silent)
            report<Report::INTUITION_WAYLAND_SILENT>(wayland, kCompositorAnswerMs, usingX.c_str());
        if (compositor != Compositor::WithSeat)
            SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE);
        return true;
    }
    if (compositor == Compositor::WithSeat || compositor == Compositor::Unreachable) return true;
    if (compositor == Compositor::NoSeat) {
        report<Report::INTUITION_WAYLAND_NO_SEAT>(wayland, usingX.c_str());
    } else {
        report<Report::INTUITION_WAYLAND_SILENT>(wayland, kCompositorAnswerMs, usingX.c_str());
    }
    if (!x11) return false;
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE);
    return true;
}

}  // namespace

bool displayLost() { return lost; }

const char* screenRefused() { return screenRefusal.empty() ? nullptr : screenRefusal.c_str(); }

bool displayGone() {
    if (!lost) xConnectionBrokenUnseen();
    // The compositor's loss is said as the X server's is.
    if (!lost && waylandConnectionBroken()) {
        onLost(named("WAYLAND_DISPLAY") ? named("WAYLAND_DISPLAY") : "wayland-0", true);
    }
    return lost;
}

bool whileConnected(bool (*step)(void* context), void* context) {
    if (displayGone()) return false;
    const bool ok = step(context);
    return ok && !displayGone();
}

bool whileAnswering(bool (*step)(void* context), void* context) {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "x11") != 0) return whileConnected(step, context);
    struct Bounded {
        bool (*step)(void*);
        void* context;
    } bounded{step, context};
    return whileConnected(
        [](void* c) {
            auto* b = static_cast<Bounded*>(c);
            return withinXAnswer(kXAnswerMs, b->step, b->context, &heldUnanswered);
        },
        &bounded);
}

void watchDisplayOf(SDL_Window* window) { watchXDisplayOf(window); }

namespace {
// Xlib's input method (SDL's video start opens one) and xkbcommon on Wayland read the
// compose table XCOMPOSEFILE names in full at the start, and from a FIFO that waits
// forever, from /dev/zero or /dev/full without end. Only a regular file is read: any
// other name is refused and the variable unset, so the locale's own table is read.
void refuseComposeTableNotAFile() {
    const char* path = named("XCOMPOSEFILE");
    if (!path) return;
    struct stat status {};
    const char* what = nullptr;
    if (stat(path, &status) != 0) return;  // Xlib skips a file it cannot open
    if (S_ISFIFO(status.st_mode))
        what = "a FIFO";
    else if (S_ISCHR(status.st_mode))
        what = "a device";
    else if (S_ISDIR(status.st_mode))
        what = "a folder";
    else if (!S_ISREG(status.st_mode))
        what = "not a file";
    if (!what) return;
    report<Report::INTUITION_COMPOSE_NOT_FILE>(path, what);
    unsetenv("XCOMPOSEFILE");
}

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

// Nothing the program does needs a session bus, and SDL's connection to one, where
// none runs, makes libdbus start one for it (dbus-launch, when installed): a daemon
// that outlives the run and a file under ~/.dbus, and a fork and a search of PATH
// before the window. A bus the session has is used as it is: the one the
// environment names, or the user's own at $XDG_RUNTIME_DIR/bus, which libdbus finds
// itself. Otherwise the address is one libdbus knows no transport for, so that it
// fails at once. Its launcher would also wait without end on an X display that
// never answers.
void keepOffAbsentSessionBus() {
    if (named("DBUS_SESSION_BUS_ADDRESS")) return;
    if (const char* runtime = named("XDG_RUNTIME_DIR")) {
        struct stat status {};
        const std::string bus = std::string(runtime) + "/bus";
        if (stat(bus.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}
}  // namespace

void prepareLibrary() {
    // Set here, before any thread of the process runs (setenv is not safe beside one).
    // Keys reach the program as raw keys only, so no text is ever composed: the input
    // method that SDL's video start opens (Xlib's, or xkbcommon's on Wayland) gets an
    // empty compose table instead of the locale's. Xlib reads a table a character at a
    // time through stdio, which locks its file at every character once the preparing
    // thread runs: the locale's costs the window's open several milliseconds
    // (bench/choices.md).
    // A table the user names is read as before; one refused below is not replaced, so
    // the locale's is read as its line says.
    const bool userTable = named("XCOMPOSEFILE") != nullptr;
    refuseComposeTableNotAFile();
    if (!userTable) setenv("XCOMPOSEFILE", emptyComposeTable().c_str(), 1);
    if (!named("SDL_VIDEODRIVER") && !named("DISPLAY") && !named("WAYLAND_DISPLAY")) return;
    keepOffAbsentSessionBus();
    // With no subsystem named SDL starts only its session-bus connection, which its
    // video start would make first thing (and not again); no window, no display.
    SDL_InitSubSystem(0);
}

namespace {
bool startVideo() {
    if (!avoidUnusableWayland()) return false;
    // A close request is a message like any other, never an SDL_QUIT of its own.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // SIGINT, SIGTERM and SIGHUP are exec's from the process's start (they become
    // close messages in events.cpp); SDL must not take them over.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The window surface is the display's own framebuffer (shared memory on X11),
    // not a texture of an OpenGL renderer that SDL would otherwise start for it.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // The window's size is in units and its frames are drawn at the output's pixels
    // (windows.cpp). SDL 3 under its SDL 2 face sizes a Wayland window in the output's
    // pixels instead, drawn at scale 1, unless this is off; SDL 2 knows no such hint.
    SDL_SetHintWithPriority("SDL_VIDEO_WAYLAND_SCALE_TO_DISPLAY", "0", SDL_HINT_OVERRIDE);
    // A write into the connection of a server that has ended fails (EPIPE) instead of
    // ending the process: the break is then seen like any other. The driver writes
    // into the same connection from its own calls.
    signal(SIGPIPE, SIG_IGN);
    // The I/O error handler is the process's own, not the connection's: it is in
    // place before SDL opens the connection.
    watchXlib(&onLost);
    exitIfLostUnwatched = 5;
    bool started = false;
    const auto start = [](void* result) {
        *static_cast<bool*>(result) = SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
        return true;
    };
    // The bound is the X display's: SDL tries X11 first unless another driver is named.
    const char* hinted = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    if (named("DISPLAY") && (!hinted || !*hinted || std::strncmp(hinted, "x11", 3) == 0))
        withinXAnswer(kXAnswerMs, start, &started, &heldUnanswered);
    else
        start(&started);
    // The connection was shut under SDL's start: nothing of SDL's video is touched
    // again, whatever driver it settled on after.
    if (xAnswerOverdue()) {
        exitIfLostUnwatched = 10;
        saySilent();
        lost = true;
        return false;
    }
    // SDL 2 falls back to a driver without a display (below) where SDL 3 fails. Our
    // look at the display is still part of the library's start.
    const bool opensWithoutVideo = !started && !lost && sayWhyNoVideo();
    exitIfLostUnwatched = 10;
    if (!started || lost) return opensWithoutVideo;
    // Keys reach the program as raw keys only; SDL's text events would be dropped.
    // This speaks to the server too.
    SDL_StopTextInput();
    if (lost) return false;
    // A driver without a display is used only when SDL_VIDEODRIVER names it.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = named("SDL_VIDEODRIVER");
    const std::string name = driver ? driver : "";
    if ((name == "offscreen" || name == "dummy") && !(asked && name == asked)) {
        sayWhyNoDisplay(name);
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
        return false;
    }
    // The X keys SDL drops reach the pump this way (events.cpp).
    passXEventsOn();
    return true;
}
}  // namespace

bool openLibrary() {
    if (!named("SDL_VIDEODRIVER") && !named("DISPLAY") && !named("WAYLAND_DISPLAY")) {
        report<Report::INTUITION_NO_DISPLAY>();
        return false;
    }
    wl_log_set_handler_client(&quietWayland);
    // A run held here (and ended by the quit signals' limit) never had a display.
    const int earned = platform::hooks::earnedExitCode.load(std::memory_order_relaxed);
    platform::hooks::earnedExitCode.store(std::max(earned, 5), std::memory_order_relaxed);
    const bool started = startVideo();
    platform::hooks::earnedExitCode.store(earned, std::memory_order_relaxed);
    wl_log_set_handler_client(&waylandToStderr);
    return started;
}

void closeLibrary() {
    // A lost connection is left as it is: SDL would wait on it forever.
    if (displayGone()) return;
    if (!screenRefusal.empty()) {
        screenRefusal.clear();
        return;
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
}

}  // namespace platform::intuition
