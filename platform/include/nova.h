// The GPU interface: one context per screen, and the objects made through it.
//
// Every operation of the context takes the context first (the object the member is
// called on). A GpuRenderState argument of null selects the context's own render
// target and render state; no other value is supported.
//
// Error codes: operations that make an object return it, or null with the reason in
// the error code they were given; operations that only configure return the code.
// 0 always means success. ErrorText turns a code into a text.
#pragma once

#include <cstdint>

#include "exec.h"
#include "graphics.h"
#include "tags.h"

enum GpuError : uint32_t {
    GPU_OK = 0,
    GPU_ERR_ILLEGAL_INPUT = 1,     // an argument is out of range or null
    GPU_ERR_NO_MEMORY = 2,         // host or device memory ran out
    GPU_ERR_UNSUPPORTED = 3,       // a code, tag or value this interface does not serve
    GPU_ERR_NO_DEVICE = 4,         // no usable GPU
    GPU_ERR_FILE_NOT_FOUND = 5,    // a shader file is missing
    GPU_ERR_FILE_READ = 6,         // a shader file cannot be read, or is too large
    GPU_ERR_BAD_SHADER = 7,        // not a valid SPIR-V module
    GPU_ERR_SHADER_INTERFACE = 8,  // valid SPIR-V whose stage, inputs or bindings cannot be served
    GPU_ERR_PIPELINE = 9,          // shaders that cannot be linked
    GPU_ERR_DEVICE_LOST = 10,      // the GPU stopped answering
    GPU_ERR_BUFFER_BUSY = 11,      // a buffer locked twice
    GPU_ERR_FAULT_INJECTED = 12,   // a failure asked for by the platform's fault setting
    GPU_ERR_DRIVER = 13,           // the driver refused a call
    GPU_ERR_TIMEOUT = 14,          // the GPU did not finish within the wait's time; it may yet
    GPU_ERR_NOT_SHOWN = 15,        // the target's window shows none of its frames
};

// Context creation.
constexpr Tag GPUTAG_Screen = 0x80000002u;  // 0: the default screen

// Render-target binding: attachment codes and their tags.
constexpr uint32_t GPU_ATTACH_DEPTH = 0;
constexpr uint32_t GPU_ATTACH_COLOUR0 = 0x10000;
constexpr Tag GPUTAG_ColourBitMap = 0x80001000u;  // the bitmap rendered into
constexpr Tag GPUTAG_DepthBuffer = 0x80001002u;   // 0: the context's own depth buffer

// Shader compilation.
constexpr Tag GPUTAG_ShaderFile = 0x80002000u;      // file name of a SPIR-V module
constexpr Tag GPUTAG_ShaderLog = 0x80002003u;       // char** receiving the log, or 0
constexpr Tag GPUTAG_ShaderLogLevel = 0x80002004u;  // 0 none .. 200 detailed

// Pipeline creation: repeat once per shader.
constexpr Tag GPUTAG_PipelineShader = 0x80003000u;

// State switches (value 1 on, 0 off).
constexpr uint32_t GPU_STATE_DEPTH_TEST = 0;
constexpr uint32_t GPU_STATE_DEPTH_WRITE = 1;
constexpr uint32_t GPU_STATE_CULL_BACK = 4;

// Depth compare functions.
constexpr uint32_t GPU_COMPARE_NEVER = 0;
constexpr uint32_t GPU_COMPARE_LESS_OR_EQUAL = 1;
constexpr uint32_t GPU_COMPARE_LESS = 2;
constexpr uint32_t GPU_COMPARE_ALWAYS = 3;

// Front faces.
constexpr uint32_t GPU_FRONT_CCW = 0;
constexpr uint32_t GPU_FRONT_CW = 1;

// Textures.
constexpr uint32_t GPU_TEXTURE_2D = 1;
constexpr uint32_t GPU_COMPONENTS_RGBA = 5;
constexpr uint32_t GPU_ELEMENT_UNORM8 = 0;
constexpr uint32_t GPU_USAGE_RARELY_WRITTEN = 0;
constexpr Tag GPUTEX_SourceForRed = 0x3003u;  // value: which stored component (0..3)
constexpr Tag GPUTEX_SourceForGreen = 0x3004u;
constexpr Tag GPUTEX_SourceForBlue = 0x3005u;
constexpr Tag GPUTEX_SourceForAlpha = 0x3006u;

