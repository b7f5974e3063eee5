// Shaders and shader pipelines: what compiling and linking refuse, and the lifetimes
// of the two.
#include "nova_support.h"

namespace novatest {
namespace {

using ShaderRefusals = NovaTest;

// Gives the path of a well-formed shader of a stage that the pipelines here do not take. One test
// expects it to be refused for its stage, another uses it as a real file beside an unknown tag.
std::string computeShader() {
    return shaderFile("compute", "comp",
                      "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
}

TEST_F(ShaderRefusals, CompileNamesWhatIsWrongWithTheFileAndSaysWhy) {
    struct Case {
        const char* name;
        std::string path;
        uint32_t code;
    };
    // Only the directory of this shader is used. An ofstream creates files but not directories, so
    // the broken files below need one that exists.
    const std::string dir =
        fs::path(shaderFile("colour", "vert", kColourVert)).parent_path().string();
    // The text is 36 bytes, nine whole 32-bit words, so its length is acceptable and only its
    // content can be refused. Each temporary stream closes at the end of its statement, so the
    // files are complete before the loop compiles them.
    std::ofstream(dir + "/text.spv") << "not a shader, but four-byte aligned.";
    // Three bytes cannot be a whole number of SPIR-V words, which gives a read error rather than a
    // bad shader.
    std::ofstream(dir + "/odd.spv") << "abc";
    const Case cases[] = {
        {"missing", dir + "/missing.spv", GPU_ERR_FILE_NOT_FOUND},
        {"odd size", dir + "/odd.spv", GPU_ERR_FILE_READ},
        {"not SPIR-V", dir + "/text.spv", GPU_ERR_BAD_SHADER},
        {"compute stage", computeShader(), GPU_ERR_SHADER_INTERFACE},
    };
    for (const Case& c : cases) {
        uint32_t err = 0;
        char* log = nullptr;
        EXPECT_EQ(ctx->CompileShaderTags(&err, GPUTAG_ShaderFile, c.path.c_str(), GPUTAG_ShaderLog,
                                         &log, GPUTAG_ShaderLogLevel, 200, TAG_DONE),
                  nullptr)
            << c.name;
        EXPECT_EQ(err, c.code) << c.name;
        // A failed compile always says why, whatever the level.
        ASSERT_NE(log, nullptr) << c.name;
        // The ASSERT above leaves the test on a null log, so strlen never gets one.
        EXPECT_GT(std::strlen(log), 0u);
        ctx->ReleaseShaderLog(log);
    }
}

TEST_F(ShaderRefusals, CompileNeedsAFileAndKnowsOnlyItsTags) {
    uint32_t err = 0;
    EXPECT_EQ(ctx->CompileShaderTags(&err, GPUTAG_ShaderLogLevel, 0, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_ILLEGAL_INPUT);
    const std::string compute = computeShader();
    // This compute file alone gives GPU_ERR_SHADER_INTERFACE in the test above;
    // GPU_ERR_UNSUPPORTED here shows that the unknown tag decides the result.
    EXPECT_EQ(
        ctx->CompileShaderTags(&err, GPUTAG_ShaderFile, compute.c_str(), 0x80002999u, 1, TAG_DONE),
        nullptr);
    EXPECT_EQ(err, GPU_ERR_UNSUPPORTED);
    EXPECT_EQ(ctx->ShaderDataSize(nullptr), 0u);
}

TEST_F(ShaderRefusals, LinkNeedsOneShaderOfEachStageWithMatchingInterfaces) {
    GpuShader* vs = compile("colour", "vert", kColourVert);
    GpuShader* fs = compile("colourf", "frag", kColourFrag);
    GpuShader* texFs = compile("texf", "frag", kTexFrag);
    // A shader without a data block reports size 0, the same answer as for a null shader.
    EXPECT_EQ(ctx->ShaderDataSize(vs), 0u);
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
    uint32_t err = 0;
    for (const Link& l : links) {
        EXPECT_EQ(ctx->CreateShaderPipelineTags(&err, GPUTAG_PipelineShader, l.first,
                                                GPUTAG_PipelineShader, l.second, TAG_DONE),
                  nullptr)
            << l.name;
        EXPECT_EQ(err, l.code) << l.name;
    }
    // A missing second shader is a pipeline error, while one passed as null is illegal input.
    EXPECT_EQ(ctx->CreateShaderPipelineTags(&err, GPUTAG_PipelineShader, vs, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_PIPELINE);
}

using ShaderLifetimes = NovaTest;

TEST_F(ShaderLifetimes, PipelineOutlivesItsShadersAndTakesItsBindingWithIt) {
    GpuShader* vs = compile("colour", "vert", kColourVert);
    GpuShader* fs = compile("colourf", "frag", kColourFrag);
    uint32_t err = 0;
    // Fragment shader first is fine; the shaders may go before the pipeline does.
    GpuShaderPipeline* p = ctx->CreateShaderPipelineTags(&err, GPUTAG_PipelineShader, fs,
                                                         GPUTAG_PipelineShader, vs, TAG_DONE);
    ASSERT_NE(p, nullptr);
    // Both shaders go before the pipeline is bound or drawn with, so the green pixel below proves
    // that the pipeline does not depend on them.
    ctx->DestroyShader(vs);
    ctx->DestroyShader(fs);
    Bitmap bitmap(4, 4);
    target(bitmap);
    ASSERT_EQ(ctx->BindShaderPipeline(nullptr, p), GPU_OK);
    Mesh mesh;
    mesh.quad(-1, -1, 1, 1, 0, 0, 1, 0);
    GpuVertexBuffer* vbo = upload(mesh);
    ASSERT_EQ(draw(vbo, 6), GPU_OK);
    submit();
    EXPECT_TRUE(near(bitmap.at(2, 2), {0, 255, 0}));
    ctx->DestroyShaderPipeline(p);
    // The same call succeeded before the pipeline was destroyed, and nothing else changed in
    // between.
    EXPECT_EQ(draw(vbo, 6), GPU_ERR_ILLEGAL_INPUT);  // the binding went with it
}

}  // namespace
}  // namespace novatest
