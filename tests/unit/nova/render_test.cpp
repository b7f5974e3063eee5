// Rendering through the GPU interface into a bitmap, read back pixel by pixel.
#include "nova_support.h"

#include <memory>
#include <vector>

#include "test_frame_memory.h"

namespace novatest {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

TEST_F(NovaTest, ContextDescribesItsDevice) {
    ASSERT_NE(ctx->deviceName, nullptr);
    ASSERT_NE(ctx->driverName, nullptr);
    EXPECT_GT(std::strlen(ctx->deviceName), 0u);
    // "<driver name> <driver info>", e.g. "llvmpipe Mesa 22.3.6 (LLVM 15.0.6)".
    EXPECT_NE(std::strchr(ctx->driverName, ' '), nullptr) << ctx->driverName;
}

TEST_F(NovaTest, ClearFillsTheBitmapAndSubmissionsCount) {
    Bitmap bitmap(8, 6);
    target(bitmap);
    clear(0.2f, 0.4f, 0.6f);
    const uint64_t first = submit();
    for (uint32_t y : {0u, 5u}) {
        for (uint32_t x : {0u, 7u}) EXPECT_TRUE(near(bitmap.at(x, y), {51, 102, 153}));
    }
    // Nothing recorded is still a submission, with a later number, and the bitmap
    // keeps what was rendered.
    const uint64_t second = submit();
    EXPECT_GT(second, first);
    EXPECT_TRUE(near(bitmap.at(3, 3), {51, 102, 153}));
}

// A frame that does not clear starts from the last one, whichever image of the
// target it is drawn into; a submission that draws nothing keeps what is shown. An
// odd width gives the target's rows a pitch of their own.
TEST_F(NovaTest, FramesWithoutAClearBuildOnTheLastOne) {
    for (const FramePath path : kFramePaths) {
        SCOPED_TRACE(pathName(path));
        FramePathScope scope(path);
        remakeContext();
        Bitmap bitmap(13, 8);
        target(bitmap);
        GpuShaderPipeline* pipeline = link("colour", kColourVert, "colourf", kColourFrag);
        ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);
        Mesh left, right;
        left.quad(-1, -1, 0, 1, 0, 0, 1, 0);  // green
        right.quad(0, -1, 1, 1, 0, 0, 0, 1);  // blue
        GpuVertexBuffer* leftVbo = upload(left);
        GpuVertexBuffer* rightVbo = upload(right);
        clear(1, 0, 0);
        submit();
        ASSERT_EQ(ctx->BindVertexAttribute(nullptr, 0, leftVbo, kPositionArray), GPU_OK);
        ASSERT_EQ(ctx->BindVertexAttribute(nullptr, 1, leftVbo, kExtraArray), GPU_OK);
        ASSERT_EQ(draw(leftVbo, 6), GPU_OK);
        submit();
        EXPECT_TRUE(near(bitmap.at(1, 4), {0, 255, 0}));
        EXPECT_TRUE(near(bitmap.at(12, 4), {255, 0, 0}));
        ASSERT_EQ(ctx->BindVertexAttribute(nullptr, 0, rightVbo, kPositionArray), GPU_OK);
        ASSERT_EQ(ctx->BindVertexAttribute(nullptr, 1, rightVbo, kExtraArray), GPU_OK);
        ASSERT_EQ(draw(rightVbo, 6), GPU_OK);
        submit();
        submit();
        EXPECT_TRUE(near(bitmap.at(1, 4), {0, 255, 0}));
        EXPECT_TRUE(near(bitmap.at(12, 4), {0, 0, 255}));
        EXPECT_TRUE(near(bitmap.at(12, 7), {0, 0, 255}));
        // On the shared paths the frames were drawn into the window's ring.
        EXPECT_EQ(scopedFrames() && scopedFrames()->newest() >= 0, path != FramePath::Readback);
    }
}

