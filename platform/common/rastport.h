// Rast ports inside the platform. A rast port of a plain bitmap is written in host
// memory by graphics itself; a window's rast port carries a sink that the window
// system installs, and every copy into it goes through that sink. graphics clamps
// the rectangle to the sink's extent and to the source before calling it, so a sink
// never sees a rectangle outside what it offered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitmap.h"
#include "graphics.h"

struct RastPortSink {
    void* owner;
    // The size, in pixels, that a copy may cover now. False when the destination has
    // nothing to draw into (the owner says why); the copy then writes nothing.
    bool (*extent)(void* owner, int* width, int* height);
    // Writes `height` rows of `width` pixels (B, G, R, X bytes, rows `bytesPerRow`
    // apart from `pixels` on) at (x, y). The rectangle is never empty and lies inside
    // the last extent. False when nothing could be written (the owner says why).
    bool (*write)(void* owner, const uint8_t* pixels, size_t bytesPerRow, int x, int y,
                  int width, int height);
    // Called at the end of every copy into the rast port that reached the sink,
    // whether it wrote pixels or not, unless `write` failed.
    void (*copied)(void* owner);
    // Shows `width` x `height` pixels of shared memory, from (sourceX, sourceY) of the
    // source, at (x, y), without copying them here. False when this sink cannot read
    // shared memory; `write` is then the way. Null for a sink that never can.
    bool (*writeShared)(void* owner, const SharedPixels* pixels, int sourceX, int sourceY, int x,
                        int y, int width, int height);
};
