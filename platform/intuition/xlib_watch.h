// Watching the X connection SDL opens (xlib_watch.cpp). Nothing of Xlib shows here.
#pragma once

#include <SDL.h>

namespace platform::intuition {

// From now on, an X connection breaking calls onLost with the display's name, from
// inside whatever Xlib call found the break. `survived`: the connection is a
// watched window's, and Xlib only marks it dead when onLost returns; otherwise (SDL
// still opening the connection or its first window) Xlib ends the process with
// exit(1) once onLost returns, so onLost ends it itself.
void watchXlib(void (*onLost)(const char* displayName, bool survived));

// The display of this window, when it is an X display, gets an exit handler that
// returns: a break there no longer ends the process.
void watchXDisplayOf(SDL_Window* window);

// True when the watched display's connection has broken. Reads only what the
// connection keeps in memory: a signal handler may ask.
bool xConnectionBroken();

// True when the watched display's connection has broken without Xlib noticing: the
// Vulkan driver presents through the same connection (its XCB side), and when it is
// the one to meet the break, the next Xlib request would write into a connection
// left in pieces. The loss is then told as if Xlib had found it.
bool xConnectionBrokenUnseen();

}  // namespace platform::intuition
