// Watching the X connection SDL opens (xlib_watch.cpp). Nothing of Xlib shows here.
#pragma once

#include <SDL.h>

namespace platform::intuition {

// From now on, an X connection breaking calls onLost with the display's name, from
// inside whatever Xlib call found the break. `survived`: the connection is a
// watched window's, and Xlib only marks it dead when onLost returns; otherwise (SDL
// still opening the connection or its first window) Xlib ends the process with
// exit(1) once onLost returns, so onLost ends it itself. An error the server answers
// a request with is said once for each request and error, and no longer ends the
// process either.
void watchXlib(void (*onLost)(const char* displayName, bool survived));

// False when the window is an X window that is not viewable yet (a window manager
// has it mapped, but not yet its frame): the server refuses the input focus to such
// a window. True for any other window.
bool focusable(SDL_Window* window);

// The display of this window, when it is an X display, gets an exit handler that
// returns: a break there no longer ends the process. A Wayland display is only
// remembered, for waylandConnectionBroken.
void watchXDisplayOf(SDL_Window* window);

// True when the remembered Wayland display's connection has failed (the compositor
// ended): SDL then only queues one SDL_QUIT, which says nothing of why. Reads only
// what libwayland keeps in memory.
bool waylandConnectionBroken();

// True when the watched display's connection has broken. Reads only what the
// connection keeps in memory: a signal handler may ask.
bool xConnectionBroken();

// True when the watched display's connection has broken without Xlib noticing: the
// Vulkan driver presents through the same connection (its XCB side), and when it is
// the one to meet the break, the next Xlib request would write into a connection
// left in pieces. The loss is then told as if Xlib had found it.
bool xConnectionBrokenUnseen();

// Runs `step` with a bound on the X display's answers: when it has not returned within
// `limitMs`, the process's connections to the display DISPLAY names are shut, so that
// the wait inside Xlib or xcb ends as a broken connection's does (the connection's
// start fails; a round trip calls the I/O error handler, as for a server that ended).
// Should even that not end it within another `limitMs`, `held` is called from another
// thread, and must end the process. Returns what `step` returned, and false when its
// time ran out.
bool withinXAnswer(int limitMs, bool (*step)(void* context), void* context, void (*held)());
// True from the moment a bounded step's time ran out until the next bounded step: a
// break seen since is that bound's doing.
bool xAnswerOverdue();

// A key of the X display that SDL does not report: SDL reads every key event but
// sends an SDL key event only for the key codes it could name when its video started
// (a code given a key later, as by a remapping, is dropped), and SDL 3 under the SDL 2
// interface sends one with no scancode (SDL_SCANCODE_UNKNOWN) for a key it cannot
// name there. With SDL's window-system events on (SDL_SYSWMEVENT, passed on before
// SDL handles the X event itself) we see them all.
struct XKey {
    unsigned keycode;  // the X key code, 8 to 255
    bool down;
};
// True when ahead[0] is an X key press or release that SDL does not turn into a key
// event naming the key: the rest of `ahead` (count events in all) is what SDL queued
// after it, and for a key SDL knows the event right after it is that key's event.
// The release half of an autorepeat (a release followed at once by the press of the
// same key at the same moment, which SDL also does not send) is not one.
bool unreportedXKey(const SDL_Event* ahead, int count, XKey* key);
// Whether SDL passes on the X display's events (SDL_SYSWMEVENT) for unreportedXKey:
// only when SDL's video runs on X11.
void passXEventsOn();

}  // namespace platform::intuition
