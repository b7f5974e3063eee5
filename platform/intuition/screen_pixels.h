// Our B, G, R, X bytes as a pixel of an X screen whose visual lays its channels out
// otherwise (16-bit 5-6-5, 30-bit 10-10-10, or 8-bit channels in another order): each
// channel scaled to its width, rounded to the nearest step, at its place. Nothing of
// Xlib shows here.
#pragma once

#include <cstdint>

namespace platform::intuition {

// A channel's place in a pixel of the visual: its lowest bit and its width.
struct PixelChannel {
    int shift = 0, bits = 0;
};

struct PixelLayout {
    PixelChannel red, green, blue;
};

// The channel a visual's mask (its red_mask, say) names.
inline PixelChannel channelOfMask(unsigned long mask) {
    PixelChannel c;
    if (!mask) return c;
    while (!(mask & 1)) {
        mask >>= 1;
        ++c.shift;
    }
    while (mask & 1) {
        mask >>= 1;
        ++c.bits;
    }
    return c;
}

// An 8-bit value in `c.bits` bits, rounded, at the channel's place.
inline uint32_t scaledChannel(uint32_t value, const PixelChannel& c) {
    if (c.bits == 8) return value << c.shift;
    return ((value * ((1u << c.bits) - 1) + 127) / 255) << c.shift;
}

// The pixel of the B, G, R, X bytes at `bgrx`.
inline uint32_t screenPixel(const uint8_t* bgrx, const PixelLayout& layout) {
    return scaledChannel(bgrx[2], layout.red) | scaledChannel(bgrx[1], layout.green) |
           scaledChannel(bgrx[0], layout.blue);
}

}  // namespace platform::intuition