// A bitmap bound while commands for the one before are recorded and not submitted
// shows its own pixels, not what those commands drew.
TEST_F(NovaTest, ABitmapBoundAfterUnsubmittedDrawingShowsItsOwnPixels) {
    Bitmap first(6, 4), second(6, 4);
    std::memset(second.get()->pixels, 0x40, 6 * 4 * 4);
    target(first);
    clear(1, 0, 0);
    submit();
    clear(0, 1, 0);
    target(second);
    submit();
    EXPECT_TRUE(near(second.at(5, 3), {0x40, 0x40, 0x40}));
    EXPECT_TRUE(near(first.at(0, 0), {255, 0, 0}));
}

// Clip y = +1 lands on the bitmap's first row (the viewport of negative height), a
// nearer quad hides a farther one drawn after it, z below 0 is inside the clip volume
// (-w..w), and a clockwise quad is culled.
TEST_F(NovaTest, DepthTestCullingAndViewportOrientation) {
    Bitmap bitmap(16, 16);
    target(bitmap);
    programState();
    GpuShaderPipeline* pipeline = link("colour", kColourVert, "colourf", kColourFrag);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);
    Mesh mesh;
    mesh.quad(-1, -1, 0, 1, -0.5f, 1, 0, 0);                    // near, red: left half
    mesh.quad(-1, -1, 1, 1, 0.5f, 0, 1, 0);                     // far, green: everything
    mesh.quad(0, 0, 1, 1, -0.9f, 0, 0, 1, /*clockwise=*/true);  // nearest, blue, culled
    mesh.quad(-1, 0.75f, 1, 1, -0.95f, 1, 1, 1);                // white strip at clip y 0.75..1
    GpuVertexBuffer* vbo = upload(mesh);
    clear(0, 0, 0);
    ASSERT_EQ(draw(vbo, static_cast<uint32_t>(mesh.indices.size())), GPU_OK);
    submit();

    EXPECT_TRUE(near(bitmap.at(0, 0), {255, 255, 255}));  // first row: clip y = +1
    EXPECT_TRUE(near(bitmap.at(15, 1), {255, 255, 255}));
    EXPECT_TRUE(near(bitmap.at(3, 12), {255, 0, 0}));   // near quad in front
    EXPECT_TRUE(near(bitmap.at(12, 12), {0, 255, 0}));  // far quad where the near one is not
    EXPECT_TRUE(near(bitmap.at(12, 5), {0, 255, 0}));   // the clockwise quad is not drawn
    EXPECT_TRUE(near(bitmap.at(3, 15), {255, 0, 0}));   // last row: clip y = -1

    // Culling off, the clockwise quad shows.
    ASSERT_EQ(ctx->SetState(nullptr, GPU_STATE_CULL_BACK, 0), GPU_OK);
    clear(0, 0, 0);
    ASSERT_EQ(draw(vbo, static_cast<uint32_t>(mesh.indices.size())), GPU_OK);
    submit();
    EXPECT_TRUE(near(bitmap.at(12, 5), {0, 0, 255}));
}

// A frame that opens with a clear of both images clears by the pass's load where the
// device is a GPU, by a command on lavapipe: both ways on lavapipe, on every frame path.
// The clear that opens the pass, depth tested drawing after it, and a clear later in
// the same pass (always a command) each show as they must.
TEST_F(NovaTest, EitherWayOfClearingClearsAndTheDrawingAfterItIsDepthTested) {
    for (const char* way : {"load", "command"}) {
        for (const FramePath path : kFramePaths) {
            SCOPED_TRACE(std::string(way) + ", " + pathName(path));
            setenv("VORTHANE_CLEAR", way, 1);
            FramePathScope scope(path);
            remakeContext();
            Bitmap bitmap(16, 16);
            target(bitmap);
            programState();
            GpuShaderPipeline* pipeline = link("colour", kColourVert, "colourf", kColourFrag);
            ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);
            Mesh mesh;
            mesh.quad(-1, -1, 0, 1, -0.5f, 1, 0, 0);  // near, red: left half
            mesh.quad(-1, -1, 1, 1, 0.5f, 0, 1, 0);   // far, green: everything
            GpuVertexBuffer* vbo = upload(mesh);
            for (int frame = 0; frame < 2; ++frame) {
                clear(0.2f, 0.4f, 0.6f);
                submit();
                EXPECT_TRUE(near(bitmap.at(8, 8), {51, 102, 153}));
                clear(0, 0, 0);
                ASSERT_EQ(draw(vbo, static_cast<uint32_t>(mesh.indices.size())), GPU_OK);
                submit();
                EXPECT_TRUE(near(bitmap.at(3, 8), {255, 0, 0}));
                EXPECT_TRUE(near(bitmap.at(12, 8), {0, 255, 0}));
            }
            ASSERT_EQ(draw(vbo, static_cast<uint32_t>(mesh.indices.size())), GPU_OK);
            clear(0, 0, 1);
            submit();
            EXPECT_TRUE(near(bitmap.at(3, 8), {0, 0, 255}));
        }
    }
    unsetenv("VORTHANE_CLEAR");
    platform::reloadSettings();
}

