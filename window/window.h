// The program's window, its back-buffer and the copy of the back-buffer into it.
#pragma once

#include <cstdint>

#include "kazmath.h"
#include "libraries.h"

// Opens the 400 x 400 window titled programName; null after printing the failure.
Window* openProgramWindow(const char* programName);

// Both titles become titleText, which must live until the window is closed.
void setWindowTitles(Window* window, const char* titleText);

// The interior's size; false after printing the failure.
bool queryInnerSize(Window* window, uint32_t* width, uint32_t* height);

// A back-buffer of width x height in the window's layout; null after printing the failure.
BitMap* allocBackBuffer(Window* window, uint32_t width, uint32_t height);

// Copies the top-left width x height of the back-buffer into the window's interior.
void copyToWindow(Window* window, BitMap* backBuffer, uint32_t width, uint32_t height);

// Waits for the display, lowers width and height to the interior's current size and
// copies that much.
void presentFrame(Window* window, BitMap* backBuffer, uint32_t* width, uint32_t* height);

// After new-size messages: queries the new size, replaces the back-buffer when it has
// become too small (rebinding it as the colour target), rebinds the depth target and
// calls resize. False after printing the failure; *backBuffer is then null when the
// replacement could not be allocated.
bool reactToNewSize(Window* window, GpuContext* context, BitMap** backBuffer, uint32_t* width,
                    uint32_t* height, kmMat4* projectionMatrix);
