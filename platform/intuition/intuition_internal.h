// intuition inside the platform: what exec's table of libraries calls.
#pragma once

#include "intuition.h"

namespace platform::intuition {

// Starts SDL's video and events on a real display (or the driver SDL_VIDEODRIVER
// names); false, said on stderr, when there is none.
bool openLibrary();
// At the first open of any library, before nova's driver starts loading on a thread:
// what the video's start reads from the environment is set, and SDL's one library of
// its own (the session bus's) is loaded now on this thread, so that SDL's video start
// later never waits on that load (the dynamic loader serves one load at a time).
void prepareLibrary();
// Stops SDL's video and events; every window has been closed by then.
void closeLibrary();

// The interface table handed out as "main", version 1.
IntuitionIFace* interface();

}  // namespace platform::intuition