// A 2x2 picture in A, R, G, B bytes, top row first: red, green over blue, white.
// Read with red, green, blue, alpha from stored components 1, 2, 3, 0 it shows its
// colours, and upright on a quad whose v runs from 0 at the bottom to 1 at the top.
class TextureTest : public NovaTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        nova::preferPushDescriptors(GetParam());
        NovaTest::SetUp();
    }
    void TearDown() override {
        NovaTest::TearDown();
        nova::preferPushDescriptors(true);
    }
};

TEST_P(TextureTest, SwizzledPictureIsUprightAndUnboundUnitsSampleWhite) {
    Bitmap bitmap(8, 8);
    target(bitmap);
    GpuShaderPipeline* pipeline = link("tex", kTexVert, "texf", kTexFrag);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);
    Mesh mesh;
    mesh.quad(-1, -1, 1, 1, 0, 0, 0, 0, false, /*textured=*/true);
    GpuVertexBuffer* vbo = upload(mesh, 2);

    const uint8_t argb[2][8] = {{255, 255, 0, 0, 255, 0, 255, 0},
                                {255, 0, 0, 255, 255, 255, 255, 255}};
    uint32_t err = 99;
    GpuTexture* texture = ctx->CreateTexture(&err, GPU_TEXTURE_2D, GPU_COMPONENTS_RGBA,
                                             GPU_ELEMENT_UNORM8, 2, 2, 1, 0, 0);
    ASSERT_EQ(err, GPU_OK);
    ASSERT_EQ(ctx->TexUpdateImage(texture, argb, 0, 0, 8, 0), GPU_OK);
    ASSERT_EQ(
        ctx->SetTexParametersTags(texture, GPUTEX_SourceForRed, 1, GPUTEX_SourceForGreen, 2,
                                  GPUTEX_SourceForBlue, 3, GPUTEX_SourceForAlpha, 0, TAG_DONE),
        GPU_OK);
    GpuSampler* sampler = ctx->CreateTexSampler(&err);
    ASSERT_EQ(err, GPU_OK);
    ASSERT_EQ(ctx->TSSetParametersTags(sampler, GPUSAMP_MinFilter, GPU_FILTER_NEAREST,
                                       GPUSAMP_MagFilter, GPU_FILTER_NEAREST, TAG_DONE),
              GPU_OK);

    // Nothing bound on unit 0 yet: white.
    clear(0, 0, 0);
    ASSERT_EQ(draw(vbo, 6), GPU_OK);
    submit();
    EXPECT_TRUE(near(bitmap.at(1, 1), {255, 255, 255}));

    ASSERT_EQ(ctx->BindTexture(nullptr, 0, texture, sampler), GPU_OK);
    clear(0, 0, 0);
    ASSERT_EQ(draw(vbo, 6), GPU_OK);
    submit();
    EXPECT_TRUE(near(bitmap.at(1, 1), {255, 0, 0}));
    EXPECT_TRUE(near(bitmap.at(6, 1), {0, 255, 0}));
    EXPECT_TRUE(near(bitmap.at(1, 6), {0, 0, 255}));
    EXPECT_TRUE(near(bitmap.at(6, 6), {255, 255, 255}));

    // Destroyed while bound and while the last submission may still read it: the
    // unit falls back to white.
    ctx->DestroyTexture(texture);
    clear(0, 0, 0);
    ASSERT_EQ(draw(vbo, 6), GPU_OK);
    submit();
    EXPECT_TRUE(near(bitmap.at(1, 1), {255, 255, 255}));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, TextureTest, ::testing::Values(true, false),
                         [](const auto& param) { return param.param ? "Pushed" : "FromPool"; });

