// Bitmaps inside the platform. The GPU interface renders into a bitmap's pixels
// from its own memory; until the processor reads them, `gpu` says how to bring
// them in (wait for the submission, then hand over the current pixels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "graphics.h"

struct RastPortSink;
namespace platform {
struct CopySpan;
}

// A bitmap's current pixels in memory the window system can read without a copy
// (frame_memory.h), mapped here too.
struct SharedPixels {
    int segment;           // the memory's name here: its descriptor, or its segment id
    const uint8_t* base;   // where the memory is mapped in this process
    size_t offset;         // of the first row, from base
    size_t bytesPerRow;    // a multiple of 4, at least width * 4
    size_t segmentBytes;   // the memory's size
    int descriptor;        // the memory file's descriptor; -1: a System V segment
};

// Whoever reads shared segments on its own time (the window system's server): the
// memory of a segment is written again only after `wait`, and freed only after
// `forget`, which waits too. Installed by the window system while it runs.
struct SharedPixelsReader {
    void* owner;
    void (*wait)(void* owner, int segment);
    void (*forget)(void* owner, int segment);
    // The reader takes memory by descriptor (frame_memory.h); otherwise only System V
    // segments by id.
    bool byDescriptor;
};

struct BitMapGpuLink {
    void* owner;
    // Waits for pending GPU work on the bitmap and returns its current pixels
    // (same layout as BitMap::pixels). Called for every processor read.
    const uint8_t* (*sync)(void* owner, BitMap* bitmap);
    // The bitmap is about to be freed: the owner forgets it.
    void (*forget)(void* owner, BitMap* bitmap);
    // Copies the rectangle `span` of the bitmap (as the program asked it; clamped by
    // the callee to the window as a processor copy is) into a window through the
    // window's swapchain, and presents it. False when nothing could be shown (the
    // owner says why). Null when the owner cannot present.
    bool (*present)(void* owner, BitMap* bitmap, RastPortSink* sink, const platform::CopySpan& span);
    // Where the pixels live in shared memory: waits for pending GPU work like `sync`
    // and fills `out`; false (and `sync` is the way) when they are not shared.
    // Null for an owner that never shares.
    bool (*shared)(void* owner, BitMap* bitmap, SharedPixels* out);
    // The same without waiting: where the last frame submitted will lie, and the
    // submission that draws it (`frame`). Null for an owner that never shares.
    bool (*sharedAhead)(void* owner, BitMap* bitmap, SharedPixels* out, uint64_t* frame);
    // Whether submission `frame` has been drawn; waits for it when `wait`. 1 drawn,
    // 0 not yet (never when waiting), -1 it will not be shown (the owner says why).
    int (*frameDrawn)(void* owner, uint64_t frame, bool wait);
};

struct BitMap {
    uint32_t width;
    uint32_t height;
    uint32_t bytesPerRow;  // width * 4
    uint8_t* pixels;       // B, G, R, X per pixel, rows top first
    BitMapGpuLink gpu;     // owner null: the processor's pixels are current
    // How the pixels go with the bitmap (platform::releasePixels): null for std::free.
    // A GPU context that ends with its last frame in a shared segment laid out like the
    // bitmap hands the segment over as the pixels instead of copying the frame out.
    void (*releasePixels)(BitMap* bitmap) = nullptr;
    int pixelsSegment = -1;  // that memory's name (SharedPixels::segment)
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
    bitmap->pixelsSegment = -1;
}

// The bitmap's current pixels, after any GPU work on it has finished.
inline const uint8_t* bitmapPixels(BitMap* bitmap) {
    if (bitmap->gpu.owner) return bitmap->gpu.sync(bitmap->gpu.owner, bitmap);
    return bitmap->pixels;
}

// A copy into a window of a frame still being drawn is finished later (graphics
// keeps it): whoever is about to write or free a shared segment, a window or a
// bitmap finishes it first. `segment` -1 finishes it whatever it reads; otherwise only
// a copy that reads that segment is finished.
inline void (*&pendingCopyFinisher())(int segment) {
    static void (*finisher)(int segment) = nullptr;
    return finisher;
}
inline void finishPendingCopy(int segment = -1) {
    if (void (*finish)(int) = pendingCopyFinisher()) finish(segment);
}

// The reader of shared segments now, or null.
inline const SharedPixelsReader*& sharedPixelsReader() {
    static const SharedPixelsReader* reader = nullptr;
    return reader;
}
}  // namespace platform
