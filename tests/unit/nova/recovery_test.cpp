// What the GPU interface does when a Vulkan call below it fails (the fault points on
// the Vulkan calls): a failed submission costs its frame only, a failed object leaves
// nothing behind, a fence wait that runs out shows no half-written frame, a pipeline
// the driver refuses fails the link. The fixture's teardown checks that the
// validation layer stayed silent, which covers leaks: objects left at the device's
// end are reported by it.
#include "nova_support.h"
#include "settings.h"

namespace novatest {
namespace {

class RecoveryTest : public NovaTest {
protected:
    // A quad over the left half at z = -0.5 in front of one over everything at 0.5,
    // with the program's depth test and culling; red and green unless asked.
    void scene() {
        programState();
        GpuShaderPipeline* pipeline = link("colour", kColourVert, "colourf", kColourFrag);
        ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);
        mesh.quad(-1, -1, 0, 1, -0.5f, 1, 0, 0);
        mesh.quad(-1, -1, 1, 1, 0.5f, 0, 1, 0);
        vbo = upload(mesh);
    }
    void frame(float r, float g, float b) {
        clear(r, g, b);
        ASSERT_EQ(draw(vbo, static_cast<uint32_t>(mesh.indices.size())), GPU_OK);
    }
    // A submission whose frame the context finds still running when it looks at its
    // fence after queuing it, on any machine: the next read of the bitmap waits for it.
    void submitSeenRunning() {
        struct Seen {
            Seen() { nova::seeSubmissionsRunning(true); }
            ~Seen() { nova::seeSubmissionsRunning(false); }
        } seen;
        submit();
    }
    uint32_t failingSubmit() {
        uint32_t err = 99;
        EXPECT_EQ(ctx->Submit(&err), 0u);
        return err;
    }

    Mesh mesh;
    GpuVertexBuffer* vbo = nullptr;
};

// A batch the queue refuses is held and goes again before the next commands; one
// that cannot be ended is dropped and the target is put back, on every frame path.
// Either way, whether
// the batch was the first after the target was made (the images' first layout
// changes are in it) or a later one, the bitmap keeps the last complete frame and the
// next frame draws, depth test and all.
TEST_F(RecoveryTest, OneFailedSubmissionCostsItsFrameOnly) {
    for (const FramePath path : kFramePaths) {
        SCOPED_TRACE(pathName(path));
        FramePathScope scope(path);
        remakeContext();
        // The batches here come after the context's own set-up (the next test drops
        // one that carries it).
        submit();
        struct Case {
            const char* fault;
            const char* report;
        } cases[] = {{"vkQueueSubmit:1", "Report NOVA_SUBMISSION_FAILED"},
                     {"vkEndCommandBuffer:1", "Report NOVA_RECORDING_FAILED"}};
        uint32_t width = 12;
        for (const Case& c : cases) {
            for (const bool earlierFrame : {false, true}) {
                SCOPED_TRACE(std::string(c.fault) +
                             (earlierFrame ? ", after a frame" : ", first batch"));
                Bitmap bitmap(++width, 16);
                target(bitmap);
                scene();
                if (earlierFrame) {
                    frame(0, 0, 1);
                    submit();
                    EXPECT_TRUE(near(bitmap.at(12, 5), {0, 255, 0}));
                }
                platform::configureHooks(true, c.fault);
                frame(1, 1, 1);
                EXPECT_EQ(failingSubmit(), GPU_ERR_NO_MEMORY);
                EXPECT_EQ(count(platform::tracedCalls(), c.report), 1u);
                // Nothing of the failed frame shows: the last complete one or the bitmap's own.
                const Bitmap::Rgb before =
                    earlierFrame ? Bitmap::Rgb{0, 255, 0} : Bitmap::Rgb{0, 0, 0};
                EXPECT_TRUE(near(bitmap.at(12, 5), before));

                for (int i = 0; i < 2; ++i) {
                    frame(0, 0, 1);
                    submit();
                    EXPECT_TRUE(near(bitmap.at(3, 12), {255, 0, 0}));  // the near quad in front
                    EXPECT_TRUE(near(bitmap.at(12, 5), {0, 255, 0}));
                }
                platform::configureHooks(false, "");
                ASSERT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0,
                                                    GPUTAG_ColourBitMap, nullptr, TAG_DONE),
                          GPU_OK);
            }
        }
    }
}

