// What the GPU interface tests share: the library opened once with the validation
// layer on, a context per test, bitmaps of the tests' own, shaders compiled from GLSL
// at test time and quads in one vertex buffer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bitmap.h"
#include "hooks.h"
#include "nova.h"
#include "nova_internal.h"
#include "presenter.h"
#include "settings.h"
#include "test_files.h"

namespace novatest {

namespace fs = std::filesystem;
namespace nova = platform::nova;

// The library stays open for the whole test binary, with validation on, so any
// validation message in any test is caught.
class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("VORTHANE_VALIDATION", "1", 0);
        ASSERT_TRUE(nova::openLibrary());
    }
    void TearDown() override { nova::closeLibrary(); }
};

// A bitmap as graphics makes them: tight rows of B, G, R, X.
// The frames of the window that bitmaps made now are friends of (FramePathScope).
inline std::shared_ptr<platform::SharedFrames>& scopedFrames() {
    static std::shared_ptr<platform::SharedFrames> frames;
    return frames;
}

class Bitmap {
public:
    Bitmap(uint32_t width, uint32_t height) {
        bm_.width = width;
        bm_.height = height;
        bm_.bytesPerRow = width * 4;
        bm_.pixels =
            static_cast<uint8_t*>(std::calloc(std::max<size_t>(1, size_t(width) * height * 4), 1));
        bm_.presenter = scopedFrames();
    }
    ~Bitmap() {
        if (bm_.gpu.owner) bm_.gpu.forget(bm_.gpu.owner, &bm_);
        platform::releasePixels(&bm_);
    }
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;
    BitMap* get() { return &bm_; }

    struct Rgb {
        int r, g, b;
    };
    Rgb at(uint32_t x, uint32_t y) {
        const uint8_t* p = platform::bitmapPixels(&bm_) + (size_t(y) * bm_.width + x) * 4;
        return {p[2], p[1], p[0]};
    }

private:
    BitMap bm_{};
};

inline ::testing::AssertionResult near(Bitmap::Rgb got, Bitmap::Rgb want, int tolerance = 1) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got (" << got.r << "," << got.g << "," << got.b << "), want (" << want.r << ","
           << want.g << "," << want.b << ")";
}

// GLSL compiled into this test binary's own directory, once per source name.
inline std::string shaderFile(const std::string& name, const std::string& stage,
                              const std::string& source) {
    static std::map<std::string, std::string> done;
    if (auto it = done.find(name); it != done.end()) return it->second;
    return done[name] =
               testsupport::compileGlsl(testsupport::runDir().path(), name, stage, source).string();
}

// Position and colour straight through.
inline const char* kColourVert = R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 colour;
layout(location = 0) out vec3 vColour;
void main() { gl_Position = vec4(position, 1.0); vColour = colour; }
)";
// Position moved by the data block, colour scaled by it.
inline const char* kShiftVert = R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 colour;
layout(std140, set = 0, binding = 0) uniform Data { vec4 shift; vec4 tint; };
layout(location = 0) out vec3 vColour;
void main() { gl_Position = vec4(position + shift.xyz, 1.0); vColour = colour * tint.rgb; }
)";
inline const char* kColourFrag = R"(#version 450
layout(location = 0) in vec3 vColour;
layout(location = 0) out vec4 outColour;
void main() { outColour = vec4(vColour, 1.0); }
)";
inline const char* kTexVert = R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 texCoord;
layout(location = 0) out vec2 uv;
void main() { gl_Position = vec4(position, 1.0); uv = texCoord; }
)";
inline const char* kTexFrag = R"(#version 450
layout(location = 0) in vec2 uv;
layout(set = 0, binding = 1) uniform sampler2D picture;
layout(location = 0) out vec4 outColour;
void main() { outColour = texture(picture, uv); }
)";

// Six floats a vertex: position, then colour (or u, v and a spare).
struct Vertex {
    float x, y, z;
    float a, b, c;
};

struct Mesh {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;

    // A quad from (x0, y0) to (x1, y1) in clip space (y up), counter-clockwise
    // unless `clockwise`; corners get (u, v) = (0, 0) .. (1, 1) when `textured`.
    void quad(float x0, float y0, float x1, float y1, float z, float r, float g, float b,
              bool clockwise = false, bool textured = false) {
        const uint32_t base = static_cast<uint32_t>(vertices.size());
        const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
        const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        for (int i = 0; i < 4; ++i) {
            if (textured)
                vertices.push_back({corners[i][0], corners[i][1], z, uv[i][0], uv[i][1], 0});
            else
                vertices.push_back({corners[i][0], corners[i][1], z, r, g, b});
        }
        const uint32_t ccw[6] = {0, 1, 2, 2, 3, 0};
        const uint32_t cw[6] = {0, 3, 2, 2, 1, 0};
        for (uint32_t i : clockwise ? cw : ccw) indices.push_back(base + i);
    }
};

