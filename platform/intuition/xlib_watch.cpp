// The Xlib side of watching the display (display.cpp has the rest). Xlib's headers
// name types Window and Screen of their own, so they live in this file alone, apart
// from the program's types of the same names.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "xlib_watch.h"

namespace platform::intuition {
namespace {

void (*lostHandler)(const char* displayName, bool survived) = nullptr;
Display* watched = nullptr;
wl_display* watchedWayland = nullptr;

void tellLost(Display* display) {
    const char* name = display ? DisplayString(display) : nullptr;
    if (lostHandler) lostHandler(name ? name : "", display == watched);
}

// Returns instead of ending the process: Xlib then marks the connection dead, and
// every later call on it returns at once.
void onConnectionLost(Display* /*display*/, void* /*unused*/) {}

// Called first when a connection breaks; returning hands over to the connection's
// exit handler, whose default is exit(1).
int onIoError(Display* display) {
    tellLost(display);
    return 0;
}

}  // namespace

bool xConnectionBroken() {
    if (!watched) return false;
    xcb_connection_t* connection = XGetXCBConnection(watched);
    return connection && xcb_connection_has_error(connection);
}

bool xConnectionBrokenUnseen() {
    if (!xConnectionBroken()) return false;
    tellLost(watched);
    return true;
}

void watchXlib(void (*onLost)(const char* displayName, bool survived)) {
    lostHandler = onLost;
    XSetIOErrorHandler(&onIoError);
}

bool waylandConnectionBroken() {
    return watchedWayland && wl_display_get_error(watchedWayland) != 0;
}

void watchXDisplayOf(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info)) return;
    if (info.subsystem == SDL_SYSWM_WAYLAND) {
        watchedWayland = info.info.wl.display;
        return;
    }
    if (info.subsystem != SDL_SYSWM_X11) return;
    if (info.info.x11.display == watched) return;
    watched = info.info.x11.display;
    XSetIOErrorExitHandler(watched, &onConnectionLost, nullptr);
}

namespace {

std::atomic<bool> overdue{false};

// Whether `fd` is a connection to X display `number`: a Unix socket bound to X<number>
// (by path or by abstract name, as xcb connects), or TCP to port 6000 + number.
bool connectsToDisplay(int fd, int number) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    if (peer.ss_family == AF_UNIX) {
        const auto* unixPeer = reinterpret_cast<const sockaddr_un*>(&peer);
        const size_t pathBytes =
            length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        std::string path(unixPeer->sun_path, strnlen(unixPeer->sun_path, pathBytes));
        if (path.empty() && pathBytes > 1)
            path.assign(unixPeer->sun_path + 1, strnlen(unixPeer->sun_path + 1, pathBytes - 1));
        const std::string name = "/X" + std::to_string(number);
        return path.size() > name.size() &&
               path.compare(path.size() - name.size(), name.size(), name) == 0;
    }
    const int port = 6000 + number;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) == port;
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port) == port;
    return false;
}

// Shuts every connection of this process to the display DISPLAY names: what waits on
// it then reads the end of the connection.
void shutXConnections() {
    int number = 0;
    char* host = nullptr;
    if (!xcb_parse_display(std::getenv("DISPLAY"), &host, &number, nullptr)) return;
    std::free(host);
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return;
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end || fd == dirfd(fds)) continue;
        if (connectsToDisplay(static_cast<int>(fd), number))
            shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    closedir(fds);
}

int64_t nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True when `wake` is signalled within `limitMs`.
bool wokenWithin(int wake, int limitMs) {
    const int64_t deadline = nowMs() + limitMs;
    for (;;) {
        const int64_t left = deadline - nowMs();
        if (left <= 0) return false;
        pollfd fd{wake, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left));
        if (ready > 0) return true;
        // A quit signal's handler may run on this thread.
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace

bool xAnswerOverdue() { return overdue.load(); }

bool withinXAnswer(int limitMs, bool (*step)(void* context), void* context, void (*held)()) {
    overdue.store(false);
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return step(context);
    // Running, then done in time or overdue: whichever comes first decides.
    enum : int { kRunning, kDone, kOverdue };
    std::atomic<int> state{kRunning};
    std::thread watch;
    try {
        watch = std::thread([&state, wake, limitMs, held] {
            if (wokenWithin(wake, limitMs)) return;
            int running = kRunning;
            if (!state.compare_exchange_strong(running, kOverdue)) return;
            overdue.store(true);
            shutXConnections();
            if (!wokenWithin(wake, limitMs)) held();
        });
    } catch (const std::system_error&) {
        // No thread to keep the time: the step runs as it would without a bound.
        close(wake);
        return step(context);
    }
    const bool ok = step(context);
    int running = kRunning;
    const bool inTime = state.compare_exchange_strong(running, kDone);
    eventfd_write(wake, 1);
    watch.join();
    close(wake);
    return ok && inTime;
}

namespace {
const XEvent* xEventOf(const SDL_Event* event) {
    if (!event || event->type != SDL_SYSWMEVENT || !event->syswm.msg ||
        event->syswm.msg->subsystem != SDL_SYSWM_X11) {
        return nullptr;
    }
    return &event->syswm.msg->msg.x11.event;
}
}  // namespace

bool unreportedXKey(const SDL_Event& event, const SDL_Event* next, XKey* key) {
    const XEvent* x = xEventOf(&event);
    if (!x || (x->type != KeyPress && x->type != KeyRelease)) return false;
    if (next && (next->type == SDL_KEYDOWN || next->type == SDL_KEYUP)) return false;
    const XEvent* after = xEventOf(next);
    // Xlib's autorepeat: the release and the next press carry the same key and time.
    if (x->type == KeyRelease && after && after->type == KeyPress &&
        after->xkey.keycode == x->xkey.keycode && after->xkey.time - x->xkey.time < 2) {
        return false;
    }
    if (x->xkey.keycode < 8 || x->xkey.keycode > 255) return false;
    key->keycode = x->xkey.keycode;
    key->down = x->type == KeyPress;
    return true;
}

void passXEventsOn() {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && SDL_strcmp(driver, "x11") == 0) SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

}  // namespace platform::intuition