// A batch that cannot be ended while it holds textures' first layout changes (the
// context's own white texture, a picture made, uploaded and drawn in it): the next
// batches find every texture laid out, the picture's lost pixels are said and read as
// transparent black until written again, and the validation layer stays silent.
TEST_F(RecoveryTest, DroppedBatchLeavesNoTextureInALayoutItNeverReached) {
    remakeContext();  // its first batch carries the white texture's first clear
    Bitmap bitmap(8, 8);
    target(bitmap);
    GpuShaderPipeline* pipeline = link("tex", kTexVert, "texf", kTexFrag);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, pipeline), GPU_OK);
    Mesh quad;
    quad.quad(-1, -1, 1, 1, 0, 0, 0, 0, false, /*textured=*/true);
    GpuVertexBuffer* quadBuffer = upload(quad, 2);
    uint32_t err = 99;
    GpuTexture* picture = ctx->CreateTexture(&err, GPU_TEXTURE_2D, GPU_COMPONENTS_RGBA,
                                             GPU_ELEMENT_UNORM8, 2, 2, 1, 1, 0);
    ASSERT_EQ(err, GPU_OK);
    const uint8_t red[2 * 2 * 4] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
    ASSERT_EQ(ctx->TexUpdateImage(picture, red, 0, 0, 8, 0), GPU_OK);
    ASSERT_EQ(ctx->GenerateMipMaps(picture, 0, 1000), GPU_OK);
    GpuSampler* sampler = ctx->CreateTexSampler(&err);
    ASSERT_EQ(err, GPU_OK);
    ASSERT_EQ(ctx->BindTexture(nullptr, 0, picture, sampler), GPU_OK);
    const auto frame = [&] {
        clear(0, 0, 1);
        ASSERT_EQ(draw(quadBuffer, 6), GPU_OK);
    };
    frame();
    platform::configureHooks(true, "vkEndCommandBuffer:1");
    EXPECT_EQ(failingSubmit(), GPU_ERR_NO_MEMORY);
    EXPECT_EQ(count(platform::tracedCalls(), "Report NOVA_TEXTURE_WRITES_DROPPED"), 1u);

    frame();
    submit();
    EXPECT_TRUE(near(bitmap.at(4, 4), {0, 0, 0}));
    ASSERT_EQ(ctx->BindTexture(nullptr, 0, nullptr, nullptr), GPU_OK);
    frame();
    submit();
    EXPECT_TRUE(near(bitmap.at(4, 4), {255, 255, 255}));
    ASSERT_EQ(ctx->TexUpdateImage(picture, red, 0, 0, 8, 0), GPU_OK);
    ASSERT_EQ(ctx->GenerateMipMaps(picture, 0, 1000), GPU_OK);
    ASSERT_EQ(ctx->BindTexture(nullptr, 0, picture, sampler), GPU_OK);
    frame();
    submit();
    EXPECT_TRUE(near(bitmap.at(4, 4), {255, 0, 0}));
}

// Each Vulkan call of a target's build failing in turn: the bind gives the error, and
// a bind after it builds the target and draws.
TEST_F(NovaTest, FailedTargetBuildLeavesNothingAndTheNextBindWorks) {
    // On the readback path, binding a bitmap of a new size makes two images (colour,
    // depth) with memory each, then the readback buffer with its memory, then records
    // their first use. (Shared colour images that cannot be had fall back to it.)
    setenv("VORTHANE_READBACK", "1", 1);
    platform::reloadSettings();
    ctx->Destroy();
    uint32_t err = 99;
    ctx = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
    unsetenv("VORTHANE_READBACK");
    platform::reloadSettings();
    ASSERT_NE(ctx, nullptr);
    uint32_t width = 8;
    for (const std::string fault :
         {"vkCreateImage:1", "vkCreateImage:2", "vkAllocateMemory:1", "vkAllocateMemory:2",
          "vkCreateBuffer:1", "vkAllocateMemory:3", "vkBeginCommandBuffer:1"}) {
        SCOPED_TRACE(fault);
        Bitmap bitmap(++width, 8);
        platform::configureHooks(true, fault);
        EXPECT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap,
                                            bitmap.get(), TAG_DONE),
                  GPU_ERR_NO_MEMORY);
        EXPECT_EQ(count(platform::tracedCalls(), fault.substr(0, fault.find(':')) + " FAILED"), 1u);
        target(bitmap);
        clear(0.2f, 0.4f, 0.6f);
        submit();
        EXPECT_TRUE(near(bitmap.at(width - 1, 7), {51, 102, 153}));
        ASSERT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap,
                                            nullptr, TAG_DONE),
                  GPU_OK);
    }
}