// How many of the traced calls are `line`.
inline size_t count(const std::vector<std::string>& calls, const std::string& line) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), line));
}

// The frame paths a context draws on. Without a window there is no reader of shared
// segments and frames are read back; with one (a stand-in here, as the X server behind
// a window is) they are drawn into two shared segments in turn, or into one.
enum class FramePath { Readback, SharedTwo, SharedOne };
inline const char* pathName(FramePath path) {
    if (path == FramePath::Readback) return "read back";
    return path == FramePath::SharedTwo ? "two shared" : "one shared";
}

// A frame path for the bitmaps made while it lives: on the shared paths they are
// friends of a window whose frames a stand-in window system reads (as the X server
// behind a window does). It counts the reads waited for (one before each frame drawn
// into an image it read) and notes the memory it is told to let go of.
class FramePathScope : public platform::FrameReader {
public:
    explicit FramePathScope(FramePath path) {
        if (path == FramePath::SharedOne) setenv("VORTHANE_SHARED_IMAGES", "1", 1);
        platform::reloadSettings();
        if (path != FramePath::Readback)
            scopedFrames() = std::make_shared<platform::SharedFrames>(this, nullptr);
    }
    ~FramePathScope() override {
        // The frames outlive the scope where a context still holds them; this reader
        // reads them no more.
        if (scopedFrames()) scopedFrames()->readerGone();
        scopedFrames().reset();
        unsetenv("VORTHANE_SHARED_IMAGES");
        platform::reloadSettings();
    }
    FramePathScope(const FramePathScope&) = delete;
    FramePathScope& operator=(const FramePathScope&) = delete;
    std::vector<const void*> forgotten;
    int waits = 0;
    // The frames put in the window so far.
    uint64_t puts() const { return tickets_; }

    bool byDescriptor() const override { return true; }
    // Every frame is put, and read, once the next read is waited for.
    uint64_t put(const platform::FrameMemory&, size_t, size_t, uint32_t,
                 const platform::CopySpan&) override {
        return ++tickets_;
    }
    bool readOver(uint64_t ticket, bool wait) override {
        if (wait && ticket > over_) {
            ++waits;
            over_ = ticket;
        }
        return ticket <= over_;
    }
    void forget(const platform::FrameMemory& memory) override { forgotten.push_back(memory.base); }

private:
    uint64_t tickets_ = 0, over_ = 0;
};
constexpr FramePath kFramePaths[] = {FramePath::Readback, FramePath::SharedTwo,
                                     FramePath::SharedOne};

constexpr uint32_t kPositionArray = 0;
constexpr uint32_t kExtraArray = 1;
constexpr uint32_t kIndexArray = 2;

class NovaTest : public ::testing::Test {
protected:
    void SetUp() override {
        messagesBefore_ = nova::validationMessageCount();
        uint32_t err = 99;
        ctx = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
        ASSERT_NE(ctx, nullptr) << nova::interface()->ErrorText(err);
        ASSERT_EQ(err, GPU_OK);
    }
    void TearDown() override {
        if (ctx) ctx->Destroy();
        platform::configureHooks(false, "");
        EXPECT_EQ(nova::validationMessageCount(), messagesBefore_)
            << "the validation layer complained (see stderr)";
    }

    // A context of its own for a frame path: a context that bound a target without a
    // reader of shared segments reads back from then on.
    void remakeContext() {
        if (ctx) ctx->Destroy();
        uint32_t err = 99;
        ctx = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
        ASSERT_NE(ctx, nullptr) << nova::interface()->ErrorText(err);
    }

    GpuShader* compile(const std::string& name, const std::string& stage, const char* source) {
        uint32_t err = 99;
        GpuShader* shader = ctx->CompileShaderTags(
            &err, GPUTAG_ShaderFile, shaderFile(name, stage, source).c_str(), TAG_DONE);
        EXPECT_EQ(err, GPU_OK) << name;
        return shader;
    }
    GpuShaderPipeline* link(const char* vertName, const char* vert, const char* fragName,
                            const char* frag) {
        GpuShader* vs = compile(vertName, "vert", vert);
        GpuShader* fs = compile(fragName, "frag", frag);
        uint32_t err = 99;
        GpuShaderPipeline* p = ctx->CreateShaderPipelineTags(&err, GPUTAG_PipelineShader, vs,
                                                             GPUTAG_PipelineShader, fs, TAG_DONE);
        EXPECT_EQ(err, GPU_OK);
        lastVertexShader = vs;
        return p;
    }