// The smallest level of a picture half red, half blue is their average; a quad
// drawn one pixel large reads only that level.
TEST_F(NovaTest, MipMapsAverageDownToTheLastLevel) {
    constexpr uint32_t side = 64;
    std::vector<uint8_t> argb(side * side * 4);
    for (uint32_t y = 0; y < side; ++y) {
        for (uint32_t x = 0; x < side; ++x) {
            uint8_t* p = &argb[(y * side + x) * 4];
            p[0] = 255;
            p[1] = x < side / 2 ? 255 : 0;
            p[2] = 0;
            p[3] = x < side / 2 ? 0 : 255;
        }
    }
    Bitmap bitmap(4, 4);
    target(bitmap);
    GpuShaderPipeline* pipeline = link("tex", kTexVert, "texf", kTexFrag);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);
    Mesh mesh;
    mesh.quad(-1, -1, 1, 1, 0, 0, 0, 0, false, true);
    GpuVertexBuffer* vbo = upload(mesh, 2);
    uint32_t err = 99;
    GpuTexture* texture = ctx->CreateTexture(&err, GPU_TEXTURE_2D, GPU_COMPONENTS_RGBA,
                                             GPU_ELEMENT_UNORM8, side, side, 1, 1, 0);
    ASSERT_EQ(err, GPU_OK);
    ASSERT_EQ(ctx->TexUpdateImage(texture, argb.data(), 0, 0, side * 4, 0), GPU_OK);
    ASSERT_EQ(
        ctx->SetTexParametersTags(texture, GPUTEX_SourceForRed, 1, GPUTEX_SourceForGreen, 2,
                                  GPUTEX_SourceForBlue, 3, GPUTEX_SourceForAlpha, 0, TAG_DONE),
        GPU_OK);
    ASSERT_EQ(ctx->GenerateMipMaps(texture, 0, 1000), GPU_OK);
    GpuSampler* sampler = ctx->CreateTexSampler(&err);
    ASSERT_EQ(
        ctx->TSSetParametersTags(sampler, GPUSAMP_WrapS, GPU_WRAP_REPEAT, GPUSAMP_WrapT,
                                 GPU_WRAP_REPEAT, GPUSAMP_MinFilter, GPU_FILTER_LINEAR_MIP_LINEAR,
                                 GPUSAMP_MagFilter, GPU_FILTER_LINEAR, TAG_DONE),
        GPU_OK);
    ASSERT_EQ(ctx->BindTexture(nullptr, 0, texture, sampler), GPU_OK);

    clear(0, 0, 0);
    ASSERT_EQ(ctx->SetViewport(nullptr, 1, 2, 1, -1, 0, 1), GPU_OK);
    ASSERT_EQ(draw(vbo, 6), GPU_OK);
    submit();
    EXPECT_TRUE(near(bitmap.at(1, 1), {128, 0, 128}, 2));
    EXPECT_TRUE(near(bitmap.at(0, 0), {0, 0, 0}));  // outside the viewport
}

// The vertex shader moves a quad over the left half by the 32 bytes of its data
// buffer, which the tests rewrite between frames.
class ShiftTest : public NovaTest {
protected:
    void shiftScene() {
        GpuShaderPipeline* pipeline = link("shift", kShiftVert, "colourf", kColourFrag);
        ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);
        Mesh mesh;
        mesh.quad(-1, -1, 0, 1, 0, 1, 1, 1);  // left half, before the shift
        vbo = upload(mesh);
        uint32_t err = 99;
        dbo = ctx->CreateDataBufferObjectTags(&err, 32, GPU_BUFFER_STREAM, 1, TAG_DONE);
        ASSERT_EQ(err, GPU_OK);
        ASSERT_EQ(ctx->SetupSubBufferTags(dbo, 0, 0, 32, lastVertexShader, TAG_DONE), GPU_OK);
        ASSERT_EQ(ctx->BindDataBuffer(nullptr, 0, dbo, 0), GPU_OK);
    }

    GpuVertexBuffer* vbo = nullptr;
    GpuDataBuffer* dbo = nullptr;
};

