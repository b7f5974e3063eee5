// Refusals of vertex and data buffers: creation, array descriptions, locks and
// sub-buffers.
#include "nova_support.h"

namespace novatest {
namespace {

using BufferRefusals = NovaTest;

TEST_F(BufferRefusals, CreateServesOnlyOurUsagesWithoutTagsAndNothingEmpty) {
    uint32_t err = 0;
    // The arguments after err are the size in bytes, the usage and the number of arrays. An
    // unknown usage is unsupported, whereas a zero size or zero arrays is illegal input.
    EXPECT_EQ(ctx->CreateVertexBufferObject(&err, 64, 3, 1, nullptr), nullptr);
    EXPECT_EQ(err, GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->CreateVertexBufferObject(&err, 0, 0, 1, nullptr), nullptr);
    EXPECT_EQ(err, GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->CreateVertexBufferObject(&err, 64, 0, 0, nullptr), nullptr);
    EXPECT_EQ(err, GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->CreateDataBufferObjectTags(&err, 64, 0, 0, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_ILLEGAL_INPUT);
    // Tags come in pairs of tag and value up to TAG_DONE; one that is not known is refused rather
    // than skipped.
    EXPECT_EQ(ctx->CreateDataBufferObjectTags(&err, 64, 0, 1, 0x1234u, 1, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_UNSUPPORTED);
}

TEST_F(BufferRefusals, ArraysEndInsideTheBufferWithAlignedElements) {
    Mesh mesh;
    mesh.quad(-1, -1, 1, 1, 0, 1, 1, 1);
    GpuVertexBuffer* vbo = upload(mesh);
    // 4 vertices of 24 bytes, then 6 indices: 120 bytes.
    struct Describe {
        // Printed when a row fails, since the loop runs them all through the same line.
        const char* name;
        uint32_t type, normalised;
        // Wide enough for a stride of 2^62, with which the third element would start at byte 2^63.
        // An end computed in signed 64 bits would turn negative and seem to fit.
        uint64_t components, stride, offset, count;
        uint32_t code;
    } describes[] = {
        {"the sixth ends at byte 132", GPU_TYPE_FLOAT32, 0, 3, 24, 0, 6, GPU_ERR_ILLEGAL_INPUT},
        {"ends at byte 120", GPU_TYPE_FLOAT32, 0, 3, 24, 108, 1, GPU_OK},
        {"ends at byte 124", GPU_TYPE_FLOAT32, 0, 3, 24, 112, 1, GPU_ERR_ILLEGAL_INPUT},
        {"five components", GPU_TYPE_FLOAT32, 0, 5, 24, 0, 1, GPU_ERR_ILLEGAL_INPUT},
        {"stride below the element", GPU_TYPE_FLOAT32, 0, 3, 8, 0, 1, GPU_ERR_ILLEGAL_INPUT},
        {"misaligned", GPU_TYPE_FLOAT32, 0, 3, 24, 2, 1, GPU_ERR_ILLEGAL_INPUT},
        {"no elements", GPU_TYPE_FLOAT32, 0, 3, 24, 0, 0, GPU_ERR_ILLEGAL_INPUT},
        {"normalised", GPU_TYPE_FLOAT32, 1, 3, 24, 0, 1, GPU_ERR_UNSUPPORTED},
        {"unknown type", 5, 0, 3, 24, 0, 1, GPU_ERR_UNSUPPORTED},
        {"stride past any size", GPU_TYPE_FLOAT32, 0, 3, 1ull << 62, 0, 3, GPU_ERR_ILLEGAL_INPUT},
    };
    // An array ends at offset + (count - 1) * stride + the bytes of one element, here three floats
    // or 12. Six elements from 0 end at 5 * 24 + 12 = 132, past 120. One at 108 ends exactly at
    // 120 and fits, although a full stride from there would not.
    for (const Describe& d : describes) {
        EXPECT_EQ(ctx->DescribeVertexArray(vbo, 0, d.type, d.normalised, d.components, d.stride,
                                           d.offset, d.count),
                  d.code)
            << d.name;
    }
    // The description itself is good; the array number 3 is what gets refused.
    EXPECT_EQ(ctx->DescribeVertexArray(vbo, 3, GPU_TYPE_FLOAT32, 0, 3, 24, 0, 1),
              GPU_ERR_ILLEGAL_INPUT);
    // All four vertices fit, ending at 3 * 24 + 12 = 84.
    EXPECT_EQ(ctx->DescribeVertexArray(vbo, 0, GPU_TYPE_FLOAT32, 0, 3, 24, 0, 4), GPU_OK);
}

// One lock at a time, ranges inside the buffer, only our own records unlocked.
TEST_F(BufferRefusals, LocksOneAtATimeInsideTheBufferOurRecordsOnly) {
    Mesh mesh;
    mesh.quad(-1, -1, 1, 1, 0, 1, 1, 1);
    GpuVertexBuffer* vbo = upload(mesh);
    uint32_t err = 0;
    GpuBufferLock* lock = ctx->VBOLock(&err, vbo, 16, 32);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->size, 32u);
    EXPECT_EQ(ctx->VBOLock(&err, vbo, 0, 0), nullptr);
    EXPECT_EQ(err, GPU_ERR_BUFFER_BUSY);
    // The range given to UnlockBuffer counts from the start of the lock, not of the buffer: 16 +
    // 17 = 33 is one byte past the 32 locked. The refusal leaves the lock held, so the proper
    // unlock below still succeeds.
    EXPECT_EQ(ctx->UnlockBuffer(lock, 16, 17), GPU_ERR_ILLEGAL_INPUT);
    // Same address and size as the real record, so a lock has to be recognised by the record
    // itself and not by its contents.
    GpuBufferLock stranger{lock->address, lock->size};
    EXPECT_EQ(ctx->UnlockBuffer(&stranger, 0, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->UnlockBuffer(nullptr, 0, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->UnlockBuffer(lock, 0, 32), GPU_OK);
    EXPECT_EQ(ctx->UnlockBuffer(lock, 0, 32), GPU_ERR_ILLEGAL_INPUT);  // not locked any more
    // 100 + 21 = 121, one byte past the buffer. Nothing is locked by now, so the answer is about
    // the range and not that the buffer is busy.
    EXPECT_EQ(ctx->VBOLock(&err, vbo, 100, 21), nullptr);
    EXPECT_EQ(err, GPU_ERR_ILLEGAL_INPUT);
}

// Sub-buffers fit the shader's block, the buffer and the offset alignment.
TEST_F(BufferRefusals, SubBuffersFitTheBlockTheBufferAndTheAlignment) {
    // The first shader has a data block of 32 bytes, the second has none. A sub-buffer is set up
    // against a shader's block, so both kinds are needed.
    GpuShader* shiftVs = compile("shift", "vert", kShiftVert);
    GpuShader* plainVs = compile("colour", "vert", kColourVert);
    uint32_t err = 0;
    // Two sub-buffers, numbered 0 and 1, which makes 2 the first number out of range.
    GpuDataBuffer* dbo =
        ctx->CreateDataBufferObjectTags(&err, 4096, GPU_BUFFER_STREAM, 2, TAG_DONE);
    ASSERT_NE(dbo, nullptr);
    struct Sub {
        const char* name;
        uint32_t index;
        uint64_t offset, size;
        GpuShader* shader;
        uint32_t code;
    } subs[] = {
        {"not the block's 32 bytes", 0, 0, 16, shiftVs, GPU_ERR_ILLEGAL_INPUT},
        {"past the end", 0, 4090, 32, shiftVs, GPU_ERR_ILLEGAL_INPUT},
        {"misaligned", 0, 1, 32, shiftVs, GPU_ERR_ILLEGAL_INPUT},
        {"no such sub-buffer", 2, 0, 32, shiftVs, GPU_ERR_ILLEGAL_INPUT},
        {"a shader without a block", 0, 0, 32, plainVs, GPU_ERR_ILLEGAL_INPUT},
        {"no shader", 0, 0, 32, nullptr, GPU_ERR_ILLEGAL_INPUT},
        {"fits", 1, 0, 32, shiftVs, GPU_OK},
    };
    // From offset 4090, 32 bytes would end at 4122, past 4096. From offset 1 they stay inside the
    // buffer, so there the alignment alone is the reason for the refusal.
    for (const Sub& sub : subs) {
        EXPECT_EQ(
            ctx->SetupSubBufferTags(dbo, sub.index, sub.offset, sub.size, sub.shader, TAG_DONE),
            sub.code)
            << sub.name;
    }
    // Binding checks the sub-buffer's number as well, not just the setup.
    EXPECT_EQ(ctx->BindDataBuffer(nullptr, 0, dbo, 2), GPU_ERR_ILLEGAL_INPUT);
}

}  // namespace
}  // namespace novatest
