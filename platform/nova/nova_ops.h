// The operations of a context (GpuContextOps in nova.h), by the room that serves them.
// Each is entered through its guard in nova_entry.cpp, which puts the guarded entries
// into the one table every context points to; the functions here assume that entry
// (the trace line, the fault asked for, std::bad_alloc caught) and do the work.
#pragma once

#include <cstdint>

#include "nova.h"

namespace platform::nova {

// The table of guarded entries (nova_entry.cpp).
const GpuContextOps* contextOps();

// The context (nova_context.cpp).
GpuContext* createContext(uint32_t* errCode, const TagItem* tags);
// At this point the cached pipelines are handed over by retireAllPipelines with serial 0, so the
// GPU must have finished with them first.
void destroyContext(GpuContext* context);

// Target (nova_target.cpp).
uint32_t bindRenderTarget(GpuContext* c, GpuRenderState* rs, uint32_t attachment,
                          const TagItem* tags);
uint32_t clear(GpuContext* c, GpuRenderState* rs, const float* colour, const double* depth,
               const uint32_t* stencil);
uint64_t submit(GpuContext* c, uint32_t* errCode);

// Shaders (nova_shaders.cpp).
GpuShader* compileShader(GpuContext* c, uint32_t* errCode, const TagItem* tags);
void releaseShaderLog(GpuContext* c, char* log);
// The result is a pointer, so the reason for a failure goes through errCode. A draw reads the
// modules of both the vertex and the fragment shader without a null check, so a pipeline needs
// both.
GpuShaderPipeline* createShaderPipeline(GpuContext* c, uint32_t* errCode, const TagItem* tags);
uint64_t shaderDataSize(GpuContext* c, GpuShader* shader);
// A shader pipeline points to its shaders, and their modules are read again whenever a draw meets
// a new pipeline key. A module must therefore stay valid while a pipeline that uses it can still
// draw.
void destroyShader(GpuContext* c, GpuShader* shader);
// The cached Vulkan pipelines made from this one have to be retired with it (retirePipelines),
// since every cache key must name a live shader pipeline.
void destroyShaderPipeline(GpuContext* c, GpuShaderPipeline* pipeline);

// Render state and draws (nova_draw.cpp).
uint32_t bindShaderPipeline(GpuContext* c, GpuRenderState* rs, GpuShaderPipeline* pipeline);
// Depth test, depth write and back-face culling are fields of the pipeline key, so the first draw
// with a new combination builds a pipeline and later ones find it in the cache.
uint32_t setState(GpuContext* c, GpuRenderState* rs, uint32_t which, uint32_t value);
// The pipeline knows never, less, and less or equal; a function value outside these three compares
// as always.
uint32_t setDepthCompare(GpuContext* c, GpuRenderState* rs, uint32_t function);
// When the pipeline is built, a face other than GPU_FRONT_CW counts as counter-clockwise.
uint32_t setFrontFace(GpuContext* c, GpuRenderState* rs, uint32_t face);
// The viewport is dynamic state and no part of the pipeline key, so changing it builds no
// pipeline.
uint32_t setViewport(GpuContext* c, GpuRenderState* rs, double x, double y, double width,
                     double height, double depthNear, double depthFar);
// Textures and samplers are not in the pipeline key either; binding others leaves the cached
// pipeline usable.
uint32_t bindTexture(GpuContext* c, GpuRenderState* rs, uint32_t unit, GpuTexture* texture,
                     GpuSampler* sampler);
uint32_t bindVertexAttribute(GpuContext* c, GpuRenderState* rs, uint32_t attribute,
                             GpuVertexBuffer* buffer, uint32_t array);
uint32_t bindDataBuffer(GpuContext* c, GpuRenderState* rs, uint32_t index, GpuDataBuffer* buffer,
                        uint32_t subBuffer);
// The pipeline for the bound state is looked up or built at draw time, so a draw can fail for a
// reason that comes from pipeline creation. Pipelines are built for triangle lists.
uint32_t drawIndexed(GpuContext* c, GpuRenderState* rs, uint32_t primitive, uint32_t baseVertex,
                     uint32_t count, GpuVertexBuffer* buffer, uint32_t indexArray);

// Textures (nova_textures.cpp) and samplers (nova_samplers.cpp).
GpuTexture* createTexture(GpuContext* c, uint32_t* errCode, uint32_t type, uint32_t components,
                          uint32_t elementType, uint32_t width, uint32_t height, uint32_t depth,
                          uint32_t mipmapped, uint32_t usage);
uint32_t texUpdateImage(GpuContext* c, GpuTexture* texture, const void* pixels, uint32_t level,
                        uint32_t layer, uint32_t bytesPerRow, uint32_t rowsPerLayer);
uint32_t setTexParameters(GpuContext* c, GpuTexture* texture, const TagItem* tags);
uint32_t generateMipMaps(GpuContext* c, GpuTexture* texture, uint32_t baseLevel,
                         uint32_t lastLevel);
void destroyTexture(GpuContext* c, GpuTexture* texture);
GpuSampler* createTexSampler(GpuContext* c, uint32_t* errCode);
uint32_t setSamplerParameters(GpuContext* c, GpuSampler* sampler, const TagItem* tags);
void destroySampler(GpuContext* c, GpuSampler* sampler);

// Buffers (nova_buffers.cpp).
GpuVertexBuffer* createVertexBufferObject(GpuContext* c, uint32_t* errCode, uint64_t size,
                                          uint32_t usage, uint32_t arrayCount, const TagItem* tags);
// Components and stride end up in the pipeline key, where they are 32 bits wide, and the pipeline
// reads its inputs as 32-bit floats.
uint32_t describeVertexArray(GpuContext* c, GpuVertexBuffer* buffer, uint32_t array,
                             uint32_t elementType, uint32_t normalised, uint64_t components,
                             uint64_t stride, uint64_t offset, uint64_t count);
GpuBufferLock* vboLock(GpuContext* c, uint32_t* errCode, GpuVertexBuffer* buffer, uint64_t offset,
                       uint64_t size);
void destroyVertexBuffer(GpuContext* c, GpuVertexBuffer* buffer);
GpuDataBuffer* createDataBuffer(GpuContext* c, uint32_t* errCode, uint64_t size, uint32_t usage,
                                uint32_t subBufferCount, const TagItem* tags);
uint32_t setupSubBuffer(GpuContext* c, GpuDataBuffer* buffer, uint32_t subBuffer, uint64_t offset,
                        uint64_t size, GpuShader* shader, const TagItem* tags);
GpuBufferLock* lockDataBuffer(GpuContext* c, uint32_t* errCode, GpuDataBuffer* buffer,
                              uint64_t offset, uint64_t size);
void destroyDataBuffer(GpuContext* c, GpuDataBuffer* buffer);
// Serves both kinds of buffer, as vboLock and lockDataBuffer return the same lock type.
uint32_t unlockBuffer(GpuContext* c, GpuBufferLock* lock, uint64_t writeOffset, uint64_t writeSize);

}  // namespace platform::nova
