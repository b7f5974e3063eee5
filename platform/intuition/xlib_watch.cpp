// The Xlib side of watching the display (display.cpp has the rest). Xlib's headers
// name types Window and Screen of their own, so they live in this file alone, apart
// from the program's types of the same names.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include "xlib_watch.h"

namespace platform::intuition {
namespace {

void (*lostHandler)(const char* displayName, bool survived) = nullptr;
Display* watched = nullptr;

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

void watchXDisplayOf(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    if (info.info.x11.display == watched) return;
    watched = info.info.x11.display;
    XSetIOErrorExitHandler(watched, &onConnectionLost, nullptr);
}

}  // namespace platform::intuition
