// Valid pictures of every kind the loader serves, checked pixel by pixel.
#include <cstdlib>

#include "picture_files.h"

namespace {

using namespace dtfiles;

// Four colours, alpha first, laid out so that no flip or mirror of the picture
// matches it: colour (x * 3 + y * 2 + x / 5) % 4, with the first row special.
constexpr Argb kColours[4] = {
    {255, 255, 0, 0}, {128, 0, 255, 0}, {0, 0, 0, 255}, {64, 255, 255, 255}};

int colourAt(uint32_t x, uint32_t y) {
    if (y == 0) return x == 0 ? 3 : 0;
    return static_cast<int>((x * 3 + y * 2 + x / 5) % 4);
}

// One PNG pixel format written, and what the reader must make of it.
struct PngCase {
    const char* name;
    uint32_t format;  // as written
    bool hasAlpha;
    bool gray;
    uint8_t depth;
};

// The colour as the written format holds it (gray keeps the red component).
Argb expected(const PngCase& c, Argb colour) {
    if (c.gray) colour.g = colour.b = colour.r;
    if (!c.hasAlpha) colour.a = 255;
    return colour;
}

void appendSample(Bytes& out, uint32_t format, Argb colour) {
    const uint8_t channels[4] = {colour.r, colour.g, colour.b, colour.a};
    const bool color = format & PNG_FORMAT_FLAG_COLOR;
    const bool alpha = format & PNG_FORMAT_FLAG_ALPHA;
    const bool wide = format & PNG_FORMAT_FLAG_LINEAR;
    auto put = [&](uint8_t v) {
        out.push_back(v);
        // A 16-bit sample v * 257 has both bytes equal to v, in either byte order;
        // only 0 and 255 keep their value through the linear scale.
        if (wide) out.push_back(v);
    };
    if (color) {
        put(channels[0]), put(channels[1]), put(channels[2]);
    } else {
        put(channels[0]);
    }
    if (alpha) put(channels[3]);
}

// A case prints as its name: in the test list that ctest reads and in failures.
void PrintTo(const PngCase& c, std::ostream* os) { *os << c.name; }

class PngFormats : public testing::TestWithParam<PngCase> {};

TEST_P(PngFormats, DecodesExactlyToArgbTopRowFirst) {
    const PngCase& c = GetParam();
    const uint32_t w = 37, h = 5;
    Bytes pixels, map;
    const bool mapped = c.format & PNG_FORMAT_FLAG_COLORMAP;
    const uint32_t sampleFormat = c.format & ~PNG_FORMAT_FLAG_COLORMAP;
    for (const Argb& colour : kColours) appendSample(map, sampleFormat, colour);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            if (mapped) {
                pixels.push_back(static_cast<uint8_t>(colourAt(x, y)));
            } else {
                appendSample(pixels, c.format, kColours[colourAt(x, y)]);
            }
        }
    }
    TempDir dir;
    const std::string path = dir.file("p.png");
    writeFile(path, png(pixels, w, h, c.format, mapped ? map : Bytes{}, mapped ? 4 : 0));

    Picture picture = load(path);
    ASSERT_TRUE(picture);
    const BitMapHeader* bmh = header(picture.get());
    ASSERT_TRUE(bmh);
    EXPECT_EQ(bmh->width, w);
    EXPECT_EQ(bmh->height, h);
    EXPECT_EQ(bmh->depth, c.depth);
    const std::vector<Argb> got = allPixels(picture.get());
    ASSERT_EQ(got.size(), size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            ASSERT_EQ(got[y * w + x], expected(c, kColours[colourAt(x, y)]))
                << "at " << x << "," << y;
        }
    }
}

// kColours' colour channels are all 0 or 255, so gray and linear 16-bit files
// carry them exactly. (Linear files with alpha are premultiplied, so not here.)
INSTANTIATE_TEST_SUITE_P(
    Loader, PngFormats,
    testing::Values(PngCase{"rgb", PNG_FORMAT_RGB, false, false, 24},
                    PngCase{"rgba", PNG_FORMAT_RGBA, true, false, 32},
                    PngCase{"gray", PNG_FORMAT_GRAY, false, true, 8},
                    PngCase{"grayAlpha", PNG_FORMAT_GA, true, true, 32},
                    PngCase{"palette", PNG_FORMAT_RGB_COLORMAP, false, false, 24},
                    PngCase{"paletteAlpha", PNG_FORMAT_RGBA_COLORMAP, true, false, 32},
                    PngCase{"rgb16", PNG_FORMAT_LINEAR_RGB, false, false, 24}),
    [](const testing::TestParamInfo<PngCase>& c) { return std::string(c.param.name); });

// JPEG: a 4x2 grid of 16x16 solid blocks, each a different colour.
constexpr uint8_t kBlocks[8][3] = {{220, 30, 30},   {30, 200, 40}, {40, 60, 220},  {240, 220, 40},
                                   {250, 250, 250}, {20, 20, 20},  {200, 40, 200}, {40, 200, 200}};

struct JpegCase {
    const char* name;
    int subsampling;
    int flags;
    bool gray;
};

void PrintTo(const JpegCase& c, std::ostream* os) { *os << c.name; }

class JpegKinds : public testing::TestWithParam<JpegCase> {};