// Samplers.
constexpr Tag GPUSAMP_WrapS = 0x4000u;
constexpr Tag GPUSAMP_WrapT = 0x4001u;
constexpr Tag GPUSAMP_WrapR = 0x4002u;
constexpr Tag GPUSAMP_MinFilter = 0x4003u;
constexpr Tag GPUSAMP_MagFilter = 0x4004u;
constexpr uintptr_t GPU_WRAP_CLAMP = 0;
constexpr uintptr_t GPU_WRAP_MIRROR = 1;
constexpr uintptr_t GPU_WRAP_REPEAT = 2;
constexpr uintptr_t GPU_FILTER_NEAREST = 0;
constexpr uintptr_t GPU_FILTER_LINEAR = 1;
constexpr uintptr_t GPU_FILTER_NEAREST_MIP_NEAREST = 2;
constexpr uintptr_t GPU_FILTER_LINEAR_MIP_NEAREST = 3;
constexpr uintptr_t GPU_FILTER_NEAREST_MIP_LINEAR = 4;
constexpr uintptr_t GPU_FILTER_LINEAR_MIP_LINEAR = 5;

// Buffers.
constexpr uint32_t GPU_BUFFER_STATIC = 0;  // written once
constexpr uint32_t GPU_BUFFER_STREAM = 6;  // rewritten every frame
constexpr uint32_t GPU_TYPE_UINT32 = 4;
constexpr uint32_t GPU_TYPE_FLOAT32 = 6;

// Draws.
constexpr uint32_t GPU_PRIM_TRIANGLES = 0;

struct GpuRenderState;  // only null: the context's own
struct GpuShader;
struct GpuShaderPipeline;
struct GpuTexture;
struct GpuSampler;
struct GpuVertexBuffer;
struct GpuDataBuffer;
struct GpuContextState;  // the platform's own

// What a buffer lock returns; the unlock takes the same record back.
struct GpuBufferLock {
    void* address;  // the buffer's bytes, writable by the processor
    uint64_t size;  // bytes from `address` on
};

struct GpuContext;

// The operations of a context, as one table like every other interface: each takes the
// context it works on first. The program calls them through GpuContext's members below.
struct GpuContextOps {
    // Render target.
    uint32_t (*BindRenderTarget)(GpuContext* context, GpuRenderState* rs, uint32_t attachment,
                                 const TagItem* tags);
    uint32_t (*Clear)(GpuContext* context, GpuRenderState* rs, const float* colour,
                      const double* depth, const uint32_t* stencil);
    // Hands the queued work to the GPU. A non-zero submission number, or 0 on failure.
    uint64_t (*Submit)(GpuContext* context, uint32_t* errCode);

    // Shaders.
    GpuShader* (*CompileShader)(GpuContext* context, uint32_t* errCode, const TagItem* tags);
    void (*ReleaseShaderLog)(GpuContext* context, char* log);
    GpuShaderPipeline* (*CreateShaderPipeline)(GpuContext* context, uint32_t* errCode,
                                               const TagItem* tags);
    uint64_t (*ShaderDataSize)(GpuContext* context, GpuShader* shader);
    void (*DestroyShader)(GpuContext* context, GpuShader* shader);
    void (*DestroyShaderPipeline)(GpuContext* context, GpuShaderPipeline* pipeline);

    // Render state.
    uint32_t (*BindShaderPipeline)(GpuContext* context, GpuRenderState* rs,
                                   GpuShaderPipeline* pipeline);
    uint32_t (*SetState)(GpuContext* context, GpuRenderState* rs, uint32_t state, uint32_t value);
    uint32_t (*SetDepthCompare)(GpuContext* context, GpuRenderState* rs, uint32_t function);
    uint32_t (*SetFrontFace)(GpuContext* context, GpuRenderState* rs, uint32_t face);
    uint32_t (*SetViewport)(GpuContext* context, GpuRenderState* rs, double x, double y,
                            double width, double height, double depthNear, double depthFar);

