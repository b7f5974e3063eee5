// Showing frames that lie in shared memory in an X window (x11_present.cpp): the X
// server copies them from the segment with MIT-SHM, and tells us when it is done.
// Nothing of Xlib shows here.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct SharedPixels;

namespace platform {
// Whether VORTHANE_FAULTS asks this attach of shared memory to fail (windows.cpp).
bool attachFaultAsked();
}  // namespace platform

namespace platform::intuition {

struct X11Present;

// The window's own way to its X server: null when the window is not an X window,
// and also (with `unusable` saying why) when its visual cannot show our frames (not
// TrueColor, or not 16 or 32 bits a pixel). With `share`, frames in shared memory
// are put as they are where the visual's pixels are B, G, R, X bytes and the server
// has MIT-SHM; every other put converts the pixels on the way (putPixels).
X11Present* openX11Present(SDL_Window* window, bool share, std::string* unusable);
// `connected`: the display is still there to be told.
void closeX11Present(X11Present* present, bool connected);

// Asks the server to copy the rectangle of the segment at (sourceX, sourceY), rows
// `bytesPerRow` apart, to (x, y) of the window, and returns without waiting for it.
// False when the segment cannot be attached (the caller copies then).
bool putShared(X11Present* present, const SharedPixels& pixels, int sourceX, int sourceY, int x,
               int y, int width, int height);

// Puts `height` rows of `width` pixels (B, G, R, X bytes, rows `bytesPerRow` apart) at
// (x, y) of the window, converted to the visual's pixels; the server copies them off
// the connection. False when no image could be made.
bool putPixels(X11Present* present, const uint8_t* pixels, size_t bytesPerRow, int x, int y,
               int width, int height);
// The screen's pixels are our B, G, R, X bytes.
bool hasOurBytes(const X11Present* present);
// Frames in shared memory reach this window as they are.
bool sharesFrames(const X11Present* present);

// While the video runs, the platform's reader of shared segments is this X server:
// a segment is written again only once the server has done with the copies from it.
void startSharedReader();
void stopSharedReader();

}  // namespace platform::intuition