// A data buffer rewritten every frame: each frame shows what its own lock wrote.
TEST_F(ShiftTest, DataBufferRewrittenBetweenFrames) {
    Bitmap bitmap(8, 8);
    target(bitmap);
    ASSERT_NO_FATAL_FAILURE(shiftScene());
    ASSERT_EQ(ctx->ShaderDataSize(lastVertexShader), 32u);
    uint32_t err = 99;

    const float frames[2][8] = {{0, 0, 0, 0, 1, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 1, 1}};
    const Bitmap::Rgb left[2] = {{255, 0, 0}, {0, 0, 0}};
    const Bitmap::Rgb right[2] = {{0, 0, 0}, {0, 0, 255}};
    for (int frame = 0; frame < 2; ++frame) {
        GpuBufferLock* lock = ctx->LockDataBuffer(&err, dbo, 0, 0);
        ASSERT_NE(lock, nullptr);
        ASSERT_EQ(lock->size, 32u);
        std::memcpy(lock->address, frames[frame], 32);
        ASSERT_EQ(ctx->UnlockBuffer(lock, 0, 32), GPU_OK);
        clear(0, 0, 0);
        ASSERT_EQ(draw(vbo, 6), GPU_OK);
        submit();
        EXPECT_TRUE(near(bitmap.at(1, 4), left[frame])) << "frame " << frame;
        EXPECT_TRUE(near(bitmap.at(6, 4), right[frame])) << "frame " << frame;
    }
}

// Frames submitted one after another without waiting, each lock writing only part of
// the block: every lock sees what the locks before it wrote, while earlier frames may
// still be drawn from the copies they were recorded with.
TEST_F(ShiftTest, DataBufferPartlyRewrittenWhileFramesAreInFlight) {
    Bitmap bitmap(8, 8);
    target(bitmap);
    ASSERT_NO_FATAL_FAILURE(shiftScene());
    uint32_t err = 99;

    // {first float written, floats}: red unshifted; then green; then shifted right;
    // then nothing new, twice (more frames than the buffer has copies).
    struct Write {
        uint32_t at;
        std::vector<float> values;
    };
    const Write writes[] = {
        {0, {0, 0, 0, 0, 1, 0, 0, 1}}, {4, {0, 1, 0, 1}}, {0, {1, 0, 0, 0}}, {0, {}}, {0, {}}};
    for (const Write& w : writes) {
        GpuBufferLock* lock = ctx->LockDataBuffer(&err, dbo, 0, 0);
        ASSERT_NE(lock, nullptr);
        const uint32_t bytes = static_cast<uint32_t>(w.values.size() * 4);
        if (bytes)
            std::memcpy(static_cast<uint8_t*>(lock->address) + w.at * 4, w.values.data(), bytes);
        ASSERT_EQ(ctx->UnlockBuffer(lock, w.at * 4, bytes), GPU_OK);
        clear(0, 0, 0);
        ASSERT_EQ(draw(vbo, 6), GPU_OK);
        ASSERT_NE(ctx->Submit(&err), 0u);
    }
    EXPECT_TRUE(near(bitmap.at(1, 4), {0, 0, 0}));
    EXPECT_TRUE(near(bitmap.at(6, 4), {0, 255, 0}));
}

