// Our B, G, R, X bytes as pixels of the X screens whose channels differ from them:
// exact values, each channel the nearest step of its width (a truncation would make
// every colour but black and white a step darker).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "screen_pixels.h"

namespace {

using platform::intuition::channelOfMask;
using platform::intuition::PixelLayout;
using platform::intuition::screenPixel;

PixelLayout layoutOf(unsigned long red, unsigned long green, unsigned long blue) {
    return {channelOfMask(red), channelOfMask(green), channelOfMask(blue)};
}

TEST(ScreenPixels, EachChannelIsTheNearestStepOfItsWidth) {
    for (const int bits : {5, 6, 8, 10}) {
        const platform::intuition::PixelChannel channel{0, bits};
        const int steps = (1 << bits) - 1;
        for (int value = 0; value <= 255; ++value) {
            const int scaled = static_cast<int>(platform::intuition::scaledChannel(value, channel));
            // |scaled / steps - value / 255| <= 1 / (2 * steps), in whole numbers.
            EXPECT_LE(std::abs(scaled * 255 - value * steps) * 2, 255)
                << value << " in " << bits << " bits gave " << scaled;
        }
    }
}

TEST(ScreenPixels, ExactPixelsOfEachLayout) {
    const PixelLayout rgb565 = layoutOf(0xF800, 0x07E0, 0x001F);
    const PixelLayout rgb30 = layoutOf(0x3FF00000, 0x000FFC00, 0x000003FF);
    const PixelLayout bgr24 = layoutOf(0x0000FF, 0x00FF00, 0xFF0000);
    struct Case {
        const char* what;
        const PixelLayout& layout;
        uint8_t r, g, b;
        uint32_t pixel;
    } cases[] = {
        {"16-bit black", rgb565, 0, 0, 0, 0x0000},
        {"16-bit white", rgb565, 255, 255, 255, 0xFFFF},
        {"16-bit grey: 16, 32, 16", rgb565, 128, 128, 128, 0x8410},
        {"16-bit: 1, 0, 31", rgb565, 5, 3, 252, 0x083F},
        {"16-bit: 0, 63, 12", rgb565, 1, 254, 100, 0x07EC},
        {"30-bit white", rgb30, 255, 255, 255, 0x3FFFFFFF},
        {"30-bit grey: 514 each", rgb30, 128, 128, 128, 0x20280A02},
        {"30-bit: 4, 1019, 401", rgb30, 1, 254, 100, 0x004FED91},
        {"24-bit, red lowest", bgr24, 0x12, 0x34, 0x56, 0x563412},
    };
    for (const Case& c : cases) {
        const uint8_t bgrx[4] = {c.b, c.g, c.r, 0xFF};
        EXPECT_EQ(screenPixel(bgrx, c.layout), c.pixel) << c.what;
    }
}

}  // namespace