    // Textures and samplers.
    GpuTexture* (*CreateTexture)(GpuContext* context, uint32_t* errCode, uint32_t type,
                                 uint32_t components, uint32_t elementType, uint32_t width,
                                 uint32_t height, uint32_t depth, uint32_t mipmapped,
                                 uint32_t usage);
    // Uploads one level. The pixels' first row is the TOP of the picture, and texture
    // coordinate v = 1 is the top, v = 0 the bottom: a face whose (u, v) run from
    // (0, 0) bottom-left to (1, 1) top-right shows the picture upright. Rows are
    // bytesPerRow apart (0: width * 4; never less than width * 4).
    uint32_t (*TexUpdateImage)(GpuContext* context, GpuTexture* texture, const void* pixels,
                               uint32_t level, uint32_t layer, uint32_t bytesPerRow,
                               uint32_t rowsPerLayer);
    uint32_t (*SetTexParameters)(GpuContext* context, GpuTexture* texture, const TagItem* tags);
    uint32_t (*GenerateMipMaps)(GpuContext* context, GpuTexture* texture, uint32_t baseLevel,
                                uint32_t lastLevel);
    void (*DestroyTexture)(GpuContext* context, GpuTexture* texture);
    GpuSampler* (*CreateTexSampler)(GpuContext* context, uint32_t* errCode);
    uint32_t (*SetSamplerParameters)(GpuContext* context, GpuSampler* sampler, const TagItem* tags);
    void (*DestroySampler)(GpuContext* context, GpuSampler* sampler);
    uint32_t (*BindTexture)(GpuContext* context, GpuRenderState* rs, uint32_t unit,
                            GpuTexture* texture, GpuSampler* sampler);

    // Vertex buffers.
    GpuVertexBuffer* (*CreateVertexBufferObject)(GpuContext* context, uint32_t* errCode,
                                                 uint64_t size, uint32_t usage, uint32_t arrayCount,
                                                 const TagItem* tags);
    uint32_t (*DescribeVertexArray)(GpuContext* context, GpuVertexBuffer* buffer, uint32_t array,
                                    uint32_t elementType, uint32_t normalised, uint64_t components,
                                    uint64_t stride, uint64_t offset, uint64_t count);
    GpuBufferLock* (*VBOLock)(GpuContext* context, uint32_t* errCode, GpuVertexBuffer* buffer,
                              uint64_t offset, uint64_t size);
    uint32_t (*BindVertexAttribute)(GpuContext* context, GpuRenderState* rs, uint32_t attribute,
                                    GpuVertexBuffer* buffer, uint32_t array);
    void (*DestroyVertexBuffer)(GpuContext* context, GpuVertexBuffer* buffer);

    // Data buffers: blocks of shader data.
    GpuDataBuffer* (*CreateDataBuffer)(GpuContext* context, uint32_t* errCode, uint64_t size,
                                       uint32_t usage, uint32_t subBufferCount,
                                       const TagItem* tags);
    uint32_t (*SetupSubBuffer)(GpuContext* context, GpuDataBuffer* buffer, uint32_t subBuffer,
                               uint64_t offset, uint64_t size, GpuShader* shader,
                               const TagItem* tags);
    GpuBufferLock* (*LockDataBuffer)(GpuContext* context, uint32_t* errCode, GpuDataBuffer* buffer,
                                     uint64_t offset, uint64_t size);
    uint32_t (*BindDataBuffer)(GpuContext* context, GpuRenderState* rs, uint32_t index,
                               GpuDataBuffer* buffer, uint32_t subBuffer);
    void (*DestroyDataBuffer)(GpuContext* context, GpuDataBuffer* buffer);

    // Either kind of lock. Bytes writeOffset .. writeOffset + writeSize, counted from
    // the lock's address, reach the GPU.
    uint32_t (*UnlockBuffer)(GpuContext* context, GpuBufferLock* lock, uint64_t writeOffset,
                             uint64_t writeSize);

    // Draws `count` indices of the index array, from the first, with everything bound.
    uint32_t (*DrawIndexed)(GpuContext* context, GpuRenderState* rs, uint32_t primitive,
                            uint32_t baseVertex, uint32_t count, GpuVertexBuffer* buffer,
                            uint32_t indexArray);

    // Ends the context and everything still made through it.
    void (*Destroy)(GpuContext* context);
};

// A context as the program holds it: what it may read, and its operations as members
// that call the table.
struct GpuContext {
    const char* deviceName;  // the device, as the driver names it
    const char* driverName;  // the driver and its version
    uint32_t deviceIndex;    // the device's place in the system's list
    GpuContextState* state;
    const GpuContextOps* ops;

