// The window's own icon: the 48-pixel desktop icon, which the build makes from the
// cube's picture (packaging/make_icon.cpp) and keeps in the binary, so that no file is
// looked for at run time. Window managers on X11 show it in their title bars and
// switchers; on Wayland the desktop entry's icon stands for the window instead.
#include <SDL.h>

#include "window_state.h"

namespace platform::intuition {
namespace {

constexpr int kIconSide = 48;
// RGB bytes, row by row, top row first.
const unsigned char kIconPixels[] = {
#include "window_icon.inc"
};
static_assert(sizeof kIconPixels == kIconSide * kIconSide * 3);

}  // namespace

void setWindowIcon(SDL_Window* window) {
    // SDL copies the pixels into the window's icon, so the surface only lends them.
    SDL_Surface* icon =
        SDL_CreateRGBSurfaceWithFormatFrom(const_cast<unsigned char*>(kIconPixels), kIconSide,
                                           kIconSide, 24, kIconSide * 3, SDL_PIXELFORMAT_RGB24);
    // Without memory for the surface the window goes without an icon of its own.
    if (!icon) return;
    SDL_SetWindowIcon(window, icon);
    SDL_FreeSurface(icon);
}

}  // namespace platform::intuition