TEST_P(JpegKinds, DecodesBlocksInPlaceWithOpaqueAlpha) {
    const JpegCase& c = GetParam();
    const int w = 64, h = 32;
    Bytes rgb;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* block = kBlocks[(y / 16) * 4 + x / 16];
            rgb.insert(rgb.end(), block, block + 3);
        }
    }
    TempDir dir;
    const std::string path = dir.file("p.jpg");
    writeFile(path, jpeg(rgb, w, h, TJPF_RGB, c.subsampling, c.flags));

    Picture picture = load(path);
    ASSERT_TRUE(picture);
    const BitMapHeader* bmh = header(picture.get());
    ASSERT_TRUE(bmh);
    EXPECT_EQ(bmh->width, w);
    EXPECT_EQ(bmh->height, h);
    EXPECT_EQ(bmh->depth, c.gray ? 8 : 24);
    const std::vector<Argb> got = allPixels(picture.get());
    ASSERT_EQ(got.size(), size_t(w * h));
    for (int i = 0; i < 8; ++i) {
        const uint8_t* block = kBlocks[i];
        int want[3] = {block[0], block[1], block[2]};
        if (c.gray) {
            const int luma = (299 * block[0] + 587 * block[1] + 114 * block[2] + 500) / 1000;
            want[0] = want[1] = want[2] = luma;
        }
        // The block's centre, away from edge ringing and chroma bleeding.
        const Argb p = got[size_t((i / 4) * 16 + 8) * w + (i % 4) * 16 + 8];
        EXPECT_EQ(p.a, 255) << "block " << i;
        EXPECT_NEAR(p.r, want[0], 8) << "block " << i;
        EXPECT_NEAR(p.g, want[1], 8) << "block " << i;
        EXPECT_NEAR(p.b, want[2], 8) << "block " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loader, JpegKinds,
    testing::Values(JpegCase{"baseline444", TJSAMP_444, 0, false},
                    JpegCase{"subsampled420", TJSAMP_420, 0, false},
                    JpegCase{"progressive", TJSAMP_444, TJFLAG_PROGRESSIVE, false},
                    JpegCase{"grayscale", TJSAMP_GRAY, 0, true}),
    [](const testing::TestParamInfo<JpegCase>& c) { return std::string(c.param.name); });

// CMYK files store 255 for "no ink"; K darkens every channel.
TEST(Loader, CmykJpegBecomesRgb) {
    const int w = 32, h = 16;
    // Left block: magenta ink only; right block: half black ink, nothing else.
    const uint8_t left[4] = {255, 0, 255, 255}, right[4] = {255, 255, 255, 128};
    Bytes cmyk;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = x < 16 ? left : right;
            cmyk.insert(cmyk.end(), p, p + 4);
        }
    }
    TempDir dir;
    const std::string path = dir.file("cmyk.jpg");
    writeFile(path, jpeg(cmyk, w, h, TJPF_CMYK, TJSAMP_444));
    Picture picture = load(path);
    ASSERT_TRUE(picture);
    const std::vector<Argb> got = allPixels(picture.get());
    ASSERT_EQ(got.size(), size_t(w * h));
    const Argb l = got[8 * w + 8], r = got[8 * w + 24];
    EXPECT_EQ(l.a, 255);
    EXPECT_NEAR(l.r, 255, 8);
    EXPECT_NEAR(l.g, 0, 8);
    EXPECT_NEAR(l.b, 255, 8);
    EXPECT_NEAR(r.r, 128, 8);
    EXPECT_NEAR(r.g, 128, 8);
    EXPECT_NEAR(r.b, 128, 8);
}

TEST(Loader, OnePixelPictures) {
    TempDir dir;
    const std::string pngPath = dir.file("one.png"), jpgPath = dir.file("one.jpg");
    writeFile(pngPath, png({10, 20, 30, 40}, 1, 1, PNG_FORMAT_RGBA));
    writeFile(jpgPath, jpeg({200, 100, 50}, 1, 1, TJPF_RGB, TJSAMP_444));
    for (const std::string& path : {pngPath, jpgPath}) {
        SCOPED_TRACE(path);
        Picture picture = load(path);
        ASSERT_TRUE(picture);
        const BitMapHeader* bmh = header(picture.get());
        ASSERT_TRUE(bmh);
        EXPECT_EQ(bmh->width, 1);
        EXPECT_EQ(bmh->height, 1);
        Argb p{};
        ASSERT_EQ(readPixels(picture.get(), &p, PBPAFMT_ARGB, 4, 0, 0, 1, 1), 1u);
        if (path == pngPath) {
            EXPECT_EQ(p, (Argb{40, 10, 20, 30}));
        } else {
            EXPECT_EQ(p.a, 255);
            EXPECT_NEAR(p.r, 200, 8);
            EXPECT_NEAR(p.g, 100, 8);
            EXPECT_NEAR(p.b, 50, 8);
        }
    }
}

// The demo's own picture: red quadrant top-left, yellow bottom-right.
TEST(Loader, ShippedTextureKeepsItsOrientation) {
    Picture picture = load(VORTHANE_SOURCE_DIR "/assets/texture.jpg");
    ASSERT_TRUE(picture);
    const BitMapHeader* bmh = header(picture.get());
    ASSERT_TRUE(bmh);
    ASSERT_EQ(bmh->width, 256);
    ASSERT_EQ(bmh->height, 256);
    const std::vector<Argb> got = allPixels(picture.get());
    ASSERT_EQ(got.size(), 256u * 256u);
    const Argb topLeft = got[20 * 256 + 70], bottomRight = got[230 * 256 + 230];
    EXPECT_GT(topLeft.r, 150);
    EXPECT_LT(topLeft.g, 80);
    EXPECT_LT(topLeft.b, 80);
    EXPECT_GT(bottomRight.r, 150);
    EXPECT_GT(bottomRight.g, 150);
    EXPECT_LT(bottomRight.b, 80);
}

}  // namespace
