// What the sampler's filter codes do to a picture on the screen, read back pixel by
// pixel: which level of the picture is read, and whether one texel or an average of
// neighbours reaches each pixel.
#include "nova_support.h"

#include <sstream>

namespace novatest {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// A 32x32 picture with every level filled by hand, so that each channel answers one
// question about a pixel:
//   red   255 on level 1, green 255 on level 2 (both on levels 3 on, both 0 on
//         level 0): how much of each level reached the pixel;
//   blue  one-texel stripes, 0 on even columns and 255 on odd ones, on levels 0 and
//         1, and a flat 128 on the levels after: a pixel centre put on a boundary
//         between two stripes is 128 when filtered linearly, 0 or 255 when nearest.
constexpr uint32_t kSide = 32;
constexpr uint32_t kLevels = 6;

std::vector<uint8_t> levelPixels(uint32_t level) {
    const uint32_t side = kSide >> level;
    std::vector<uint8_t> rgba(size_t(side) * side * 4);
    for (uint32_t y = 0; y < side; ++y) {
        for (uint32_t x = 0; x < side; ++x) {
            uint8_t* p = &rgba[(size_t(y) * side + x) * 4];
            p[0] = level == 1 || level >= 3 ? 255 : 0;
            p[1] = level >= 2 ? 255 : 0;
            p[2] = level <= 1 ? (x % 2 ? 255 : 0) : 128;
            p[3] = 255;
        }
    }
    return rgba;
}

// The bitmap is 16 x 8 pixels and the quad covers it.
constexpr uint32_t kWidth = 16;
constexpr uint32_t kHeight = 8;

enum class View {
    // Two texels of level 0 a pixel across and 2.4 down: the level of detail is
    // log2(2.4), about 1.26, so the nearest level is 1 and blending between levels
    // takes about a quarter of level 2. u starts one texel in, which puts every pixel
    // centre on a boundary between two stripes on level 0 (texel 2x + 2) and on
    // level 1 (texel x + 1).
    Minified,
    // From the centre of column 0 to the centre of column 1 across the 16 pixels:
    // eight pixels a texel, on level 0.
    Magnified,
};

enum class Levels { First, Second, SecondAndThird };

struct Case {
    const char* name;
    uintptr_t minFilter;
    uintptr_t magFilter;  // the other way from the filter under test, so a swap shows
    View view;
    Levels levels;  // for Minified
    bool linear;    // within a level
};

const Case kCases[] = {
    {"MinNearest", GPU_FILTER_NEAREST, GPU_FILTER_LINEAR, View::Minified, Levels::First, false},
    {"MinLinear", GPU_FILTER_LINEAR, GPU_FILTER_NEAREST, View::Minified, Levels::First, true},
    {"MinNearestMipNearest", GPU_FILTER_NEAREST_MIP_NEAREST, GPU_FILTER_LINEAR, View::Minified,
     Levels::Second, false},
    {"MinLinearMipNearest", GPU_FILTER_LINEAR_MIP_NEAREST, GPU_FILTER_NEAREST, View::Minified,
     Levels::Second, true},
    {"MinNearestMipLinear", GPU_FILTER_NEAREST_MIP_LINEAR, GPU_FILTER_LINEAR, View::Minified,
     Levels::SecondAndThird, false},
    {"MinLinearMipLinear", GPU_FILTER_LINEAR_MIP_LINEAR, GPU_FILTER_NEAREST, View::Minified,
     Levels::SecondAndThird, true},
    {"MagNearest", GPU_FILTER_LINEAR_MIP_LINEAR, GPU_FILTER_NEAREST, View::Magnified, Levels::First,
     false},
    {"MagLinear", GPU_FILTER_NEAREST, GPU_FILTER_LINEAR, View::Magnified, Levels::First, true},
};

// Empty when the pixel at column x shows what the case expects, else why not.
std::string mismatch(const Case& c, Bitmap::Rgb got, uint32_t x) {
    std::ostringstream why;
    if (c.view == View::Magnified) {
        if (got.r > 2 || got.g > 2) why << "not level 0; ";
        // Column 1's share grows from 1/32 to 31/32 across the pixels.
        const int ramp = int(std::lround(255.0 * (x + 0.5) / kWidth));
        const int edge = x < kWidth / 2 ? 0 : 255;
        const int want = c.linear ? ramp : edge;
        if (std::abs(got.b - want) > 6)
            why << "blue " << got.b << ", want " << want << (c.linear ? " (a ramp)" : " (an edge)");
        return why.str();
    }
    switch (c.levels) {
        case Levels::First:
            if (got.r > 2 || got.g > 2) why << "not level 0 alone; ";
            break;
        case Levels::Second:
            if (got.r < 253 || got.g > 2) why << "not level 1 alone; ";
            break;
        case Levels::SecondAndThird:
            // The exact share depends on how the device takes the logarithm.
            if (got.g < 20 || got.g > 120 || std::abs(got.r + got.g - 255) > 6)
                why << "not a blend of most of level 1 and some of level 2; ";
            break;
    }
    if (c.linear && std::abs(got.b - 128) > 8) why << "blue " << got.b << " is not the average";
    if (!c.linear && std::abs(got.b - 128) < 60) why << "blue " << got.b << " is an average";
    return why.str();
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FilteringTest : public NovaTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FilteringTest, PixelsShowTheLevelsAndFilter) {
    const Case& c = GetParam();
    Bitmap bitmap(kWidth, kHeight);
    target(bitmap);
    GpuShaderPipeline* pipeline = link("tex", kTexVert, "texf", kTexFrag);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);

