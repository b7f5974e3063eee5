// Refusals of the render state setters: unknown codes, values out of range, objects
// that are not the context's, and render states other than the context's own.
#include "nova_support.h"

namespace novatest {
namespace {

using StateRefusals = NovaTest;

// The address of a static int gives a non-null pointer that differs from any state the context
// made. Nothing behind it is a render state, so it may be compared but must not be read through.
GpuRenderState* notOurs() {
    static int somewhere;
    return reinterpret_cast<GpuRenderState*>(&somewhere);
}

TEST_F(StateRefusals, SwitchesCompareAndFrontFaceTakeOnlyTheirCodes) {
    EXPECT_EQ(ctx->SetState(nullptr, 2, 1), GPU_ERR_UNSUPPORTED);
    // A known state with a value other than on or off is illegal input, while the unknown code 2
    // above is unsupported.
    EXPECT_EQ(ctx->SetState(nullptr, GPU_STATE_DEPTH_TEST, 2), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->SetState(notOurs(), GPU_STATE_DEPTH_TEST, 1), GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->SetDepthCompare(nullptr, 4), GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->SetFrontFace(nullptr, 2), GPU_ERR_UNSUPPORTED);
}

TEST_F(StateRefusals, ViewportFiniteInsideTheDeviceLimits) {
    // Each row spoils one value of an otherwise ordinary 4 by 4 viewport with depth 0 to 1. NaN
    // has its own row because every ordered comparison with it is false, so a test such as width <
    // 0 would not catch it.
    struct Case {
        const char* name;
        double x, y, width, height, depthNear, depthFar;
    } cases[] = {
        {"negative width", 0, 0, -1, 4, 0, 1},
        {"far past 1", 0, 0, 4, 4, 0, 1.5},
        {"not a number", 0, 0, NAN, 4, 0, 1},
        {"wider than the device", 0, 0, 1e12, 4, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ctx->SetViewport(nullptr, c.x, c.y, c.width, c.height, c.depthNear, c.depthFar),
                  GPU_ERR_ILLEGAL_INPUT)
            << c.name;
    }
}

TEST_F(StateRefusals, BindingsTakeOnlyTheContextsObjectsAndSlots) {
    int stranger = 0;
    EXPECT_EQ(ctx->BindShaderPipeline(nullptr, reinterpret_cast<GpuShaderPipeline*>(&stranger)),
              GPU_ERR_ILLEGAL_INPUT);
    // Texture and sampler are both null, so the unit number 8 is what is refused here.
    EXPECT_EQ(ctx->BindTexture(nullptr, 8, nullptr, nullptr), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->BindTexture(nullptr, 0, reinterpret_cast<GpuTexture*>(&stranger), nullptr),
              GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->BindDataBuffer(nullptr, 1, nullptr, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->BindVertexAttribute(nullptr, 16, nullptr, 0), GPU_ERR_ILLEGAL_INPUT);
}

}  // namespace
}  // namespace novatest