    // The bitmap as the colour target with the depth buffer, the viewport the way
    // the program sets it (clip y = +1 on the first row) and its render state.
    void target(Bitmap& bitmap) {
        BitMap* bm = bitmap.get();
        ASSERT_EQ(ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_COLOUR0, GPUTAG_ColourBitMap, bm,
                                            TAG_DONE),
                  GPU_OK);
        ASSERT_EQ(
            ctx->BindRenderTargetTags(nullptr, GPU_ATTACH_DEPTH, GPUTAG_DepthBuffer, 0, TAG_DONE),
            GPU_OK);
        ASSERT_EQ(
            ctx->SetViewport(nullptr, 0.0, bm->height, bm->width, -double(bm->height), 0.0, 1.0),
            GPU_OK);
    }
    void programState() {
        ASSERT_EQ(ctx->SetState(nullptr, GPU_STATE_DEPTH_TEST, 1), GPU_OK);
        ASSERT_EQ(ctx->SetState(nullptr, GPU_STATE_DEPTH_WRITE, 1), GPU_OK);
        ASSERT_EQ(ctx->SetDepthCompare(nullptr, GPU_COMPARE_LESS), GPU_OK);
        ASSERT_EQ(ctx->SetFrontFace(nullptr, GPU_FRONT_CCW), GPU_OK);
        ASSERT_EQ(ctx->SetState(nullptr, GPU_STATE_CULL_BACK, 1), GPU_OK);
    }
    void clear(float r, float g, float b) {
        const float colour[4] = {r, g, b, 1.0f};
        const double depth = 1.0;
        ASSERT_EQ(ctx->Clear(nullptr, colour, &depth, nullptr), GPU_OK);
    }
    uint64_t submit() {
        uint32_t err = 99;
        const uint64_t serial = ctx->Submit(&err);
        EXPECT_EQ(err, GPU_OK);
        EXPECT_NE(serial, 0u);
        return serial;
    }

    // The mesh in a new vertex buffer: positions, the extra components (3, or 2 for
    // texture coordinates), indices; bound to attributes 0 and 1.
    GpuVertexBuffer* upload(const Mesh& mesh, uint32_t extraComponents = 3) {
        const uint64_t vertexBytes = mesh.vertices.size() * sizeof(Vertex);
        const uint64_t size = vertexBytes + mesh.indices.size() * 4;
        uint32_t err = 99;
        GpuVertexBuffer* vbo =
            ctx->CreateVertexBufferObject(&err, size, GPU_BUFFER_STATIC, 3, nullptr);
        EXPECT_EQ(err, GPU_OK);
        if (!vbo) return nullptr;
        const uint64_t count = mesh.vertices.size();
        EXPECT_EQ(ctx->DescribeVertexArray(vbo, kPositionArray, GPU_TYPE_FLOAT32, 0, 3,
                                           sizeof(Vertex), 0, count),
                  GPU_OK);
        EXPECT_EQ(ctx->DescribeVertexArray(vbo, kExtraArray, GPU_TYPE_FLOAT32, 0, extraComponents,
                                           sizeof(Vertex), 12, count),
                  GPU_OK);
        EXPECT_EQ(ctx->DescribeVertexArray(vbo, kIndexArray, GPU_TYPE_UINT32, 0, 1, 4, vertexBytes,
                                           mesh.indices.size()),
                  GPU_OK);
        GpuBufferLock* lock = ctx->VBOLock(&err, vbo, 0, 0);
        EXPECT_NE(lock, nullptr);
        if (!lock) return vbo;
        EXPECT_EQ(lock->size, size);
        std::memcpy(lock->address, mesh.vertices.data(), vertexBytes);
        std::memcpy(static_cast<uint8_t*>(lock->address) + vertexBytes, mesh.indices.data(),
                    mesh.indices.size() * 4);
        EXPECT_EQ(ctx->UnlockBuffer(lock, 0, lock->size), GPU_OK);
        EXPECT_EQ(ctx->BindVertexAttribute(nullptr, 0, vbo, kPositionArray), GPU_OK);
        EXPECT_EQ(ctx->BindVertexAttribute(nullptr, 1, vbo, kExtraArray), GPU_OK);
        return vbo;
    }
    uint32_t draw(GpuVertexBuffer* vbo, uint32_t count) {
        return ctx->DrawIndexed(nullptr, GPU_PRIM_TRIANGLES, 0, count, vbo, kIndexArray);
    }

    GpuContext* ctx = nullptr;
    GpuShader* lastVertexShader = nullptr;

private:
    uint32_t messagesBefore_ = 0;
};

}  // namespace novatest
