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
    {"MagNearest", GPU_FILTER_LINEAR_MIP_LINEAR, GPU_FILTER_NEAREST, View::Magnified,
     Levels::First, false},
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

}  // namespace
}  // namespace novatest