    uint32_t BindRenderTarget(GpuRenderState* rs, uint32_t attachment, const TagItem* tags) {
        return ops->BindRenderTarget(this, rs, attachment, tags);
    }
    uint32_t Clear(GpuRenderState* rs, const float* colour, const double* depth,
                   const uint32_t* stencil) {
        return ops->Clear(this, rs, colour, depth, stencil);
    }
    uint64_t Submit(uint32_t* errCode) { return ops->Submit(this, errCode); }

    GpuShader* CompileShader(uint32_t* errCode, const TagItem* tags) {
        return ops->CompileShader(this, errCode, tags);
    }
    void ReleaseShaderLog(char* log) { ops->ReleaseShaderLog(this, log); }
    GpuShaderPipeline* CreateShaderPipeline(uint32_t* errCode, const TagItem* tags) {
        return ops->CreateShaderPipeline(this, errCode, tags);
    }
    uint64_t ShaderDataSize(GpuShader* shader) { return ops->ShaderDataSize(this, shader); }
    void DestroyShader(GpuShader* shader) { ops->DestroyShader(this, shader); }
    void DestroyShaderPipeline(GpuShaderPipeline* pipeline) {
        ops->DestroyShaderPipeline(this, pipeline);
    }

    uint32_t BindShaderPipeline(GpuRenderState* rs, GpuShaderPipeline* pipeline) {
        return ops->BindShaderPipeline(this, rs, pipeline);
    }
    uint32_t SetState(GpuRenderState* rs, uint32_t which, uint32_t value) {
        return ops->SetState(this, rs, which, value);
    }
    uint32_t SetDepthCompare(GpuRenderState* rs, uint32_t function) {
        return ops->SetDepthCompare(this, rs, function);
    }
    uint32_t SetFrontFace(GpuRenderState* rs, uint32_t face) {
        return ops->SetFrontFace(this, rs, face);
    }
    uint32_t SetViewport(GpuRenderState* rs, double x, double y, double width, double height,
                         double depthNear, double depthFar) {
        return ops->SetViewport(this, rs, x, y, width, height, depthNear, depthFar);
    }

    GpuTexture* CreateTexture(uint32_t* errCode, uint32_t type, uint32_t components,
                              uint32_t elementType, uint32_t width, uint32_t height, uint32_t depth,
                              uint32_t mipmapped, uint32_t usage) {
        return ops->CreateTexture(this, errCode, type, components, elementType, width, height,
                                  depth, mipmapped, usage);
    }
    uint32_t TexUpdateImage(GpuTexture* texture, const void* pixels, uint32_t level, uint32_t layer,
                            uint32_t bytesPerRow, uint32_t rowsPerLayer) {
        return ops->TexUpdateImage(this, texture, pixels, level, layer, bytesPerRow, rowsPerLayer);
    }
    uint32_t SetTexParameters(GpuTexture* texture, const TagItem* tags) {
        return ops->SetTexParameters(this, texture, tags);
    }
    uint32_t GenerateMipMaps(GpuTexture* texture, uint32_t baseLevel, uint32_t lastLevel) {
        return ops->GenerateMipMaps(this, texture, baseLevel, lastLevel);
    }
    void DestroyTexture(GpuTexture* texture) { ops->DestroyTexture(this, texture); }
    GpuSampler* CreateTexSampler(uint32_t* errCode) { return ops->CreateTexSampler(this, errCode); }
    uint32_t SetSamplerParameters(GpuSampler* sampler, const TagItem* tags) {
        return ops->SetSamplerParameters(this, sampler, tags);
    }
    void DestroySampler(GpuSampler* sampler) { ops->DestroySampler(this, sampler); }
    uint32_t BindTexture(GpuRenderState* rs, uint32_t unit, GpuTexture* texture,
                         GpuSampler* sampler) {
        return ops->BindTexture(this, rs, unit, texture, sampler);
    }

