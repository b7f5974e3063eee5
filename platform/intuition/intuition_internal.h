// intuition inside the platform: what exec's table of libraries calls.
#pragma once

#include "intuition.h"

namespace platform::intuition {

// Starts SDL's video and events on a real display (or the driver SDL_VIDEODRIVER
// names); false, said on stderr, when there is none.
bool openLibrary();
// Before any library opens: what the video's start reads from the environment.
void prepareLibrary();
// Stops SDL's video and events; every window has been closed by then.
void closeLibrary();

// The interface table handed out as "main", version 1.
IntuitionIFace* interface();

}  // namespace platform::intuition
