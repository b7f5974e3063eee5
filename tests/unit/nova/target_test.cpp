// Refusals of the render target's operations: binding and clearing.
#include "nova_support.h"

namespace novatest {
namespace {

using TargetRefusals = NovaTest;

TEST_F(TargetRefusals, BindRenderTargetTakesOnlyOurAttachmentsAndUsableBitmaps) {
    // The attachment cases below share this one 4 by 4 bitmap, which leaves the attachment, the
    // tags or the state as the thing refused.
    Bitmap bitmap(4, 4);
    BitMap* bm = bitmap.get();
    // The address of a local object stands in for a foreign render state; it is non-null and
    // cannot be the context's own.
    GpuRenderState* other = reinterpret_cast<GpuRenderState*>(&bitmap);
    EXPECT_EQ(ctx->BindRenderTargetTags(nullptr, 7, GPUTAG_ColourBitMap, bm, TAG_DONE),
              GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, TAG_DONE),
              GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_DEPTH, GPUTAG_DepthBuffer, 5, TAG_DONE),
              GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(
        ctx->BindRenderTargetTags(other, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap, bm, TAG_DONE),
        GPU_ERR_UNSUPPORTED);
    // A copy is altered so that the bitmap itself keeps its true row length. Four pixels of four
    // bytes take 16 bytes, so 20 does not match the width.
    BitMap odd = *bm;
    odd.bytesPerRow = 20;
    EXPECT_EQ(
        ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap, &odd, TAG_DONE),
        GPU_ERR_ILLEGAL_INPUT);
    BitMap huge = *bm;
    // 1,048,576 pixels a side with rows of 4,194,304 bytes: the row length agrees with the width,
    // which leaves the size as the reason for refusal.
    huge.width = huge.height = 1u << 20;
    huge.bytesPerRow = huge.width * 4;
    EXPECT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap, &huge,
                                        TAG_DONE),
              GPU_ERR_ILLEGAL_INPUT);
}

TEST_F(TargetRefusals, ClearNeedsATargetAndValuesInRange) {
    Bitmap bitmap(4, 4);
    const float colour[4] = {0, 0, 0, 1};
    const double depth = 1.0;
    const double badDepth = 2.0;
    const uint32_t stencil = 0;
    // Nothing bound yet.
    EXPECT_EQ(ctx->Clear(nullptr, colour, &depth, nullptr), GPU_ERR_ILLEGAL_INPUT);
    target(bitmap);
    EXPECT_EQ(ctx->Clear(nullptr, colour, &badDepth, nullptr), GPU_ERR_ILLEGAL_INPUT);
    // The stencil value 0 is harmless in itself, so asking for a stencil clear at all is what is
    // unsupported.
    EXPECT_EQ(ctx->Clear(nullptr, colour, &depth, &stencil), GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->Clear(nullptr, nullptr, nullptr, nullptr), GPU_OK);
    EXPECT_EQ(ctx->Clear(nullptr, colour, nullptr, nullptr), GPU_OK);
    EXPECT_NE(ctx->Submit(nullptr), 0u);  // the error pointer may be null
}

}  // namespace
}  // namespace novatest
