// intuition inside the platform: what graphics needs to know about windows.
#pragma once

#include <SDL.h>

#include "graphics.h"
#include "intuition.h"

namespace platform::intuition {

// The SDL window whose RastPort this is, or null when no open window owns it.
SDL_Window* sdlWindowOf(const RastPort* rastPort);

// Called after every copy into a window's RastPort. With VORTHANE_FRAMES=N set, the
// Nth copy makes the window post a close message, as if the user had asked.
void frameCopied(const RastPort* rastPort);

// The raw key code (platform/common/rawkeys.h) of an SDL scancode, or rawkey::None.
uint8_t rawKeyOf(SDL_Scancode scancode);

// The qualifier bits (keymap.h) of an SDL modifier state.
uint16_t qualifierOf(uint16_t sdlModifiers);

}  // namespace platform::intuition
