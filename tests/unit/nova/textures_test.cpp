// Refusals of textures and samplers, and their destruction while bound.
#include "nova_support.h"

namespace novatest {
namespace {

using TextureRefusals = NovaTest;

TEST_F(TextureRefusals, CreateServesOnlyMipMappable2DFourByteTexturesInRange) {
    uint32_t err = 0;
    // The accepted combination is type 1, components 5, element 0, 4 by 4, depth 1, mipmapped 1,
    // usage 0. Each row departs from it in one column, so the code it expects belongs to that
    // column alone; 16385 is one more than 16384.
    struct Case {
        const char* name;
        uint32_t type, components, element, width, height, depth, mipmapped, usage, code;
    } cases[] = {
        {"not 2D", 2, 5, 0, 4, 4, 1, 1, 0, GPU_ERR_UNSUPPORTED},
        {"not four components", 1, 4, 0, 4, 4, 1, 1, 0, GPU_ERR_UNSUPPORTED},
        {"not 8-bit", 1, 5, 1, 4, 4, 1, 1, 0, GPU_ERR_UNSUPPORTED},
        {"other usage", 1, 5, 0, 4, 4, 1, 1, 3, GPU_ERR_UNSUPPORTED},
        {"no width", 1, 5, 0, 0, 4, 1, 1, 0, GPU_ERR_ILLEGAL_INPUT},
        {"no height", 1, 5, 0, 4, 0, 1, 1, 0, GPU_ERR_ILLEGAL_INPUT},
        {"too wide", 1, 5, 0, 16385, 4, 1, 1, 0, GPU_ERR_ILLEGAL_INPUT},
        {"deeper than 1", 1, 5, 0, 4, 4, 2, 1, 0, GPU_ERR_ILLEGAL_INPUT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ctx->CreateTexture(&err, c.type, c.components, c.element, c.width, c.height,
                                     c.depth, c.mipmapped, c.usage),
                  nullptr)
            << c.name;
        // The code comes back through err, which all rows share, so it is compared straight after
        // each call.
        EXPECT_EQ(err, c.code) << c.name;
    }
}

TEST_F(TextureRefusals, UpdatesParametersAndMipMapsStayInsideTheTexture) {
    uint32_t err = 0;
    // 5 by 3 halves, rounding down, to 2 by 1 and then 1 by 1, which makes the three levels 0, 1
    // and 2 used below.
    GpuTexture* t = ctx->CreateTexture(&err, 1, 5, 0, 5, 3, 1, 1, 0);
    ASSERT_NE(t, nullptr);
    const uint8_t pixels[5 * 3 * 4] = {};
    // A row of 5 pixels at 4 bytes is 20 bytes, so only the null source is wrong here; the next
    // call has pixels but a row one byte short.
    EXPECT_EQ(ctx->TexUpdateImage(t, nullptr, 0, 0, 20, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->TexUpdateImage(t, pixels, 0, 0, 19, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->TexUpdateImage(t, pixels, 3, 0, 20, 0),
              GPU_ERR_ILLEGAL_INPUT);  // 3 levels: 0..2
    EXPECT_EQ(ctx->TexUpdateImage(t, pixels, 0, 1, 20, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->TexUpdateImage(t, pixels, 2, 0, 4, 0), GPU_OK);  // level 2 is 1x1
    EXPECT_EQ(ctx->SetTexParametersTags(t, GPUTEX_SourceForRed, 4, TAG_DONE), GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->SetTexParametersTags(t, 0x3010u, 0, TAG_DONE), GPU_ERR_UNSUPPORTED);
    // Level 3 does not exist in a texture with levels 0 to 2, whereas level 1 in the next call
    // does.
    EXPECT_EQ(ctx->GenerateMipMaps(t, 3, 1000), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->GenerateMipMaps(t, 1, 1), GPU_OK);
}

TEST_F(TextureRefusals, SamplerParametersTakeOnlyTheirCodes) {
    uint32_t err = 0;
    GpuSampler* s = ctx->CreateTexSampler(&err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ctx->TSSetParametersTags(s, GPUSAMP_WrapS, 3, TAG_DONE), GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->TSSetParametersTags(s, GPUSAMP_MinFilter, 6, TAG_DONE), GPU_ERR_UNSUPPORTED);
    // Filtering between mip levels belongs to minification, so this code is refused for the
    // magnifying filter although it is a filter code.
    EXPECT_EQ(
        ctx->TSSetParametersTags(s, GPUSAMP_MagFilter, GPU_FILTER_LINEAR_MIP_LINEAR, TAG_DONE),
        GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->TSSetParametersTags(s, 0x4005u, 0, TAG_DONE), GPU_ERR_UNSUPPORTED);
    // Two tags in one call: the result is GPU_OK only if the whole list is taken, not just its
    // first pair.
    EXPECT_EQ(ctx->TSSetParametersTags(s, GPUSAMP_WrapR, GPU_WRAP_MIRROR, GPUSAMP_WrapS,
                                       GPU_WRAP_CLAMP, TAG_DONE),
              GPU_OK);
}

using TextureLifetimes = NovaTest;

// Destroyed while bound: the unit is empty again, and a second destroy is harmless.
TEST_F(TextureLifetimes, DestroyedWhileBound) {
    uint32_t err = 0;
    GpuTexture* t = ctx->CreateTexture(&err, 1, 5, 0, 5, 3, 1, 1, 0);
    ASSERT_NE(t, nullptr);
    GpuSampler* s = ctx->CreateTexSampler(&err);
    ASSERT_NE(s, nullptr);
    // Both objects are still bound to unit 3 when they are destroyed, the sampler first. No result
    // is checked afterwards; the test passes by running to its end.
    ASSERT_EQ(ctx->BindTexture(nullptr, 3, t, s), GPU_OK);
    ctx->DestroySampler(s);
    ctx->DestroyTexture(t);
    ctx->DestroyTexture(t);
}

}  // namespace
}  // namespace novatest
