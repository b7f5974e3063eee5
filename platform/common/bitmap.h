// Bitmaps inside the platform. The GPU interface renders into a bitmap's pixels
// from its own memory; until the processor reads them, `gpu` says how to bring
// them in (wait for the submission, then hand over the current pixels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "graphics.h"

namespace platform {
class FramePresenter;
}  // namespace platform

struct BitMapGpuLink {
    void* owner;
    // Waits for pending GPU work on the bitmap and returns its current pixels
    // (same layout as BitMap::pixels). Called for every processor read.
    const uint8_t* (*sync)(void* owner, BitMap* bitmap);
    // The bitmap is about to be freed: the owner forgets it.
    void (*forget)(void* owner, BitMap* bitmap);
};

struct BitMap {
    uint32_t width;
    uint32_t height;
    uint32_t bytesPerRow;  // width * 4
    uint8_t* pixels;       // B, G, R, X per pixel, rows top first
    BitMapGpuLink gpu;     // owner null: the processor's pixels are current
    // How the pixels go with the bitmap (platform::releasePixels): null for std::free.
    // A GPU context that ends with its last frame in shared memory laid out like the
    // bitmap hands that memory over as the pixels instead of copying the frame out.
    void (*releasePixels)(BitMap* bitmap) = nullptr;
    // How the frames of the window this bitmap is a friend of (and of the window's own
    // bitmap) reach its screen: a GPU context draws the bitmap's frames into the
    // images it offers, and a copy into the window shows them (presenter.h).
    std::shared_ptr<platform::FramePresenter> presenter;
};

namespace platform {
// Lets the bitmap's pixels go, however they were had.
inline void releasePixels(BitMap* bitmap) {
    if (bitmap->releasePixels) {
        bitmap->releasePixels(bitmap);
    } else {
        std::free(bitmap->pixels);
    }
    bitmap->pixels = nullptr;
    bitmap->releasePixels = nullptr;
}

// The bitmap's current pixels, after any GPU work on it has finished.
inline const uint8_t* bitmapPixels(BitMap* bitmap) {
    if (bitmap->gpu.owner) return bitmap->gpu.sync(bitmap->gpu.owner, bitmap);
    return bitmap->pixels;
}

}  // namespace platform
