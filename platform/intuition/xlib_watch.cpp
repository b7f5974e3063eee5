// The Xlib side of watching the display (display.cpp has the rest). Xlib's headers
// name types Window and Screen of their own, so they live in this file alone, apart
// from the program's types of the same names.
#include <SDL.h>
#include <SDL_syswm.h>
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
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "report.h"
#include "xlib_watch.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
// The display's list of the extensions Xlib has set up (name and major opcode), which
// names an extension's request in an error without asking the server. It defines
// min and max as macros; nothing after it needs them.
#include <X11/Xlibint.h>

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

// The request an error answers, by the name Xlib's error database gives it
// ("X_SetInputFocus", "X_ShmAttach"). Nothing here speaks to the server: an error
// handler must not.
std::string requestName(Display* display, const XErrorEvent& error) {
    char text[128] = "";
    std::string key = std::to_string(error.request_code);
    std::string fallback = "request " + key;
    if (error.request_code >= 128) {
        for (const _XExtension* ext = display->ext_procs; ext; ext = ext->next) {
            if (ext->codes.major_opcode != error.request_code || !ext->name) continue;
            key = std::string(ext->name) + "." + std::to_string(error.minor_code);
            fallback = std::string(ext->name) + " request " + std::to_string(error.minor_code);
            break;
        }
    }
    XGetErrorDatabaseText(display, "XRequest", key.c_str(), fallback.c_str(), text, sizeof text);
    return text;
}

// Xlib's own handler of an error the server answers a request with ends the process
// with exit(1). Such an error is not fatal: a window manager may refuse a focus,
// a size or a stacking that SDL asks for, and the window works all the same. Each
// request and error is said once, and the run goes on.
int onRequestError(Display* display, XErrorEvent* error) {
    // Xlib calls it on the thread whose request was refused.
    static std::mutex saying;
    static std::vector<std::tuple<int, int, int>> said;
    const std::tuple<int, int, int> which{error->request_code, error->minor_code,
                                          error->error_code};
    const std::lock_guard<std::mutex> held(saying);
    for (const auto& one : said) {
        if (one == which) return 0;
    }
    said.push_back(which);
    char text[128] = "";
    XGetErrorText(display, error->error_code, text, sizeof text);
    report<Report::INTUITION_X_REQUEST_REFUSED>(requestName(display, *error).c_str(), text);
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
    // In place before SDL's video starts: SDL keeps the handler it finds and hands it
    // the errors it does not take itself.
    XSetErrorHandler(&onRequestError);
}

bool focusable(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return true;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(info.info.x11.display, info.info.x11.window, &attributes))
        return false;
    return attributes.map_state == IsViewable;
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

bool keyEvent(const SDL_Event* event) {
    return event && (event->type == SDL_KEYDOWN || event->type == SDL_KEYUP);
}
// An SDL key event that says which key it is. SDL 3 under the SDL 2 interface sends
// one for a key it cannot name there too, with no scancode.
bool namedKeyEvent(const SDL_Event* event) {
    return keyEvent(event) && event->key.keysym.scancode != SDL_SCANCODE_UNKNOWN;
}
}  // namespace

bool unreportedXKey(const SDL_Event* ahead, int count, XKey* key) {
    const XEvent* x = xEventOf(&ahead[0]);
    if (!x || (x->type != KeyPress && x->type != KeyRelease)) return false;
    const SDL_Event* next = count > 1 ? &ahead[1] : nullptr;
    if (namedKeyEvent(next)) return false;
    // The X event after this one, past SDL's nameless event for this one.
    const int following = keyEvent(next) ? 2 : 1;
    const XEvent* after = xEventOf(following < count ? &ahead[following] : nullptr);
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
