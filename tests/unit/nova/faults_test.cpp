// Faults injected through the platform's hook: the call fails with its own code (or
// keeps its result with :keep), the trace names it, and later calls go on.
#include "nova_support.h"

namespace novatest {
namespace {

// Creates its contexts itself, because a fixture would already have made one before the hooks were
// set.
TEST(NovaFaults, CreateContextFailsOrKeeps) {
    // Two entries for one call: the first creation gives null, the second gives a context along
    // with the error code.
    platform::configureHooks(true, "CreateContext:1,CreateContext:2:keep");
    uint32_t err = 0;
    EXPECT_EQ(nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_FAULT_INJECTED);
    GpuContext* ctx = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
    EXPECT_EQ(err, GPU_ERR_FAULT_INJECTED);
    ASSERT_NE(ctx, nullptr);
    // Although err is set, the kept context belongs to the caller and has to be destroyed.
    ctx->Destroy();
    const auto calls = platform::tracedCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateContext FAILED"), 2);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "CreateContext screen=0"), calls.end());
    // The hooks outlive the context, so they are switched off for the tests that follow.
    platform::configureHooks(false, "");
}

using NovaFaultsOnContext = NovaTest;

TEST_F(NovaFaultsOnContext, EachInjectedCallFailsAloneAndIsTraced) {
    Bitmap bitmap(4, 4);
    target(bitmap);
    // Set after the target is bound, so the counting starts with the calls below.
    platform::configureHooks(true,
                             "Submit:1,CreateTexture:1:keep,CreateTexSampler:1,LockDataBuffer:1");
    uint32_t err = 0;
    EXPECT_EQ(ctx->Submit(&err), 0u);
    EXPECT_EQ(err, GPU_ERR_FAULT_INJECTED);
    GpuTexture* t = ctx->CreateTexture(&err, 1, 5, 0, 4, 4, 1, 1, 0);
    EXPECT_EQ(err, GPU_ERR_FAULT_INJECTED);
    EXPECT_NE(t, nullptr);  // kept: freed with the context
    EXPECT_EQ(ctx->CreateTexSampler(&err), nullptr);
    EXPECT_EQ(err, GPU_ERR_FAULT_INJECTED);
    GpuDataBuffer* dbo = ctx->CreateDataBufferObjectTags(&err, 64, GPU_BUFFER_STREAM, 1, TAG_DONE);
    ASSERT_NE(dbo, nullptr);
    EXPECT_EQ(ctx->LockDataBuffer(&err, dbo, 0, 0), nullptr);
    EXPECT_EQ(err, GPU_ERR_FAULT_INJECTED);
    // The injected failure left no lock behind, otherwise this second attempt would find the
    // buffer busy.
    GpuBufferLock* lock = ctx->LockDataBuffer(&err, dbo, 0, 0);
    ASSERT_NE(lock, nullptr);
    // The lock covers 64 bytes; a refused range keeps it locked for the correct unlock that
    // follows.
    EXPECT_EQ(ctx->UnlockBuffer(lock, 0, 128), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->UnlockBuffer(lock, 0, 64), GPU_OK);
    const uint64_t serial = submit();
    EXPECT_EQ(serial, 1u);  // the failed submission has no number

    const auto calls = platform::tracedCalls();
    for (const char* line : {"Submit FAILED", "UnlockBuffer offset=0 size=64",
                             "LockDataBuffer offset=0 size=0", "CreateTexSampler FAILED"}) {
        // The trace must hold the failures and the successful calls alike, each with its exact
        // text.
        EXPECT_NE(std::find(calls.begin(), calls.end(), line), calls.end()) << line;
    }
}

}  // namespace
}  // namespace novatest