// The program's own shaders with its 144-byte block draw through this interface.
TEST_F(NovaTest, ProgramShadersDrawALitFace) {
    Bitmap bitmap(8, 8);
    target(bitmap);
    programState();
    uint32_t err = 99;
    char* log = nullptr;
    GpuShader* vs =
        ctx->CompileShaderTags(&err, GPUTAG_ShaderFile, VORTHANE_BUILD_DIR "/vorthane.vert.spv",
                               GPUTAG_ShaderLog, &log, GPUTAG_ShaderLogLevel, 200, TAG_DONE);
    ASSERT_NE(vs, nullptr) << (log ? log : "");
    EXPECT_NE(log, nullptr);  // the summary, at level 200
    ctx->ReleaseShaderLog(log);
    log = reinterpret_cast<char*>(1);
    GpuShader* fs =
        ctx->CompileShaderTags(&err, GPUTAG_ShaderFile, VORTHANE_BUILD_DIR "/vorthane.frag.spv",
                               GPUTAG_ShaderLog, &log, GPUTAG_ShaderLogLevel, 0, TAG_DONE);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(log, nullptr);  // level 0: no log, and the pointer does not keep old contents
    EXPECT_EQ(ctx->ShaderDataSize(vs), 144u);
    GpuShaderPipeline* pipeline = ctx->CreateShaderPipelineTags(
        &err, GPUTAG_PipelineShader, vs, GPUTAG_PipelineShader, fs, TAG_DONE);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);

    // position, normal, texCoord: eight floats a vertex; a face towards the viewer.
    const float vertices[4][8] = {{-1, -1, 0, 0, 0, 1, 0, 0},
                                  {1, -1, 0, 0, 0, 1, 1, 0},
                                  {1, 1, 0, 0, 0, 1, 1, 1},
                                  {-1, 1, 0, 0, 0, 1, 0, 1}};
    const uint32_t indices[6] = {0, 1, 2, 2, 3, 0};
    GpuVertexBuffer* vbo = ctx->CreateVertexBufferObject(&err, sizeof vertices + sizeof indices,
                                                         GPU_BUFFER_STATIC, 4, nullptr);
    ASSERT_NE(vbo, nullptr);
    ASSERT_EQ(ctx->DescribeVertexArray(vbo, 0, GPU_TYPE_FLOAT32, 0, 3, 32, 0, 4), GPU_OK);
    ASSERT_EQ(ctx->DescribeVertexArray(vbo, 1, GPU_TYPE_FLOAT32, 0, 3, 32, 12, 4), GPU_OK);
    ASSERT_EQ(ctx->DescribeVertexArray(vbo, 2, GPU_TYPE_FLOAT32, 0, 2, 32, 24, 4), GPU_OK);
    ASSERT_EQ(ctx->DescribeVertexArray(vbo, 3, GPU_TYPE_UINT32, 0, 1, 4, sizeof vertices, 6),
              GPU_OK);
    GpuBufferLock* lock = ctx->VBOLock(&err, vbo, 0, 0);
    ASSERT_NE(lock, nullptr);
    std::memcpy(lock->address, vertices, sizeof vertices);
    std::memcpy(static_cast<uint8_t*>(lock->address) + sizeof vertices, indices, sizeof indices);
    ASSERT_EQ(ctx->UnlockBuffer(lock, 0, lock->size), GPU_OK);
    for (uint32_t a = 0; a < 3; ++a)
        ASSERT_EQ(ctx->BindVertexAttribute(nullptr, a, vbo, a), GPU_OK);

    // Identity matrices, the light straight ahead of the face: white at full light.
    float block[36] = {};
    for (int i = 0; i < 4; ++i) block[i * 5] = block[16 + i * 5] = 1.0f;
    block[32] = 0;
    block[33] = 0;
    block[34] = 1;
    block[35] = 1;
    GpuDataBuffer* dbo = ctx->CreateDataBufferObjectTags(&err, 144, GPU_BUFFER_STREAM, 1, TAG_DONE);
    ASSERT_NE(dbo, nullptr);
    ASSERT_EQ(ctx->SetupSubBufferTags(dbo, 0, 0, 144, vs, TAG_DONE), GPU_OK);
    lock = ctx->LockDataBuffer(&err, dbo, 0, 0);
    ASSERT_NE(lock, nullptr);
    std::memcpy(lock->address, block, sizeof block);
    ASSERT_EQ(ctx->UnlockBuffer(lock, 0, lock->size), GPU_OK);
    ASSERT_EQ(ctx->BindDataBuffer(nullptr, 0, dbo, 0), GPU_OK);

    clear(0, 0, 0);
    ASSERT_EQ(ctx->DrawIndexed(nullptr, GPU_PRIM_TRIANGLES, 0, 6, vbo, 3), GPU_OK);
    submit();
    EXPECT_TRUE(near(bitmap.at(4, 4), {255, 255, 255}));
    // Everything left alive goes with the context.
}

