// keymap inside the platform: what exec's table of libraries calls.
#pragma once

#include "keymap.h"

namespace platform::keymap {

// The interface table handed out as "main", version 1. The default map needs no
// start.
KeymapIFace* interface();

}  // namespace platform::keymap
