// Bad arguments, unknown codes, missing state and injected faults: each gets its
// code, nothing crashes, and the validation layer stays quiet.
#include "nova_support.h"

namespace novatest {
namespace {

// The loop walks the codes as plain integers, so it relies on them running without a gap from
// GPU_OK to GPU_ERR_DRIVER. A code in that range without a text of its own fails the test, and so
// does a new code with a text placed after GPU_ERR_DRIVER, because the value one past it must
// still read "unknown error".
TEST(NovaLibrary, ErrorTextForEveryCode) {
    std::vector<std::string> seen;
    for (uint32_t code = GPU_OK; code <= GPU_ERR_DRIVER; ++code) {
        const std::string text = nova::interface()->ErrorText(code);
        EXPECT_NE(text, "unknown error") << code;
        // Texts are compared with those of the lower codes already collected, so two codes that
        // share a wording are caught at the second one.
        EXPECT_EQ(std::find(seen.begin(), seen.end(), text), seen.end()) << "repeated: " << text;
        seen.push_back(text);
    }
    EXPECT_STREQ(nova::interface()->ErrorText(GPU_ERR_DRIVER + 1), "unknown error");
    EXPECT_STREQ(nova::interface()->ErrorText(0xFFFFFFFFu), "unknown error");
}

// Each case goes through the environment and the screen tag together. The variable is set just
// before the call and removed just after it, so no case sees the value of the one before.
TEST(NovaLibrary, ContextCreationRefusals) {
    struct Case {
        const char* gpu;  // VORTHANE_GPU, or null
        uintptr_t screen;
        uint32_t code;
    } cases[] = {
        {nullptr, 1, GPU_ERR_UNSUPPORTED},
        {"99", 0, GPU_ERR_NO_DEVICE},
        {"x", 0, GPU_ERR_NO_DEVICE},
        {"-1", 0, GPU_ERR_NO_DEVICE},
    };
    for (const Case& c : cases) {
        // A null gpu leaves the variable alone, so the first case is refused for its screen number
        // and not for a device index.
        if (c.gpu) setenv("VORTHANE_GPU", c.gpu, 1);
        uint32_t err = 0;
        GpuContext* ctx = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, c.screen, TAG_DONE);
        unsetenv("VORTHANE_GPU");
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(err, c.code) << (c.gpu ? c.gpu : "screen");
        // Reached with a context only when a refusal did not happen; destroying it keeps that
        // failure from leaving a live context behind for the tests that follow.
        if (ctx) ctx->Destroy();
    }
    // An unknown tag is refused too.
    uint32_t err = 0;
    // The unknown tag comes with a value of 0, as tags are read in pairs until TAG_DONE.
    EXPECT_EQ(nova::interface()->CreateContextTags(&err, 0x1234u, 0, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_UNSUPPORTED);
    // Index 0 names a device.
    setenv("VORTHANE_GPU", "0", 1);
    GpuContext* ctx = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
    unsetenv("VORTHANE_GPU");
    // An assertion and not an expectation, since the next lines read through the pointer.
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->deviceIndex, 0u);
    ctx->Destroy();
}

// Without a Vulkan driver the library does not open; closing it ends the contexts
// still alive.
TEST(NovaLibrary, OpenWithoutDriverAndCloseWithLiveContext) {
    uint32_t err = 0;
    // Deliberately never destroyed here: closeLibrary() ends it, so the pointer must not be used
    // after that call.
    GpuContext* forgotten = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
    ASSERT_NE(forgotten, nullptr);
    nova::closeLibrary();
    // The interface can still be asked while the library is closed; it answers with an error code
    // instead of a context.
    EXPECT_EQ(nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_NO_DEVICE);
    // The Vulkan loader takes its list of driver manifests from this variable, so a path that does
    // not exist leaves it without a driver.
    setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
    EXPECT_FALSE(nova::openLibrary());
    unsetenv("VK_ICD_FILENAMES");
    // The library has to be open again for the tests that run later in this process. The variable
    // must be gone first, or this open would fail like the one above.
    ASSERT_TRUE(nova::openLibrary());
}

TEST(NovaLibrary, FaultInjectionOnCreateContext) {
    // Each entry names a call and which occurrence of it fails, counted from 1. The first creation
    // returns null; the second, marked keep, reports the same code but still hands out its
    // context.
    platform::configureHooks(true, "CreateContext:1,CreateContext:2:keep");
    uint32_t err = 0;
    EXPECT_EQ(nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_FAULT_INJECTED);
    GpuContext* ctx = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
    EXPECT_EQ(err, GPU_ERR_FAULT_INJECTED);
    ASSERT_NE(ctx, nullptr);
    // A kept result is a real context that the caller owns, although err reports a failure.
    ctx->Destroy();
    const auto calls = platform::tracedCalls();
    // The kept call counts as failed in the trace too, hence two entries for one null result.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateContext FAILED"), 2);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "CreateContext screen=0"), calls.end());
    // The hooks belong to the process and not to a context, so they are switched off before other
    // tests make their own calls.
    platform::configureHooks(false, "");
}

// The order matters: the first Clear needs a context with no target, and the refused binds must
// leave it usable for the real target bound halfway down. After that a refusal can only come from
// the arguments.
TEST_F(NovaTest, RenderTargetAndStateRefusals) {
    Bitmap bitmap(4, 4);
    BitMap* bm = bitmap.get();
    const float colour[4] = {0, 0, 0, 1};
    const double depth = 1.0;
    const double badDepth = 2.0;
    const uint32_t stencil = 0;
    // Just a non-null address that is no render state. It shows that calls taking a state accept
    // null here and refuse anything else.
    GpuRenderState* other = reinterpret_cast<GpuRenderState*>(&bitmap);

    // Nothing bound yet.
    EXPECT_EQ(ctx->Clear(nullptr, colour, &depth, nullptr), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->BindRenderTargetTags(nullptr, 7, GPUTAG_ColourBitMap, bm, TAG_DONE),
              GPU_ERR_UNSUPPORTED);
    // A colour attachment without a bitmap tag has nothing to draw into.
    EXPECT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, TAG_DONE), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_DEPTH, GPUTAG_DepthBuffer, 5, TAG_DONE),
              GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->BindRenderTargetTags(other, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap, bm, TAG_DONE),
              GPU_ERR_UNSUPPORTED);
    // The descriptor is copied so that the broken fields do not reach the bitmap bound later on.
    BitMap odd = *bm;
    // Four pixels of 4 bytes make a row of 16 bytes; 20 does not match the width.
    odd.bytesPerRow = 20;
    EXPECT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap, &odd, TAG_DONE),
              GPU_ERR_ILLEGAL_INPUT);
    BitMap huge = *bm;
    huge.width = huge.height = 1u << 20;
    // The row length agrees with the width, 1048576 * 4 = 4194304 bytes, so only the size of the
    // picture is left to refuse.
    huge.bytesPerRow = huge.width * 4;
    EXPECT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap, &huge, TAG_DONE),
              GPU_ERR_ILLEGAL_INPUT);

    target(bitmap);
    // A clear depth has to lie in 0 to 1, and 2.0 is outside.
    EXPECT_EQ(ctx->Clear(nullptr, colour, &badDepth, nullptr), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->Clear(nullptr, colour, &depth, &stencil), GPU_ERR_UNSUPPORTED);
    // Clearing nothing at all is a valid request, not an error.
    EXPECT_EQ(ctx->Clear(nullptr, nullptr, nullptr, nullptr), GPU_OK);
    EXPECT_EQ(ctx->Clear(nullptr, colour, nullptr, nullptr), GPU_OK);

    EXPECT_EQ(ctx->SetState(nullptr, 2, 1), GPU_ERR_UNSUPPORTED);
    // The state is a known one, so its value is at fault and the code differs from that of the
    // unknown state above.
    EXPECT_EQ(ctx->SetState(nullptr, GPU_STATE_DEPTH_TEST, 2), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->SetState(other, GPU_STATE_DEPTH_TEST, 1), GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->SetDepthCompare(nullptr, 4), GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->SetFrontFace(nullptr, 2), GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->SetViewport(nullptr, 0, 0, -1, 4, 0, 1), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->SetViewport(nullptr, 0, 0, 4, 4, 0, 1.5), GPU_ERR_ILLEGAL_INPUT);
    // NaN compares false with everything, so a range check that only looks for values too small or
    // too large would let it through.
    EXPECT_EQ(ctx->SetViewport(nullptr, 0, 0, NAN, 4, 0, 1), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->SetViewport(nullptr, 0, 0, 1e12, 4, 0, 1), GPU_ERR_ILLEGAL_INPUT);
    // A pointer that is not a pipeline of this context must be recognised as such; the bitmap's
    // address stands in for one.
    EXPECT_EQ(ctx->BindShaderPipeline(nullptr, reinterpret_cast<GpuShaderPipeline*>(&bitmap)),
              GPU_ERR_ILLEGAL_INPUT);
    // The unit number is checked even when the call would only empty the unit.
    EXPECT_EQ(ctx->BindTexture(nullptr, 8, nullptr, nullptr), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->BindTexture(nullptr, 0, reinterpret_cast<GpuTexture*>(&bitmap), nullptr),
              GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->BindDataBuffer(nullptr, 1, nullptr, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->BindVertexAttribute(nullptr, 16, nullptr, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_NE(ctx->Submit(nullptr), 0u);  // the error pointer may be null
}

TEST_F(NovaTest, ShaderAndPipelineRefusals) {
    struct Case {
        const char* name;
        std::string path;
        uint32_t code;
    };
    // The helper's output directory also takes the two hand-written files, so every path in the
    // table except the missing one exists.
    const std::string dir = fs::path(shaderFile("colour", "vert", kColourVert)).parent_path().string();
    // The text is 36 bytes, nine whole 32-bit words, so it passes a check of the size and must be
    // refused for its content. The temporary stream closes at the end of the statement, which puts
    // the bytes on disk before the compile reads them.
    std::ofstream(dir + "/text.spv") << "not a shader, but four-byte aligned.";
    // Three bytes are not a whole number of SPIR-V words.
    std::ofstream(dir + "/odd.spv") << "abc";
    // This one is a well-formed shader, so only its stage can be the reason for the refusal.
    const std::string compute = shaderFile("compute", "comp",
                                           "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
    const Case cases[] = {
        {"missing", dir + "/missing.spv", GPU_ERR_FILE_NOT_FOUND},
        {"odd size", dir + "/odd.spv", GPU_ERR_FILE_READ},
        {"not SPIR-V", dir + "/text.spv", GPU_ERR_BAD_SHADER},
        {"compute stage", compute, GPU_ERR_SHADER_INTERFACE},
    };
    for (const Case& c : cases) {
        uint32_t err = 0;
        // Starts as null so that the check below proves the call itself set it.
        char* log = nullptr;
        EXPECT_EQ(ctx->CompileShaderTags(&err, GPUTAG_ShaderFile, c.path.c_str(), GPUTAG_ShaderLog,
                                         &log, GPUTAG_ShaderLogLevel, 200, TAG_DONE),
                  nullptr)
            << c.name;
        EXPECT_EQ(err, c.code) << c.name;
        // A failed compile always says why, whatever the level.
        ASSERT_NE(log, nullptr) << c.name;
        EXPECT_GT(std::strlen(log), 0u);
        // The log is handed to the caller even when the compile returns no shader, and goes back
        // to the context that made it.
        ctx->ReleaseShaderLog(log);
    }
    uint32_t err = 0;
    // A log level alone gives the compiler no file to read.
    EXPECT_EQ(ctx->CompileShaderTags(&err, GPUTAG_ShaderLogLevel, 0, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_ILLEGAL_INPUT);
    // The file tag is valid and comes first, so the unknown tag decides the code: the compute
    // shader itself would give GPU_ERR_SHADER_INTERFACE, as in the table.
    EXPECT_EQ(ctx->CompileShaderTags(&err, GPUTAG_ShaderFile, compute.c_str(), 0x80002999u, 1, TAG_DONE),
              nullptr);
    EXPECT_EQ(err, GPU_ERR_UNSUPPORTED);

    GpuShader* vs = compile("colour", "vert", kColourVert);
    GpuShader* fs = compile("colourf", "frag", kColourFrag);
    GpuShader* texFs = compile("texf", "frag", kTexFrag);
    // Zero stands both for a shader without a data block and for no shader.
    EXPECT_EQ(ctx->ShaderDataSize(vs), 0u);
    EXPECT_EQ(ctx->ShaderDataSize(nullptr), 0u);
    struct Link {
        const char* name;
        GpuShader* first;
        GpuShader* second;
        uint32_t code;
    } links[] = {
        {"two vertex shaders", vs, vs, GPU_ERR_PIPELINE},
        {"two fragment shaders", fs, fs, GPU_ERR_PIPELINE},
        // The texture fragment shader reads a vec2 at location 0; the vertex shader
        // writes a vec3 there.
        {"mismatched interface", vs, texFs, GPU_ERR_PIPELINE},
        {"null shader", vs, nullptr, GPU_ERR_ILLEGAL_INPUT},
    };
    // Every pair is refused when linking, before anything is bound. The shaders stay usable
    // afterwards, and vs and fs go into the working pipeline below.
    for (const Link& l : links) {
        EXPECT_EQ(ctx->CreateShaderPipelineTags(&err, GPUTAG_PipelineShader, l.first,
                                                GPUTAG_PipelineShader, l.second, TAG_DONE),
                  nullptr)
            << l.name;
        EXPECT_EQ(err, l.code) << l.name;
    }
    // A vertex shader alone does not make a pipeline.
    EXPECT_EQ(ctx->CreateShaderPipelineTags(&err, GPUTAG_PipelineShader, vs, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_PIPELINE);
    // Fragment shader first is fine; the shaders may go before the pipeline does.
    GpuShaderPipeline* p = ctx->CreateShaderPipelineTags(&err, GPUTAG_PipelineShader, fs,
                                                         GPUTAG_PipelineShader, vs, TAG_DONE);
    ASSERT_NE(p, nullptr);
    // From here on the pipeline has to live without its shaders; the draw below proves that it
    // does.
    ctx->DestroyShader(vs);
    ctx->DestroyShader(fs);
    Bitmap bitmap(4, 4);
    target(bitmap);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, p), GPU_OK);
    Mesh mesh;
    // The quad covers the whole target in the colour (0, 1, 0), which is why the pixel read back
    // is {0, 255, 0}.
    mesh.quad(-1, -1, 1, 1, 0, 0, 1, 0);
    GpuVertexBuffer* vbo = upload(mesh);
    ASSERT_EQ(draw(vbo, 6), GPU_OK);
    submit();
    EXPECT_TRUE(near(bitmap.at(2, 2), {0, 255, 0}));
    ctx->DestroyShaderPipeline(p);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);  // the binding went with it
}

TEST_F(NovaTest, TextureAndSamplerRefusals) {
    uint32_t err = 0;
    struct Case {
        // The fields stand in the order of CreateTexture's arguments. Each row differs in one
        // field from {1, 5, 0, 4, 4, 1, 1, 0}, which is accepted, so its code belongs to that
        // field alone.
        uint32_t type, components, element, width, height, depth, mipmapped, usage, code;
    } cases[] = {
        {2, 5, 0, 4, 4, 1, 1, 0, GPU_ERR_UNSUPPORTED},
        {1, 4, 0, 4, 4, 1, 1, 0, GPU_ERR_UNSUPPORTED},
        {1, 5, 1, 4, 4, 1, 1, 0, GPU_ERR_UNSUPPORTED},
        {1, 5, 0, 4, 4, 1, 1, 3, GPU_ERR_UNSUPPORTED},
        {1, 5, 0, 0, 4, 1, 1, 0, GPU_ERR_ILLEGAL_INPUT},
        {1, 5, 0, 4, 0, 1, 1, 0, GPU_ERR_ILLEGAL_INPUT},
        {1, 5, 0, 16385, 4, 1, 1, 0, GPU_ERR_ILLEGAL_INPUT},
        {1, 5, 0, 4, 4, 2, 1, 0, GPU_ERR_ILLEGAL_INPUT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ctx->CreateTexture(&err, c.type, c.components, c.element, c.width, c.height,
                                     c.depth, c.mipmapped, c.usage),
                  nullptr);
        EXPECT_EQ(err, c.code) << c.type << " " << c.components << " " << c.width << "x" << c.height;
    }
    // Odd sides halve rounding down: 5x3, 2x1, 1x1, which gives the three levels used below.
    GpuTexture* t = ctx->CreateTexture(&err, 1, 5, 0, 5, 3, 1, 1, 0);
    ASSERT_NE(t, nullptr);
    const uint8_t pixels[5 * 3 * 4] = {};
    EXPECT_EQ(ctx->TexUpdateImage(t, nullptr, 0, 0, 20, 0), GPU_ERR_ILLEGAL_INPUT);
    // A row of level 0 takes 5 * 4 = 20 bytes, so 19 is one short.
    EXPECT_EQ(ctx->TexUpdateImage(t, pixels, 0, 0, 19, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->TexUpdateImage(t, pixels, 3, 0, 20, 0), GPU_ERR_ILLEGAL_INPUT);  // 3 levels: 0..2
    EXPECT_EQ(ctx->TexUpdateImage(t, pixels, 0, 1, 20, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->TexUpdateImage(t, pixels, 2, 0, 4, 0), GPU_OK);  // level 2 is 1x1
    EXPECT_EQ(ctx->SetTexParametersTags(t, GPUTEX_SourceForRed, 4, TAG_DONE), GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->SetTexParametersTags(t, 0x3010u, 0, TAG_DONE), GPU_ERR_UNSUPPORTED);
    // Level 3 does not exist in this texture. The large count is not what is refused:
    // filtering_test.cpp passes 1000 with level 0 and gets GPU_OK.
    EXPECT_EQ(ctx->GenerateMipMaps(t, 3, 1000), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->GenerateMipMaps(t, 1, 1), GPU_OK);

    GpuSampler* s = ctx->CreateTexSampler(&err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ctx->TSSetParametersTags(s, GPUSAMP_WrapS, 3, TAG_DONE), GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->TSSetParametersTags(s, GPUSAMP_MinFilter, 6, TAG_DONE), GPU_ERR_UNSUPPORTED);
    // Magnifying reads no smaller level, so a filter code that names mip-maps is good for
    // GPUSAMP_MinFilter only.
    EXPECT_EQ(ctx->TSSetParametersTags(s, GPUSAMP_MagFilter, GPU_FILTER_LINEAR_MIP_LINEAR, TAG_DONE),
              GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->TSSetParametersTags(s, 0x4005u, 0, TAG_DONE), GPU_ERR_UNSUPPORTED);
    // Several parameters can be set in one call, including the wrap of an axis that a 2D texture
    // does not use.
    EXPECT_EQ(ctx->TSSetParametersTags(s, GPUSAMP_WrapR, GPU_WRAP_MIRROR, GPUSAMP_WrapS,
                                       GPU_WRAP_CLAMP, TAG_DONE),
              GPU_OK);
    // Destroyed while bound: the unit is empty again, and a second destroy is harmless.
    ASSERT_EQ(ctx->BindTexture(nullptr, 3, t, s), GPU_OK);
    ctx->DestroySampler(s);
    ctx->DestroyTexture(t);
    ctx->DestroyTexture(t);
}

TEST_F(NovaTest, BufferAndDrawRefusals) {
    uint32_t err = 0;
    // The three refusals change one argument each: the usage, the size and the number of arrays.
    EXPECT_EQ(ctx->CreateVertexBufferObject(&err, 64, 3, 1, nullptr), nullptr);
    EXPECT_EQ(err, GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->CreateVertexBufferObject(&err, 0, 0, 1, nullptr), nullptr);
    EXPECT_EQ(err, GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->CreateVertexBufferObject(&err, 64, 0, 0, nullptr), nullptr);
    EXPECT_EQ(err, GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->CreateDataBufferObjectTags(&err, 64, 0, 0, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->CreateDataBufferObjectTags(&err, 64, 0, 1, 0x1234u, 1, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_UNSUPPORTED);

    Bitmap bitmap(4, 4);
    target(bitmap);
    Mesh mesh;
    mesh.quad(-1, -1, 1, 1, 0, 1, 1, 1);
    GpuVertexBuffer* vbo = upload(mesh);
    // 4 vertices of 24 bytes, then 6 indices: 120 bytes.
    struct Describe {
        // A range ends at offset + (count - 1) * stride + components * 4 and may not pass the
        // buffer's 120 bytes. The first row gives 0 + 5 * 24 + 12 = 132, the second 108 + 0 + 12 =
        // 120. In the last row the third element would start at 2 * 2^62 = 2^63, which no longer
        // fits a signed 64-bit number.
        uint32_t type, normalised;
        uint64_t components, stride, offset, count;
        uint32_t code;
    } describes[] = {
        {GPU_TYPE_FLOAT32, 0, 3, 24, 0, 6, GPU_ERR_ILLEGAL_INPUT},   // the sixth ends at byte 132
        {GPU_TYPE_FLOAT32, 0, 3, 24, 108, 1, GPU_OK},                // ends at byte 120
        {GPU_TYPE_FLOAT32, 0, 3, 24, 112, 1, GPU_ERR_ILLEGAL_INPUT}, // ends at byte 124
        {GPU_TYPE_FLOAT32, 0, 5, 24, 0, 1, GPU_ERR_ILLEGAL_INPUT},
        {GPU_TYPE_FLOAT32, 0, 3, 8, 0, 1, GPU_ERR_ILLEGAL_INPUT},    // stride below the element
        {GPU_TYPE_FLOAT32, 0, 3, 24, 2, 1, GPU_ERR_ILLEGAL_INPUT},   // misaligned
        {GPU_TYPE_FLOAT32, 0, 3, 24, 0, 0, GPU_ERR_ILLEGAL_INPUT},
        {GPU_TYPE_FLOAT32, 1, 3, 24, 0, 1, GPU_ERR_UNSUPPORTED},
        {5, 0, 3, 24, 0, 1, GPU_ERR_UNSUPPORTED},
        {GPU_TYPE_FLOAT32, 0, 3, 1ull << 62, 0, 3, GPU_ERR_ILLEGAL_INPUT},
    };
    for (const Describe& d : describes) {
        EXPECT_EQ(ctx->DescribeVertexArray(vbo, 0, d.type, d.normalised, d.components, d.stride,
                                           d.offset, d.count),
                  d.code)
            << d.components << " " << d.stride << " " << d.offset << " " << d.count;
    }
    // The arrays are numbered 0 to 2, so 3 is one past the last.
    EXPECT_EQ(ctx->DescribeVertexArray(vbo, 3, GPU_TYPE_FLOAT32, 0, 3, 24, 0, 1), GPU_ERR_ILLEGAL_INPUT);
    // The table's accepted row left array 0 with a single vertex at offset 108. The draws below
    // need all four vertices back.
    ASSERT_EQ(ctx->DescribeVertexArray(vbo, 0, GPU_TYPE_FLOAT32, 0, 3, 24, 0, 4), GPU_OK);

    // Without a pipeline nothing is drawn.
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);
    GpuShaderPipeline* p = link("colour", kColourVert, "colourf", kColourFrag);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, p), GPU_OK);
    EXPECT_EQ(draw(vbo, 7), GPU_ERR_ILLEGAL_INPUT);  // more indices than the array has
    // The array is right here and the primitive code is not; the next call has it the other way
    // round.
    EXPECT_EQ(ctx->DrawIndexed(nullptr, 4, 0, 6, vbo, kIndexArray), GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->DrawIndexed(nullptr, GPU_PRIM_TRIANGLES, 0, 6, vbo, kPositionArray),
              GPU_ERR_ILLEGAL_INPUT);  // not an index array
    // Attribute 1 with two components where the shader reads three.
    ASSERT_EQ(ctx->DescribeVertexArray(vbo, kExtraArray, GPU_TYPE_FLOAT32, 0, 2, 24, 12, 4), GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);
    // Three components again, so that the next refusal can only come from the missing attribute.
    ASSERT_EQ(ctx->DescribeVertexArray(vbo, kExtraArray, GPU_TYPE_FLOAT32, 0, 3, 24, 12, 4), GPU_OK);
    ASSERT_EQ(ctx->BindVertexAttribute(nullptr, 1, nullptr, 0), GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);  // attribute 1 missing
    ASSERT_EQ(ctx->BindVertexAttribute(nullptr, 1, vbo, kExtraArray), GPU_OK);

    // Locks: one at a time, ranges inside the buffer, only our own records unlocked.
    GpuBufferLock* lock = ctx->VBOLock(&err, vbo, 16, 32);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->size, 32u);
    // A second lock is refused for being second, not for its range. The draw after it is refused
    // for the same reason, as the buffer is still locked.
    EXPECT_EQ(ctx->VBOLock(&err, vbo, 0, 0), nullptr);
    EXPECT_EQ(err, GPU_ERR_BUFFER_BUSY);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_BUFFER_BUSY);
    // Offsets here count from the start of the lock, not of the buffer: 16 + 17 = 33 is past the
    // 32 bytes locked. The refusal leaves the lock in place, so the correct unlock further down
    // still works.
    EXPECT_EQ(ctx->UnlockBuffer(lock, 16, 17), GPU_ERR_ILLEGAL_INPUT);
    // Same address and size as the real lock, but a record the context did not hand out. The
    // record itself is what counts, not its contents.
    GpuBufferLock stranger{lock->address, lock->size};
    EXPECT_EQ(ctx->UnlockBuffer(&stranger, 0, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->UnlockBuffer(nullptr, 0, 0), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->UnlockBuffer(lock, 0, 32), GPU_OK);
    EXPECT_EQ(ctx->UnlockBuffer(lock, 0, 32), GPU_ERR_ILLEGAL_INPUT);  // not locked any more
    // 100 + 21 = 121, one byte past the end of the buffer.
    EXPECT_EQ(ctx->VBOLock(&err, vbo, 100, 21), nullptr);
    EXPECT_EQ(err, GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(draw(vbo, 6), GPU_OK);
    // Indices must name vertices the arrays hold, also once moved by the base vertex
    // and after the indices were rewritten.
    EXPECT_EQ(ctx->DrawIndexed(nullptr, GPU_PRIM_TRIANGLES, 1, 6, vbo, kIndexArray),
              GPU_ERR_ILLEGAL_INPUT);
    // The indices start after the vertices, at 4 * 24 = 96, so these 4 bytes are the first index.
    lock = ctx->VBOLock(&err, vbo, 96, 4);
    ASSERT_NE(lock, nullptr);
    const uint32_t outside = 4;
    std::memcpy(lock->address, &outside, 4);
    ASSERT_EQ(ctx->UnlockBuffer(lock, 0, 4), GPU_OK);
    // The check must see the index just written, not a highest index remembered from the upload or
    // from an earlier draw.
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(draw(vbo, 0), GPU_OK);  // no index read at all
    lock = ctx->VBOLock(&err, vbo, 96, 4);
    ASSERT_NE(lock, nullptr);
    // Index 0 names an existing vertex, so the later draws are no longer refused because of the
    // indices.
    std::memset(lock->address, 0, 4);
    ASSERT_EQ(ctx->UnlockBuffer(lock, 0, 4), GPU_OK);

    // Sub-buffers fit the shader's block, the buffer and the offset alignment.
    GpuShader* shiftVs = compile("shift", "vert", kShiftVert);
    GpuShader* plainVs = compile("colour", "vert", kColourVert);
    // Two sub-buffers, of which the table sets up only number 1. Number 0 stays without a setup on
    // purpose, for the draw that must refuse it.
    GpuDataBuffer* dbo = ctx->CreateDataBufferObjectTags(&err, 4096, GPU_BUFFER_STREAM, 2, TAG_DONE);
    ASSERT_NE(dbo, nullptr);
    struct Sub {
        // Each refused row has one thing wrong with it. In the second, 4090 + 32 = 4122 runs past
        // the 4096 bytes; in the fourth, index 2 is past the two sub-buffers the object was made
        // with.
        uint32_t index;
        uint64_t offset, size;
        GpuShader* shader;
        uint32_t code;
    } subs[] = {
        {0, 0, 16, shiftVs, GPU_ERR_ILLEGAL_INPUT},   // not the block's 32 bytes
        {0, 4090, 32, shiftVs, GPU_ERR_ILLEGAL_INPUT},
        {0, 1, 32, shiftVs, GPU_ERR_ILLEGAL_INPUT},   // misaligned
        {2, 0, 32, shiftVs, GPU_ERR_ILLEGAL_INPUT},
        {0, 0, 32, plainVs, GPU_ERR_ILLEGAL_INPUT},     // a shader without a block
        {0, 0, 32, nullptr, GPU_ERR_ILLEGAL_INPUT},
        {1, 0, 32, shiftVs, GPU_OK},
    };
    for (const Sub& sub : subs) {
        EXPECT_EQ(ctx->SetupSubBufferTags(dbo, sub.index, sub.offset, sub.size, sub.shader, TAG_DONE),
                  sub.code)
            << sub.index << " " << sub.offset << " " << sub.size;
    }
    EXPECT_EQ(ctx->BindDataBuffer(nullptr, 0, dbo, 2), GPU_ERR_ILLEGAL_INPUT);
    // A pipeline with a block draws only with a set-up sub-buffer bound.
    GpuShaderPipeline* shifted = link("shift", kShiftVert, "colourf", kColourFrag);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, shifted), GPU_OK);
    // The vertex buffer, the indices and the attributes are all in order by now, so the missing
    // data buffer is the only reason left.
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);
    // Binding accepts a sub-buffer that has no setup yet; it is the draw that refuses it.
    ASSERT_EQ(ctx->BindDataBuffer(nullptr, 0, dbo, 0), GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);  // sub-buffer 0 was never set up
    ASSERT_EQ(ctx->BindDataBuffer(nullptr, 0, dbo, 1), GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_OK);
    // Destroyed while bound: the draw refuses instead of reading freed memory.
    ctx->DestroyDataBuffer(dbo);
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);
    // The draw accepted earlier used the data buffer destroyed since, and is still submitted here.
    submit();
    ctx->DestroyVertexBuffer(vbo);
    // Destroying the vertex buffer while it is bound has the same effect as for the data buffer.
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);
}