// A larger bitmap bound in place of the first gets images of its own size; the
// first keeps what was rendered into it. A zero-sized one draws nothing.
TEST_F(NovaTest, RebindingTheTarget) {
    Bitmap small(4, 4);
    target(small);
    clear(1, 0, 0);
    submit();
    Bitmap large(32, 24);
    target(large);
    clear(0, 1, 0);
    submit();
    EXPECT_TRUE(near(large.at(31, 23), {0, 255, 0}));
    EXPECT_TRUE(near(large.at(0, 0), {0, 255, 0}));
    EXPECT_TRUE(near(small.at(3, 3), {255, 0, 0}));
    EXPECT_EQ(small.get()->gpu.owner, nullptr);

    // The same bitmap again changes nothing: what it shows stays.
    platform::configureHooks(true, "");
    target(large);
    submit();
    EXPECT_TRUE(near(large.at(5, 5), {0, 255, 0}));
    const auto calls = platform::tracedCalls();
    EXPECT_NE(
        std::find(calls.begin(), calls.end(), "BindRenderTarget attachment=0x10000 bitmap=32x24"),
        calls.end());

    Bitmap empty(0, 0);
    GpuShaderPipeline* pipeline = link("colour", kColourVert, "colourf", kColourFrag);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);
    Mesh mesh;
    mesh.quad(-1, -1, 1, 1, 0, 1, 1, 1);
    GpuVertexBuffer* vbo = upload(mesh);
    target(empty);
    clear(0, 0, 1);
    EXPECT_EQ(draw(vbo, 6), GPU_OK);
    submit();
    // An empty viewport on a real target draws nothing either.
    target(large);
    ASSERT_EQ(ctx->SetViewport(nullptr, 0, 0, 0, 0, 0, 1), GPU_OK);
    EXPECT_EQ(draw(vbo, 6), GPU_OK);
    submit();
    EXPECT_TRUE(near(large.at(5, 5), {0, 255, 0}));
}

// The program's reaction to a new window size: the bitmap is freed while a
// submission into it is pending, a larger one takes its place, and the depth buffer
// follows the new size.
TEST_F(NovaTest, BitmapFreedWhilePendingAndReplaced) {
    auto first = std::make_unique<Bitmap>(8, 8);
    target(*first);
    programState();
    GpuShaderPipeline* pipeline = link("colour", kColourVert, "colourf", kColourFrag);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);
    Mesh mesh;
    mesh.quad(-1, -1, 1, 1, -0.5f, 1, 0, 0);  // near, red
    mesh.quad(-1, -1, 1, 1, 0.5f, 0, 1, 0);   // far, green, drawn second
    GpuVertexBuffer* vbo = upload(mesh);
    clear(0, 0, 0);
    ASSERT_EQ(draw(vbo, 12), GPU_OK);
    submit();
    first.reset();

    Bitmap second(40, 30);
    target(second);
    clear(0, 0, 0);
    ASSERT_EQ(draw(vbo, 12), GPU_OK);
    submit();
    for (uint32_t y : {0u, 29u}) {
        for (uint32_t x : {0u, 39u})
            EXPECT_TRUE(near(second.at(x, y), {255, 0, 0})) << x << "," << y;
    }
}

// A bitmap freed after binding but before anything was submitted into it: the
// context must hear of it, or the next submission would write into freed memory
// (the sanitizer build catches that). A second context cannot take a bound bitmap.
TEST_F(NovaTest, BitmapFreedBeforeItsFirstSubmission) {
    auto first = std::make_unique<Bitmap>(8, 8);
    target(*first);
    clear(1, 0, 0);
    first.reset();
    submit();

    Bitmap shared(4, 4);
    target(shared);
    uint32_t err = 0;
    GpuContext* other = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap,
                                          shared.get(), TAG_DONE),
              GPU_ERR_ILLEGAL_INPUT);
    other->Destroy();
    clear(0, 1, 0);
    submit();
    EXPECT_TRUE(near(shared.at(1, 1), {0, 255, 0}));
}

