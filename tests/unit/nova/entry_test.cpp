// The entry of every operation: out of memory inside one answers GPU_ERR_NO_MEMORY and
// leaves the context sound; a failure the program does not examine is said once per
// operation and traced every time; trace lines that make or release an object name it.
#include <cstdlib>
#include <functional>
#include <new>

#include "nova_support.h"

namespace {

// The allocation that fails: 0 none; n the nth from now, on this thread only (the
// driver's own threads allocate beside the test).
thread_local long allocationsLeft = 0;

#ifndef VORTHANE_TSAN
void* allocate(std::size_t size) {
    if (allocationsLeft > 0 && --allocationsLeft == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
#endif

}  // namespace

// Every unaligned form, so that each allocation is freed by its own kind (the aligned
// forms keep the runtime's, in pairs of their own). ThreadSanitizer's runtime defines
// them itself, in a static library: its build keeps the runtime's (allocate above is
// left out with them).
#ifndef VORTHANE_TSAN
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace novatest {
namespace {

using NovaEntry = NovaTest;

TEST_F(NovaEntry, OutOfMemoryInsideAnOperationAnswersNoMemory) {
#ifdef VORTHANE_TSAN
    GTEST_SKIP() << "ThreadSanitizer's build keeps its runtime's allocation";
#endif
    GpuShader* vs = compile("entry_vert", "vert", kColourVert);
    GpuShader* fs = compile("entry_frag", "frag", kColourFrag);
    const std::string vertFile = shaderFile("entry_vert", "vert", kColourVert);
    // Each makes one object; the allocation that fails is the nth of the operation's
    // body, before it has called the driver.
    struct Case {
        const char* op;
        long failing;
        std::function<void*(uint32_t*)> call;
    } cases[] = {
        {"CreateContext", 1,
         [](uint32_t* err) -> void* {
             return nova::interface()->CreateContextTags(err, GPUTAG_Screen, 0, TAG_DONE);
         }},
        {"CompileShader", 1,
         [&](uint32_t* err) -> void* {
             return ctx->CompileShaderTags(err, GPUTAG_ShaderFile, vertFile.c_str(), TAG_DONE);
         }},
        {"CreateShaderPipeline", 1,
         [&](uint32_t* err) -> void* {
             return ctx->CreateShaderPipelineTags(err, GPUTAG_PipelineShader, vs,
                                                  GPUTAG_PipelineShader, fs, TAG_DONE);
         }},
        {"CreateShaderPipeline", 2,
         [&](uint32_t* err) -> void* {
             return ctx->CreateShaderPipelineTags(err, GPUTAG_PipelineShader, vs,
                                                  GPUTAG_PipelineShader, fs, TAG_DONE);
         }},
        {"CreateTexture", 1,
         [&](uint32_t* err) -> void* {
             return ctx->CreateTexture(err, GPU_TEXTURE_2D, GPU_COMPONENTS_RGBA, GPU_ELEMENT_UNORM8,
                                       4, 4, 1, 1, GPU_USAGE_RARELY_WRITTEN);
         }},
        {"CreateTexSampler", 1, [&](uint32_t* err) -> void* { return ctx->CreateTexSampler(err); }},
        {"CreateVertexBufferObject", 1,
         [&](uint32_t* err) -> void* {
             return ctx->CreateVertexBufferObject(err, 64, GPU_BUFFER_STATIC, 1, nullptr);
         }},
        {"CreateDataBuffer", 1,
         [&](uint32_t* err) -> void* {
             return ctx->CreateDataBufferObjectTags(err, 64, GPU_BUFFER_STREAM, 1, TAG_DONE);
         }},
    };
    for (const Case& c : cases) {
        uint32_t err = 99;
        allocationsLeft = c.failing;
        void* made = c.call(&err);
        allocationsLeft = 0;
        EXPECT_EQ(made, nullptr) << c.op << " " << c.failing;
        EXPECT_EQ(err, GPU_ERR_NO_MEMORY) << c.op << " " << c.failing;
        // Nothing half made stays behind: the same call succeeds now.
        made = c.call(&err);
        EXPECT_NE(made, nullptr) << c.op;
        EXPECT_EQ(err, GPU_OK) << c.op;
        if (std::string(c.op) == "CreateContext") static_cast<GpuContext*>(made)->Destroy();
    }
}

TEST_F(NovaEntry, UnexaminedFailureIsSaidOncePerOperationAndTracedEachTime) {
    nova::forgetFailuresSaid();
    platform::configureHooks(true, "");
    testing::internal::CaptureStderr();
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(ctx->SetState(nullptr, 99, 1), GPU_ERR_UNSUPPORTED);
        EXPECT_EQ(ctx->DrawIndexed(nullptr, GPU_PRIM_TRIANGLES, 0, 3, nullptr, 0),
                  GPU_ERR_ILLEGAL_INPUT);
        EXPECT_EQ(ctx->SetState(nullptr, GPU_STATE_DEPTH_TEST, 1), GPU_OK);
    }
    // The program examines what an upload answers: nothing is said for it here.
    EXPECT_EQ(ctx->TexUpdateImage(nullptr, nullptr, 0, 0, 0, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "vorthane: nova: SetState: unsupported code, tag or value (3); its later failures "
        "go to the trace only\n"
        "vorthane: nova: DrawIndexed: illegal input: an argument is out of range or null (1); "
        "its later failures go to the trace only\n");
    const auto calls = platform::tracedCalls();
    const auto count = [&](const std::string& line) {
        return std::count(calls.begin(), calls.end(), line);
    };
    EXPECT_EQ(count("SetState REFUSED 3"), 3);
    EXPECT_EQ(count("DrawIndexed REFUSED 1"), 3);
    EXPECT_EQ(count("Report NOVA_CALL_REFUSED"), 2);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& l) {
                                return l.find("REFUSED") != l.npos &&
                                       l.rfind("TexUpdateImage", 0) == 0;
                            }),
              0);
}

TEST_F(NovaEntry, TraceNamesEveryObjectMadeAndReleased) {
    platform::configureHooks(true, "");
    GpuShader* vs = compile("named_vert", "vert", kColourVert);
    GpuShader* fs = compile("named_frag", "frag", kColourFrag);
    uint32_t err = 0;
    GpuShaderPipeline* pipeline = ctx->CreateShaderPipelineTags(
        &err, GPUTAG_PipelineShader, vs, GPUTAG_PipelineShader, fs, TAG_DONE);
    ASSERT_NE(pipeline, nullptr);
    GpuTexture* texture =
        ctx->CreateTexture(&err, GPU_TEXTURE_2D, GPU_COMPONENTS_RGBA, GPU_ELEMENT_UNORM8, 8, 4, 1,
                           0, GPU_USAGE_RARELY_WRITTEN);
    GpuSampler* sampler = ctx->CreateTexSampler(&err);
    GpuVertexBuffer* vbo = ctx->CreateVertexBufferObject(&err, 96, GPU_BUFFER_STATIC, 3, nullptr);
    GpuDataBuffer* dbo = ctx->CreateDataBufferObjectTags(&err, 64, GPU_BUFFER_STREAM, 1, TAG_DONE);
    ASSERT_TRUE(texture && sampler && vbo && dbo);
    // The shaders go first, in the order opposite to their compiling, so that a trace
    // without names could not tell them apart.
    ctx->DestroyShader(vs);
    ctx->DestroyShader(fs);
    ctx->DestroyShader(fs);  // no longer one: named as such, and left alone
    ctx->DestroyShaderPipeline(pipeline);
    ctx->DestroyTexture(texture);
    ctx->DestroySampler(sampler);
    ctx->DestroyVertexBuffer(vbo);
    ctx->DestroyDataBuffer(dbo);
    ctx->Destroy();
    ctx = nullptr;

    std::vector<std::string> named;
    for (const std::string& line : platform::tracedCalls()) {
        if (line.rfind("Destroy", 0) == 0 || line.rfind("CreateShaderPipeline", 0) == 0)
            named.push_back(line);
    }
    EXPECT_EQ(named, (std::vector<std::string>{
                         "CreateShaderPipeline named_vert.spv + named_frag.spv",
                         "DestroyShader vertex named_vert.spv",
                         "DestroyShader fragment named_frag.spv",
                         "DestroyShader (not a shader)",
                         "DestroyShaderPipeline named_vert.spv + named_frag.spv",
                         "DestroyTexture 8x4",
                         "DestroySampler",
                         "DestroyVertexBuffer 96 bytes, 3 arrays",
                         "DestroyDataBuffer 64 bytes, 1 sub-buffer",
                         "Destroy context",
                     }));
}

}  // namespace
}  // namespace novatest