// Objects whose making stops half way (the image or buffer made, its memory refused,
// or the first step refused) leave nothing behind, and the next one is made.
TEST_F(NovaTest, ObjectsFailingHalfWayLeaveNothing) {
    struct Case {
        const char* what;
        const char* fault;
    } cases[] = {
        {"texture", "vkCreateImage:1"},          {"texture", "vkAllocateMemory:1"},
        {"texture", "vkBeginCommandBuffer:1"},   {"vertex buffer", "vkCreateBuffer:1"},
        {"vertex buffer", "vkAllocateMemory:1"}, {"data buffer", "vkCreateBuffer:1"},
        {"data buffer", "vkAllocateMemory:1"},
    };
    auto make = [&](const std::string& what, uint32_t* err) -> bool {
        if (what == "texture") return ctx->CreateTexture(err, 1, 5, 0, 64, 64, 1, 1, 0) != nullptr;
        if (what == "vertex buffer")
            return ctx->CreateVertexBufferObject(err, 4096, GPU_BUFFER_STATIC, 1, nullptr) !=
                   nullptr;
        return ctx->CreateDataBufferObjectTags(err, 256, GPU_BUFFER_STREAM, 1, TAG_DONE) != nullptr;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.fault);
        submit();  // so that the object's first commands begin a batch
        platform::configureHooks(false, c.fault);
        uint32_t err = 99;
        EXPECT_FALSE(make(c.what, &err));
        EXPECT_EQ(err, GPU_ERR_NO_MEMORY);
        EXPECT_TRUE(make(c.what, &err));
        EXPECT_EQ(err, GPU_OK);
    }
}

// A fence wait that runs out of time (the fence seen unsignalled, then the wait
// timing out): the read shows no pixel of the unfinished frame, the device is not
// lost, and a later read shows the frame once it is done.
TEST_F(RecoveryTest, FenceTimeoutShowsNoUnfinishedFrame) {
    Bitmap bitmap(64, 64);
    target(bitmap);
    scene();
    frame(0, 0, 0);
    submit();
    ASSERT_TRUE(near(bitmap.at(3, 12), {255, 0, 0}));

    platform::configureHooks(true, "vkWaitForFences:1");
    clear(0, 0, 1);
    submitSeenRunning();
    EXPECT_TRUE(near(bitmap.at(3, 12), {0, 0, 0}));  // the bitmap's own pixels
    const auto calls = platform::tracedCalls();
    EXPECT_EQ(count(calls, "vkWaitForFences FAILED"), 1u);
    EXPECT_EQ(count(calls, "Report NOVA_RENDERING_UNFINISHED"), 1u);
    EXPECT_TRUE(near(bitmap.at(3, 12), {0, 0, 255}));

    frame(0, 0, 0);
    submit();
    EXPECT_TRUE(near(bitmap.at(3, 12), {255, 0, 0}));
}

// The same in shared memory: a frame whose wait runs out when its copy to the window
// goes is never put half drawn, and the copy asked after it puts it once it is done.
TEST_F(RecoveryTest, FenceTimeoutPutsNoUnfinishedFrameInTheWindow) {
    FramePathScope scope(FramePath::SharedTwo);
    remakeContext();
    Bitmap bitmap(64, 64);
    target(bitmap);
    scene();
    platform::SharedFrames& window = *scopedFrames();
    const platform::CopySpan all{0, 0, 0, 0, 64, 64};
    frame(0, 0, 0);
    submit();
    ASSERT_TRUE(window.ask(all));
    window.flush(true);
    ASSERT_EQ(scope.puts(), 1u);

    platform::configureHooks(true, "vkWaitForFences:1");
    frame(0, 0, 1);
    submitSeenRunning();
    ASSERT_TRUE(window.ask(all));
    window.flush(true);
    EXPECT_EQ(scope.puts(), 1u);
    const auto calls = platform::tracedCalls();
    EXPECT_EQ(count(calls, "vkWaitForFences FAILED"), 1u);
    EXPECT_EQ(count(calls, "Report NOVA_RENDERING_UNFINISHED"), 1u);
    ASSERT_TRUE(window.ask(all));
    window.flush(true);
    EXPECT_EQ(scope.puts(), 2u);
    EXPECT_TRUE(near(bitmap.at(3, 12), {255, 0, 0}));
}