// A context destroyed with the bitmap still bound: the bitmap keeps the rendered
// pixels as its own.
TEST_F(NovaTest, ContextDestroyedWhileTheBitmapIsBound) {
    Bitmap bitmap(4, 4);
    target(bitmap);
    clear(0, 0, 1);
    submit();
    ctx->Destroy();
    ctx = nullptr;
    EXPECT_EQ(bitmap.get()->gpu.owner, nullptr);
    EXPECT_EQ(bitmap.get()->pixels[0], 255);  // blue, B first
    EXPECT_EQ(bitmap.get()->pixels[2], 0);
}

// A bitmap of a window whose frames lie in shared memory (a stand-in window system
// reads them, as the X server behind a window does) is drawn into them. A context that
// ends with its last frame in memory laid out like the bitmap hands that memory over
// as the bitmap's pixels, once the window system has let go of it; rows of another
// pitch are copied out.
TEST_F(NovaTest, ContextEndHandsTheShownSegmentToTheBitmap) {
    FramePathScope reader(FramePath::SharedTwo);
    struct Case {
        uint32_t width, height;
        bool handedOver;  // rows of 16 pixels are as long as the bitmap's; of 3, longer
    } cases[] = {{16, 4, true}, {3, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        if (!ctx) {
            uint32_t err = 99;
            ctx = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
            ASSERT_NE(ctx, nullptr);
        }
        const void* memory = nullptr;
        {
            Bitmap bitmap(c.width, c.height);
            uint8_t* own = bitmap.get()->pixels;
            target(bitmap);
            clear(0, 0, 1);
            submit();
            ctx->Destroy();
            ctx = nullptr;
            BitMap* bm = bitmap.get();
            EXPECT_EQ(bm->gpu.owner, nullptr);
            EXPECT_EQ(bm->releasePixels != nullptr, c.handedOver);
            EXPECT_EQ(bm->pixels != own, c.handedOver);
            EXPECT_TRUE(near(bitmap.at(c.width - 1, c.height - 1), {0, 0, 255}));
            memory = bm->pixels;
            // Handed over: the window system let go of that memory first.
            if (c.handedOver) {
                EXPECT_EQ(std::count(reader.forgotten.begin(), reader.forgotten.end(), memory), 1);
            }
        }
    }
}

// A back-buffer bound at each new size of its window (a resize) gets a ring of its
// own: the memory files of the rings before are closed and unmapped once their last
// frame is done, and none is left when the context ends.
TEST_F(NovaTest, TargetsOfNewSizesLeaveNoFrameMemoryBehind) {
    for (const FramePath path : {FramePath::SharedTwo, FramePath::SharedOne}) {
        SCOPED_TRACE(pathName(path));
        FramePathScope scope(path);
        remakeContext();
        const int descriptors = testsupport::frameMemoryDescriptors();
        const int mappings = testsupport::frameMemoryMappings();
        const uint32_t sizes[][2] = {{8, 8}, {24, 16}, {40, 8}, {8, 8}, {16, 16}};
        for (const auto& size : sizes) {
            Bitmap bitmap(size[0], size[1]);
            target(bitmap);
            clear(0, 0, 1);
            submit();
            EXPECT_TRUE(near(bitmap.at(size[0] - 1, size[1] - 1), {0, 0, 255}));
            EXPECT_GT(testsupport::frameMemoryDescriptors(), descriptors) << "not drawn in them";
        }
        // One ring, of the last size, may still be kept for the next bitmap.
        EXPECT_LE(testsupport::frameMemoryDescriptors(), descriptors + 2);
        ctx->Destroy();
        ctx = nullptr;
        EXPECT_EQ(testsupport::frameMemoryDescriptors(), descriptors);
        EXPECT_EQ(testsupport::frameMemoryMappings(), mappings);
    }
}

}  // namespace
}  // namespace novatest
