// What a draw refuses before anything is recorded: no pipeline, an index array that
// is not one, attributes that do not match the shader, locked buffers, indices past
// the arrays and a data block not set up.
#include "nova_support.h"

namespace novatest {
namespace {

// A bound 4x4 target, a quad in one vertex buffer and the colour pipeline bound.
class DrawRefusals : public NovaTest {
protected:
    void SetUp() override {
        NovaTest::SetUp();
        if (HasFatalFailure()) return;
        target(bitmap);
        Mesh mesh;
        mesh.quad(-1, -1, 1, 1, 0, 1, 1, 1);
        vbo = upload(mesh);
        ASSERT_NE(vbo, nullptr);
        GpuShaderPipeline* p = link("colour", kColourVert, "colourf", kColourFrag);
        ASSERT_EQ(ctx->BindShaderPipeline(nullptr, p), GPU_OK);
        ASSERT_EQ(draw(vbo, 6), GPU_OK);
    }
    // Rewrites the first index.
    void firstIndex(uint32_t index) {
        uint32_t err = 0;
        GpuBufferLock* lock = ctx->VBOLock(&err, vbo, 96, 4);
        ASSERT_NE(lock, nullptr);
        std::memcpy(lock->address, &index, 4);
        ASSERT_EQ(ctx->UnlockBuffer(lock, 0, 4), GPU_OK);
    }

    Bitmap bitmap{4, 4};
    GpuVertexBuffer* vbo = nullptr;
};

TEST_F(DrawRefusals, NeedsABoundPipeline) {
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, nullptr), GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);
}

TEST_F(DrawRefusals, TrianglesFromAnIndexArrayLongEnough) {
    EXPECT_EQ(draw(vbo, 7), GPU_ERR_ILLEGAL_INPUT);  // more indices than the array has
    EXPECT_EQ(ctx->DrawIndexed(nullptr, 4, 0, 6, vbo, kIndexArray), GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->DrawIndexed(nullptr, GPU_PRIM_TRIANGLES, 0, 6, vbo, kPositionArray),
              GPU_ERR_ILLEGAL_INPUT);  // not an index array
}

TEST_F(DrawRefusals, EveryShaderInputBoundWithItsComponents) {
    // Attribute 1 with two components where the shader reads three.
    ASSERT_EQ(ctx->DescribeVertexArray(vbo, kExtraArray, GPU_TYPE_FLOAT32, 0, 2, 24, 12, 4),
              GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);
    ASSERT_EQ(ctx->DescribeVertexArray(vbo, kExtraArray, GPU_TYPE_FLOAT32, 0, 3, 24, 12, 4),
              GPU_OK);
    ASSERT_EQ(ctx->BindVertexAttribute(nullptr, 1, nullptr, 0), GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);  // attribute 1 missing
    ASSERT_EQ(ctx->BindVertexAttribute(nullptr, 1, vbo, kExtraArray), GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_OK);
}

TEST_F(DrawRefusals, LockedBufferIsBusy) {
    uint32_t err = 0;
    GpuBufferLock* lock = ctx->VBOLock(&err, vbo, 16, 32);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_BUFFER_BUSY);
    ASSERT_EQ(ctx->UnlockBuffer(lock, 0, 32), GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_OK);
}

// Indices must name vertices the arrays hold, also once moved by the base vertex
// and after the indices were rewritten.
TEST_F(DrawRefusals, IndicesInsideTheVertexArrays) {
    EXPECT_EQ(ctx->DrawIndexed(nullptr, GPU_PRIM_TRIANGLES, 1, 6, vbo, kIndexArray),
              GPU_ERR_ILLEGAL_INPUT);
    firstIndex(4);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(draw(vbo, 0), GPU_OK);  // no index read at all
    firstIndex(0);
    EXPECT_EQ(draw(vbo, 6), GPU_OK);
}

// A pipeline with a block draws only with a set-up sub-buffer bound, and a destroyed
// buffer is never read.
TEST_F(DrawRefusals, DataBlockFromASetUpSubBufferOfALiveBuffer) {
    GpuShader* shiftVs = compile("shift", "vert", kShiftVert);
    uint32_t err = 0;
    GpuDataBuffer* dbo =
        ctx->CreateDataBufferObjectTags(&err, 4096, GPU_BUFFER_STREAM, 2, TAG_DONE);
    ASSERT_NE(dbo, nullptr);
    ASSERT_EQ(ctx->SetupSubBufferTags(dbo, 1, 0, 32, shiftVs, TAG_DONE), GPU_OK);
    GpuShaderPipeline* shifted = link("shift", kShiftVert, "colourf", kColourFrag);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, shifted), GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);
    ASSERT_EQ(ctx->BindDataBuffer(nullptr, 0, dbo, 0), GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);  // sub-buffer 0 was never set up
    ASSERT_EQ(ctx->BindDataBuffer(nullptr, 0, dbo, 1), GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_OK);
    // Destroyed while bound: the draw refuses instead of reading freed memory.
    ctx->DestroyDataBuffer(dbo);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);
    submit();
    ctx->DestroyVertexBuffer(vbo);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);
}

}  // namespace
}  // namespace novatest
