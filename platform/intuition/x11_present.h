// Showing frames that lie in shared memory in an X window (x11_present.cpp): the X
// server copies them from the segment with MIT-SHM, and tells us when it is done.
// Nothing of Xlib shows here.
#pragma once

#include <SDL.h>

struct SharedPixels;

namespace platform::intuition {

struct X11Present;

// The window's presenter when its display is an X server on this machine with
// shared memory and a visual whose pixels are B, G, R, X bytes; null otherwise.
X11Present* openX11Present(SDL_Window* window);
void closeX11Present(X11Present* present);

// Asks the server to copy the rectangle of the segment at (sourceX, sourceY), rows
// `bytesPerRow` apart, to (x, y) of the window, and returns without waiting for it.
// False when the segment cannot be attached (the caller copies then).
bool putShared(X11Present* present, const SharedPixels& pixels, int sourceX, int sourceY, int x,
               int y, int width, int height);

// While the video runs, the platform's reader of shared segments is this X server:
// a segment is written again only once the server has done with the copies from it.
void startSharedReader();
void stopSharedReader();

}  // namespace platform::intuition