    GpuVertexBuffer* CreateVertexBufferObject(uint32_t* errCode, uint64_t size, uint32_t usage,
                                              uint32_t arrayCount, const TagItem* tags) {
        return ops->CreateVertexBufferObject(this, errCode, size, usage, arrayCount, tags);
    }
    uint32_t DescribeVertexArray(GpuVertexBuffer* buffer, uint32_t array, uint32_t elementType,
                                 uint32_t normalised, uint64_t components, uint64_t stride,
                                 uint64_t offset, uint64_t count) {
        return ops->DescribeVertexArray(this, buffer, array, elementType, normalised, components,
                                        stride, offset, count);
    }
    GpuBufferLock* VBOLock(uint32_t* errCode, GpuVertexBuffer* buffer, uint64_t offset,
                           uint64_t size) {
        return ops->VBOLock(this, errCode, buffer, offset, size);
    }
    uint32_t BindVertexAttribute(GpuRenderState* rs, uint32_t attribute, GpuVertexBuffer* buffer,
                                 uint32_t array) {
        return ops->BindVertexAttribute(this, rs, attribute, buffer, array);
    }
    void DestroyVertexBuffer(GpuVertexBuffer* buffer) { ops->DestroyVertexBuffer(this, buffer); }

    GpuDataBuffer* CreateDataBuffer(uint32_t* errCode, uint64_t size, uint32_t usage,
                                    uint32_t subBufferCount, const TagItem* tags) {
        return ops->CreateDataBuffer(this, errCode, size, usage, subBufferCount, tags);
    }
    uint32_t SetupSubBuffer(GpuDataBuffer* buffer, uint32_t subBuffer, uint64_t offset,
                            uint64_t size, GpuShader* shader, const TagItem* tags) {
        return ops->SetupSubBuffer(this, buffer, subBuffer, offset, size, shader, tags);
    }
    GpuBufferLock* LockDataBuffer(uint32_t* errCode, GpuDataBuffer* buffer, uint64_t offset,
                                  uint64_t size) {
        return ops->LockDataBuffer(this, errCode, buffer, offset, size);
    }
    uint32_t BindDataBuffer(GpuRenderState* rs, uint32_t index, GpuDataBuffer* buffer,
                            uint32_t subBuffer) {
        return ops->BindDataBuffer(this, rs, index, buffer, subBuffer);
    }
    void DestroyDataBuffer(GpuDataBuffer* buffer) { ops->DestroyDataBuffer(this, buffer); }

    uint32_t UnlockBuffer(GpuBufferLock* lock, uint64_t writeOffset, uint64_t writeSize) {
        return ops->UnlockBuffer(this, lock, writeOffset, writeSize);
    }

    uint32_t DrawIndexed(GpuRenderState* rs, uint32_t primitive, uint32_t baseVertex,
                         uint32_t count, GpuVertexBuffer* buffer, uint32_t indexArray) {
        return ops->DrawIndexed(this, rs, primitive, baseVertex, count, buffer, indexArray);
    }

    void Destroy() { ops->Destroy(this); }

    // Tag-list forms.
    template <class... A>
    uint32_t BindRenderTargetTags(GpuRenderState* rs, uint32_t attachment, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return BindRenderTarget(rs, attachment, list.data());
    }
    template <class... A>
    GpuShader* CompileShaderTags(uint32_t* errCode, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return CompileShader(errCode, list.data());
    }
    template <class... A>
    GpuShaderPipeline* CreateShaderPipelineTags(uint32_t* errCode, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return CreateShaderPipeline(errCode, list.data());
    }
    template <class... A>
    uint32_t SetTexParametersTags(GpuTexture* texture, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return SetTexParameters(texture, list.data());
    }
    template <class... A>
    uint32_t TSSetParametersTags(GpuSampler* sampler, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return SetSamplerParameters(sampler, list.data());
    }
    template <class... A>
    GpuDataBuffer* CreateDataBufferObjectTags(uint32_t* errCode, uint64_t size, uint32_t usage,
                                              uint32_t subBufferCount, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return CreateDataBuffer(errCode, size, usage, subBufferCount, list.data());
    }
    template <class... A>
    uint32_t SetupSubBufferTags(GpuDataBuffer* buffer, uint32_t subBuffer, uint64_t offset,
                                uint64_t size, GpuShader* shader, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return SetupSubBuffer(buffer, subBuffer, offset, size, shader, list.data());
    }
};

struct GpuIFace : Interface {
    // A context for the screen named by GPUTAG_Screen, or null with the reason.
    GpuContext* (*createContext)(uint32_t* errCode, const TagItem* tags);
    // A text for any code, owned by the interface.
    const char* (*ErrorText)(uint32_t errCode);

    template <class... A>
    GpuContext* CreateContextTags(uint32_t* errCode, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return createContext(errCode, list.data());
    }
};