TEST_F(NovaTest, InjectedFaults) {
    Bitmap bitmap(4, 4);
    target(bitmap);
    // The occurrences count from this call on, and only the listed calls are touched: the data
    // buffer below is created normally.
    platform::configureHooks(true, "Submit:1,CreateTexture:1:keep,CreateTexSampler:1,LockDataBuffer:1");
    uint32_t err = 0;
    // 0 is the serial number of a submission that did not happen.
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
    // Only the first lock was to fail, so the same call now succeeds. A size of 0 locks the whole
    // buffer: unlocking all 64 bytes is accepted below, 128 is not.
    GpuBufferLock* lock = ctx->LockDataBuffer(&err, dbo, 0, 0);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(ctx->UnlockBuffer(lock, 0, 128), GPU_ERR_ILLEGAL_INPUT);
    EXPECT_EQ(ctx->UnlockBuffer(lock, 0, 64), GPU_OK);
    const uint64_t serial = submit();
    EXPECT_EQ(serial, 1u);  // the failed submission has no number

    const auto calls = platform::tracedCalls();
    // Entries are compared as whole strings, so the arguments have to match as well. The lock is
    // traced with the size that was asked for, 0, and not with the 64 bytes it covers.
    for (const char* line : {"Submit FAILED", "UnlockBuffer offset=0 size=64",
                             "LockDataBuffer offset=0 size=0", "CreateTexSampler FAILED"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), line), calls.end()) << line;
    }
}

}  // namespace
}  // namespace novatest