// A frame still unfinished when a second whole fence wait runs out is a device that
// stopped answering: said once, every later read and submission fails at once instead
// of waiting again. The context still ends whole once its work has finished.
TEST_F(RecoveryTest, ASecondTimeoutOfTheSameFrameIsADeviceThatStoppedAnswering) {
    Bitmap bitmap(64, 64);
    target(bitmap);
    scene();
    frame(0, 0, 0);
    submit();
    ASSERT_TRUE(near(bitmap.at(3, 12), {255, 0, 0}));

    platform::configureHooks(true, "vkWaitForFences:1,vkWaitForFences:2");
    clear(0, 0, 1);
    submitSeenRunning();
    EXPECT_TRUE(near(bitmap.at(3, 12), {0, 0, 0}));
    EXPECT_TRUE(near(bitmap.at(3, 12), {0, 0, 0}));
    auto calls = platform::tracedCalls();
    EXPECT_EQ(count(calls, "vkWaitForFences FAILED"), 2u);
    EXPECT_EQ(count(calls, "Report NOVA_DEVICE_LOST"), 1u);
    platform::clearTrace();
    // No more waits: the frame that did finish is never shown, nothing more is drawn.
    EXPECT_TRUE(near(bitmap.at(3, 12), {0, 0, 0}));
    EXPECT_EQ(failingSubmit(), GPU_ERR_DEVICE_LOST);
    calls = platform::tracedCalls();
    EXPECT_EQ(count(calls, "vkWaitForFences"), 0u);
    EXPECT_EQ(count(calls, "Report NOVA_DEVICE_LOST"), 0u);
    // The next test gets a context that answers.
    remakeContext();
}

// The driver refusing the pipeline fails the link, where the program sees it; the
// next link builds it and draws.
TEST_F(NovaTest, PipelineTheDriverRefusesFailsTheLink) {
    GpuShader* vs = compile("colour", "vert", kColourVert);
    GpuShader* fs = compile("colourf", "frag", kColourFrag);
    platform::configureHooks(true, "vkCreateGraphicsPipelines:1");
    uint32_t err = 99;
    EXPECT_EQ(ctx->CreateShaderPipelineTags(&err, GPUTAG_PipelineShader, vs, GPUTAG_PipelineShader,
                                            fs, TAG_DONE),
              nullptr);
    EXPECT_EQ(err, GPU_ERR_PIPELINE);
    EXPECT_EQ(count(platform::tracedCalls(), "Report NOVA_PIPELINE_REFUSED"), 1u);

    GpuShaderPipeline* p = ctx->CreateShaderPipelineTags(&err, GPUTAG_PipelineShader, vs,
                                                         GPUTAG_PipelineShader, fs, TAG_DONE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(err, GPU_OK);
    Bitmap bitmap(8, 8);
    target(bitmap);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, p), GPU_OK);
    Mesh mesh;
    mesh.quad(-1, -1, 1, 1, 0, 1, 0, 0);
    GpuVertexBuffer* vbo = upload(mesh);
    clear(0, 0, 0);
    ASSERT_EQ(draw(vbo, 6), GPU_OK);
    submit();
    EXPECT_TRUE(near(bitmap.at(4, 4), {255, 0, 0}));
}