    float u0, u1, v0, v1;
    if (c.view == View::Minified) {
        u0 = 1.0f / kSide;
        u1 = u0 + 1.0f;
        v0 = 0.0f;
        v1 = 2.4f * kHeight / kSide;
    } else {
        u0 = 0.5f / kSide;
        u1 = 1.5f / kSide;
        v0 = 0.5f / kSide;
        v1 = 1.5f / kSide;
    }
    Mesh mesh;
    mesh.quad(-1, -1, 1, 1, 0, 0, 0, 0, false, /*textured=*/true);
    for (Vertex& v : mesh.vertices) {
        v.a = u0 + v.a * (u1 - u0);
        v.b = v0 + v.b * (v1 - v0);
    }
    GpuVertexBuffer* vbo = upload(mesh, 2);

    uint32_t err = 99;
    GpuTexture* texture = ctx->CreateTexture(&err, GPU_TEXTURE_2D, GPU_COMPONENTS_RGBA,
                                             GPU_ELEMENT_UNORM8, kSide, kSide, 1, 1, 0);
    ASSERT_EQ(err, GPU_OK);
    for (uint32_t level = 0; level < kLevels; ++level) {
        ASSERT_EQ(ctx->TexUpdateImage(texture, levelPixels(level).data(), level, 0, 0, 0), GPU_OK)
            << "level " << level;
    }
    GpuSampler* sampler = ctx->CreateTexSampler(&err);
    ASSERT_EQ(err, GPU_OK);
    ASSERT_EQ(ctx->TSSetParametersTags(sampler, GPUSAMP_WrapS, GPU_WRAP_REPEAT, GPUSAMP_WrapT,
                                       GPU_WRAP_REPEAT, GPUSAMP_MinFilter, c.minFilter,
                                       GPUSAMP_MagFilter, c.magFilter, TAG_DONE),
              GPU_OK);
    ASSERT_EQ(ctx->BindTexture(nullptr, 0, texture, sampler), GPU_OK);
    clear(0, 0, 0);
    ASSERT_EQ(draw(vbo, 6), GPU_OK);
    submit();

    int wrong = 0;
    std::ostringstream report;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const Bitmap::Rgb got = bitmap.at(x, y);
            const std::string why = mismatch(c, got, x);
            if (why.empty()) continue;
            if (wrong++ < 4)
                report << "\n  (" << x << "," << y << ") = (" << got.r << "," << got.g << ","
                       << got.b << "): " << why;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << kWidth * kHeight << " pixels" << report.str();
}

