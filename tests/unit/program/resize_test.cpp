/*
 * Runs resize() on a real context and checks the projection matrix it writes and the viewport call
 * it makes. The fixture opens the library, its interface and a context in that order, then
 * configures the platform hooks whose trace the test reads. Each case compares that trace with one
 * expected line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hooks.h"
#include "kazmath.h"
#include "libraries.h"
#include "scene.h"

namespace {

// A real context on whatever Vulkan device the machine has (lavapipe here).
class Resize : public ::testing::Test {
protected:
    void SetUp() override {
        base = IExec->OpenLibrary("Warp3DNova.library", 0);
        ASSERT_NE(base, nullptr);
        gpu = static_cast<GpuIFace*>(IExec->GetInterface(base, "main", 1, nullptr));
        ASSERT_NE(gpu, nullptr);
        uint32_t errCode = 0;
        context = gpu->CreateContextTags(&errCode, GPUTAG_Screen, 0, TAG_DONE);
        ASSERT_NE(context, nullptr) << gpu->ErrorText(errCode);
        platform::configureHooks(true, "");
    }
    // Runs even when an assertion in SetUp stopped it half way, hence the null checks. Release
    // goes in the reverse order of creation.
    void TearDown() override {
        platform::configureHooks(false, "");
        if (context) context->Destroy();
        if (gpu) IExec->DropInterface(gpu);
        if (base) IExec->CloseLibrary(base);
    }
    Library* base = nullptr;
    GpuIFace* gpu = nullptr;
    GpuContext* context = nullptr;
};

}  // namespace

TEST_F(Resize, AspectFollowsTheTargetAndTheViewportIsFlipped) {
    struct Case {
        double width, height, aspect;
        const char* viewport;
    };
    const Case cases[] = {
        {400, 400, 1, "SetViewport x=0 y=400 width=400 height=-400 near=0 far=1"},
        {600, 300, 2, "SetViewport x=0 y=300 width=600 height=-300 near=0 far=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.viewport);
        // Drops the calls of the previous case, so that exactly one traced call can be expected
        // below.
        platform::clearTrace();
        kmMat4 projection;
        resize(context, c.width, c.height, &projection);
        kmMat4 expected;
        kmMat4PerspectiveProjection(&expected, 60, static_cast<float>(c.aspect), 1, 1024);
        for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(projection.mat[i], expected.mat[i]);
        // Element 5 is f and element 0 is f divided by the aspect, so their quotient is the aspect
        // itself: 2 for 600 by 300.
        EXPECT_FLOAT_EQ(projection.mat[5] / projection.mat[0], static_cast<float>(c.aspect));
        const std::vector<std::string> calls = platform::tracedCalls();
        // Fatal on purpose: with an empty trace, calls[0] below would read past the end.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], c.viewport);
    }
}