// Without the depth-clip extension the scene is the same: z from -w to w reaches the
// depth test whole (the near quad at z = -0.5 is inside and in front), and the
// difference is said once however many contexts are made.
TEST(NovaDepthClip, DeviceWithoutTheExtensionDrawsTheSameScene) {
    const uint32_t messagesBefore = nova::validationMessageCount();
    nova::useDepthClipControl(false);
    platform::configureHooks(true, "");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        uint32_t err = 99;
        GpuContext* ctx = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
        ASSERT_NE(ctx, nullptr);
        Bitmap bitmap(16, 16);
        ASSERT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap,
                                            bitmap.get(), TAG_DONE),
                  GPU_OK);
        ASSERT_EQ(
            ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_DEPTH, GPUTAG_DepthBuffer, 0, TAG_DONE),
            GPU_OK);
        ASSERT_EQ(ctx->SetState(nullptr, GPU_STATE_DEPTH_TEST, 1), GPU_OK);
        ASSERT_EQ(ctx->SetState(nullptr, GPU_STATE_DEPTH_WRITE, 1), GPU_OK);
        ASSERT_EQ(ctx->SetDepthCompare(nullptr, GPU_COMPARE_LESS), GPU_OK);
        GpuShader* vs = ctx->CompileShaderTags(
            &err, GPUTAG_ShaderFile, shaderFile("colour", "vert", kColourVert).c_str(), TAG_DONE);
        GpuShader* fs = ctx->CompileShaderTags(
            &err, GPUTAG_ShaderFile, shaderFile("colourf", "frag", kColourFrag).c_str(), TAG_DONE);
        GpuShaderPipeline* p = ctx->CreateShaderPipelineTags(&err, GPUTAG_PipelineShader, vs,
                                                             GPUTAG_PipelineShader, fs, TAG_DONE);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(ctx->BindShaderPipeline(nullptr, p), GPU_OK);
        Mesh mesh;
        mesh.quad(-1, -1, 0, 1, -0.5f, 1, 0, 0);  // near, red: left half
        mesh.quad(-1, -1, 1, 1, 0.5f, 0, 1, 0);   // far, green: everything
        GpuVertexBuffer* vbo = ctx->CreateVertexBufferObject(
            &err, mesh.vertices.size() * sizeof(Vertex) + mesh.indices.size() * 4,
            GPU_BUFFER_STATIC, 3, nullptr);
        ASSERT_NE(vbo, nullptr);
        const uint64_t vertexBytes = mesh.vertices.size() * sizeof(Vertex);
        ASSERT_EQ(ctx->DescribeVertexArray(vbo, 0, GPU_TYPE_FLOAT32, 0, 3, sizeof(Vertex), 0, 8),
                  GPU_OK);
        ASSERT_EQ(ctx->DescribeVertexArray(vbo, 1, GPU_TYPE_FLOAT32, 0, 3, sizeof(Vertex), 12, 8),
                  GPU_OK);
        ASSERT_EQ(ctx->DescribeVertexArray(vbo, 2, GPU_TYPE_UINT32, 0, 1, 4, vertexBytes, 12),
                  GPU_OK);
        GpuBufferLock* lock = ctx->VBOLock(&err, vbo, 0, 0);
        ASSERT_NE(lock, nullptr);
        std::memcpy(lock->address, mesh.vertices.data(), vertexBytes);
        std::memcpy(static_cast<uint8_t*>(lock->address) + vertexBytes, mesh.indices.data(),
                    12 * 4);
        ASSERT_EQ(ctx->UnlockBuffer(lock, 0, lock->size), GPU_OK);
        ASSERT_EQ(ctx->BindVertexAttribute(nullptr, 0, vbo, 0), GPU_OK);
        ASSERT_EQ(ctx->BindVertexAttribute(nullptr, 1, vbo, 1), GPU_OK);
        const float black[4] = {0, 0, 0, 1};
        const double far = 1.0;
        ASSERT_EQ(ctx->Clear(nullptr, black, &far, nullptr), GPU_OK);
        ASSERT_EQ(ctx->DrawIndexed(nullptr, GPU_PRIM_TRIANGLES, 0, 12, vbo, 2), GPU_OK);
        EXPECT_NE(ctx->Submit(&err), 0u);
        EXPECT_TRUE(near(bitmap.at(3, 8), {255, 0, 0}));
        EXPECT_TRUE(near(bitmap.at(12, 8), {0, 255, 0}));
        ctx->Destroy();
    }
    nova::useDepthClipControl(true);
    EXPECT_EQ(count(platform::tracedCalls(), "Report NOVA_NO_DEPTH_CLIP_CONTROL"), 1u);
    platform::configureHooks(false, "");
    EXPECT_EQ(nova::validationMessageCount(), messagesBefore);
}

}  // namespace
}  // namespace novatest
