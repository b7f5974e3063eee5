// graphics: bitmaps, the copy of a bitmap into a window, the wait for the display.
#pragma once

#include <cstdint>

#include "exec.h"
#include "tags.h"

// Pixels in the layout of the display: 4 bytes each, B, G, R, X in memory.
struct BitMap;

struct ViewPortDisplay;  // the platform's own: the display behind a view port

// The display area a window's screen occupies; waited on by WaitBOVP.
struct ViewPort {
    uint32_t refreshHz;
    // Set by the window system; null for a view port of no window.
    struct ViewPortDisplay* display = nullptr;
};

struct RastPortSink;  // the platform's own: how a window takes copies into it

struct RastPort {
    struct BitMap* BitMap;
    // Null for a rast port of a plain bitmap; set by the window system for a window.
    struct RastPortSink* sink;
};

constexpr Tag BMATags_Friend = 0x80000000u;       // a bitmap whose layout the new one takes
constexpr Tag BMATags_Displayable = 0x80000004u;  // the bitmap can be copied to the display

constexpr uint32_t BMA_HEIGHT = 0;        // height in rows
constexpr uint32_t BMA_ACTUALWIDTH = 20;  // width in pixels

struct GraphicsIFace : Interface {
    BitMap* (*allocBitMap)(uint32_t width, uint32_t height, uint32_t depth, const TagItem* tags);
    void (*FreeBitMap)(BitMap* bitmap);
    uint32_t (*GetBitMapAttr)(const BitMap* bitmap, uint32_t attribute);
    // Copies a width x height block (minterm 0xC0: plain copy). Nothing is written
    // outside the destination or read outside the source.
    void (*BltBitMapRastPort)(const BitMap* source, int16_t sourceX, int16_t sourceY,
                              RastPort* destination, int16_t destX, int16_t destY, int16_t width,
                              int16_t height, uint8_t minterm);
    // Returns when the display has passed the bottom of the viewport.
    void (*WaitBOVP)(ViewPort* viewport);

    // A bitmap of width x height pixels, or null.
    template <class... A>
    BitMap* AllocBitMapTags(uint32_t width, uint32_t height, uint32_t depth, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return allocBitMap(width, height, depth, list.data());
    }
};