INSTANTIATE_TEST_SUITE_P(Codes, FilteringTest, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Mip-maps the context derives from level 0, read texel by texel (texelFetch of one
// level into a bitmap of that level's size), against a box filter of this test's
// own: each texel of a level is the mean of the 2x2 texels of the level above that it
// covers, rounded; a side of one texel stands for both texels along it. The texels
// are counted from v = 0, the picture's last row, as the texture holds them: on an
// odd height it is the picture's first row that no texel below covers. One-texel
// stripes across and down are the pictures where a filter that skips rows or columns
// shows (they come out 0 or 255 instead of grey); noise on odd sides shows a texel
// taken from the wrong place or channel.
enum class Picture { RowStripes, ColumnStripes, Noise };

struct MipCase {
    const char* name;
    uint32_t width, height;
    Picture picture;
};

const MipCase kMipCases[] = {
    {"RowStripes100", 100, 100, Picture::RowStripes},
    {"ColumnStripes100", 100, 100, Picture::ColumnStripes},
    {"RowStripes23x37", 23, 37, Picture::RowStripes},
    {"ColumnStripes37x23", 37, 23, Picture::ColumnStripes},
    {"Noise37x23", 37, 23, Picture::Noise},
    {"RowStripesOneWide", 1, 9, Picture::RowStripes},
    {"ColumnStripesOneHigh", 9, 1, Picture::ColumnStripes},
};

std::vector<uint8_t> pictureOf(const MipCase& c) {
    std::vector<uint8_t> rgba(size_t(c.width) * c.height * 4);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < c.height; ++y) {
        for (uint32_t x = 0; x < c.width; ++x) {
            uint8_t* p = &rgba[(size_t(y) * c.width + x) * 4];
            for (int channel = 0; channel < 4; ++channel) {
                noise = noise * 1103515245u + 12345u;
                switch (c.picture) {
                    // Red and blue on one phase, green on the other.
                    case Picture::RowStripes: p[channel] = (y + channel) % 2 ? 255 : 0; break;
                    case Picture::ColumnStripes: p[channel] = (x + channel) % 2 ? 255 : 0; break;
                    case Picture::Noise: p[channel] = uint8_t(noise >> 24); break;
                }
            }
        }
    }
    return rgba;
}

struct Level {
    uint32_t width, height;
    std::vector<uint8_t> rgba;
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

Level boxFiltered(const Level& above) {
    Level below{std::max(1u, above.width / 2), std::max(1u, above.height / 2), {}};
    below.rgba.resize(size_t(below.width) * below.height * 4);
    for (uint32_t y = 0; y < below.height; ++y) {
        const uint32_t rows[2] = {std::min(2 * y, above.height - 1),
                                  std::min(2 * y + 1, above.height - 1)};
        for (uint32_t x = 0; x < below.width; ++x) {
            const uint32_t columns[2] = {std::min(2 * x, above.width - 1),
                                         std::min(2 * x + 1, above.width - 1)};
            for (int channel = 0; channel < 4; ++channel) {
                int sum = 0;
                for (uint32_t row : rows)
                    for (uint32_t column : columns) sum += above.at(column, row)[channel];
                below.rgba[(size_t(y) * below.width + x) * 4 + channel] =
                    uint8_t(std::lround(sum / 4.0));
            }
        }
    }
    return below;
}

class MipMapTest : public NovaTest, public ::testing::WithParamInterface<MipCase> {};

TEST_P(MipMapTest, EveryLevelIsTheBoxFilterOfTheOneAbove) {
    const MipCase& c = GetParam();
    const std::vector<uint8_t> picture = pictureOf(c);
    // Level 0 from v = 0 up: the picture's rows the other way round.
    Level base{c.width, c.height, {}};
    for (uint32_t y = c.height; y-- > 0;) {
        const auto row = picture.begin() + ptrdiff_t(y) * c.width * 4;
        base.rgba.insert(base.rgba.end(), row, row + ptrdiff_t(c.width) * 4);
    }
    std::vector<Level> levels{base};
    while (levels.back().width > 1 || levels.back().height > 1)
        levels.push_back(boxFiltered(levels.back()));

    uint32_t err = 99;
    GpuTexture* texture = ctx->CreateTexture(&err, GPU_TEXTURE_2D, GPU_COMPONENTS_RGBA,
                                             GPU_ELEMENT_UNORM8, c.width, c.height, 1, 1, 0);
    ASSERT_EQ(err, GPU_OK);
    ASSERT_EQ(ctx->TexUpdateImage(texture, picture.data(), 0, 0, c.width * 4, 0), GPU_OK);
    ASSERT_EQ(ctx->GenerateMipMaps(texture, 0, 1000), GPU_OK);
    GpuSampler* sampler = ctx->CreateTexSampler(&err);
    ASSERT_EQ(err, GPU_OK);
    ASSERT_EQ(ctx->BindTexture(nullptr, 0, texture, sampler), GPU_OK);
    Mesh mesh;
    mesh.quad(-1, -1, 1, 1, 0, 0, 0, 0, false, /*textured=*/true);
    GpuVertexBuffer* vbo = upload(mesh, 2);

    for (uint32_t n = 1; n < levels.size(); ++n) {
        const Level& want = levels[n];
        // The texel under the pixel's centre, unfiltered.
        const std::string level = std::to_string(n);
        const std::string fetch =
            "#version 450\n"
            "layout(location = 0) in vec2 uv;\n"
            "layout(set = 0, binding = 1) uniform sampler2D picture;\n"
            "layout(location = 0) out vec4 outColour;\n"
            "void main() {\n"
            "  ivec2 texel = ivec2(uv * vec2(textureSize(picture, " +
            level +
            ")));\n"
            "  outColour = texelFetch(picture, texel, " +
            level +
            ");\n"
            "}\n";
        GpuShaderPipeline* pipeline =
            link("tex", kTexVert, ("fetch" + level).c_str(), fetch.c_str());
        ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);
        Bitmap bitmap(want.width, want.height);
        target(bitmap);
        clear(0, 0, 0);
        ASSERT_EQ(draw(vbo, 6), GPU_OK);
        submit();
        int wrong = 0;
        std::ostringstream report;
        for (uint32_t y = 0; y < want.height; ++y) {
            for (uint32_t x = 0; x < want.width; ++x) {
                // The quad's v = 0 is at clip y = -1, the bitmap's last row.
                const uint8_t* p = want.at(x, want.height - 1 - y);
                const auto result = near(bitmap.at(x, y), {p[0], p[1], p[2]});
                if (!result && wrong++ < 4)
                    report << "\n  (" << x << "," << y << "): " << result.message();
            }
        }
        EXPECT_EQ(wrong, 0) << "level " << n << " (" << want.width << "x" << want.height << ")"
                            << report.str();
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, MipMapTest, ::testing::ValuesIn(kMipCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace novatest
