// graphics inside the platform: what exec's table of libraries calls.
#pragma once

#include "graphics.h"

namespace platform::graphics {

// The interface table handed out as "main", version 1. The library needs no start:
// bitmaps are host memory and the display clock starts at the first wait.
GraphicsIFace* interface();

}  // namespace platform::graphics
