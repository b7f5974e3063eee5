// Showing frames that lie in shared memory in an X window (x11_present.cpp): the X
// server copies them from the segment with MIT-SHM, and tells us when it is done.
// Nothing of Xlib shows here.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "settings.h"

namespace platform {
class FrameReader;
}

namespace platform::intuition {

struct X11Present;

// The window's own way to its X server: null when the window is not an X window,
// and also (with `unusable` saying why) when its visual cannot show our frames (not
// TrueColor, or not 16 or 32 bits a pixel). `way` is the window's: where it is Shared,
// frames in shared memory are put as they are where the visual's pixels are B, G, R, X
// bytes and the server has MIT-SHM, and it becomes Readback where they cannot be (now,
// or once the server refuses them); every other put converts the pixels on the way
// (putPixels).
X11Present* openX11Present(SDL_Window* window, FrameWay* way, std::string* unusable);
// The X display DISPLAY names, on a connection of its own that is closed again: false
// when it cannot be reached; else `unusable` says why its screen's default visual
// cannot show our frames (as openX11Present would), empty when it can. For saying
// why SDL's video did not start.
bool probeXScreen(std::string* unusable);
// `connected`: the display is still there to be told.
void closeX11Present(X11Present* present, bool connected);

// Puts `height` rows of `width` pixels (B, G, R, X bytes, rows `bytesPerRow` apart) at
// (x, y) of the window, converted to the visual's pixels; the server copies them off
// the connection. False when no image could be made.
bool putPixels(X11Present* present, const uint8_t* pixels, size_t bytesPerRow, int x, int y,
               int width, int height);
// The screen's pixels are our B, G, R, X bytes.
bool hasOurBytes(const X11Present* present);
// Frames in shared memory reach this window as they are.
bool sharesFrames(const X11Present* present);

// How the rows of a frame the server cannot read itself reach the window: the
// window's processor copy (its surface, or putPixels).
struct PixelsCopier {
    void* owner = nullptr;
    bool (*copy)(void* owner, const uint8_t* pixels, size_t bytesPerRow, int x, int y, int width,
                 int height) = nullptr;
};
void setCopier(X11Present* present, PixelsCopier copier);
// The window's reader of frames in shared memory (presenter.h): null for none.
FrameReader* readerOf(X11Present* present);
// Puts of frames in shared memory so far.
uint64_t sharedPuts(const X11Present* present);

// The last window has closed: errors of the server are no longer ours.
void stopSharedReader();

}  // namespace platform::intuition
