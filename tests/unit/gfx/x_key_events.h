// X key events as SDL passes them on (SDL_SYSWMEVENT) for keys it does not report
// itself, made here without Xlib's names reaching the tests (x_key_events.cpp).
#pragma once

#include <SDL.h>

namespace testsupport {

// Queues an X key press or release of `keycode` at `time` (the server's
// milliseconds), as SDL queues the X events it passes on. False when SDL refused it.
bool pushXKey(bool down, unsigned keycode, unsigned long time);

}  // namespace testsupport
