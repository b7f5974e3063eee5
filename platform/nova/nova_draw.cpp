// Render state setters, the checks before a draw, descriptors and the draw itself.
#include "nova_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "nova_context.h"
#include "nova_library.h"
#include "nova_ops.h"

namespace platform::nova {
namespace {

// The largest of the first `count` indices of the array, read again only after the
// buffer changed.
uint32_t largestIndex(GpuVertexBuffer* buffer, uint32_t indexArray, uint32_t count) {
    // The result is kept in the array itself, keyed by the buffer's generation and by `count`. A
    // draw with the same count over unchanged contents costs one comparison, while a different
    // count scans again, since the maximum of the first 30 indices says nothing about the first
    // 60.
    VertexArray& indices = buffer->arrays[indexArray];
    if (indices.checkedGeneration != buffer->core.generation || indices.checkedCount != count) {
        uint32_t largest = 0;
        const uint8_t* bytes = buffer->core.mapped + indices.offset;
        // The counter is 64 bits wide so that `i * 4` cannot wrap: in 32 bits it would return to 0
        // at i = 2^30.
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t index;
            std::memcpy(&index, bytes + i * 4, 4);
            largest = std::max(largest, index);
        }
        indices.maxIndex = largest;
        indices.checkedCount = count;
        indices.checkedGeneration = buffer->core.generation;
    }
    return indices.maxIndex;
}

// What a draw may be asked to do, checked before anything is recorded; `key` receives
// the pipeline the draw needs.
uint32_t checkDraw(GpuContextState* s, uint32_t primitive, uint32_t baseVertex, uint32_t count,
                   GpuVertexBuffer* buffer, uint32_t indexArray, PipelineKey* key) {
    // The checks run from the handle inwards: the buffer must be one of this context's before it
    // is dereferenced, and the array number must be in range before the array is read.
    if (primitive != GPU_PRIM_TRIANGLES) return GPU_ERR_UNSUPPORTED;
    if (!buffer || !s->vertexBuffers.count(buffer)) return GPU_ERR_ILLEGAL_INPUT;
    if (indexArray >= buffer->arrays.size()) return GPU_ERR_ILLEGAL_INPUT;
    const VertexArray& indices = buffer->arrays[indexArray];
    // The index array must be tightly packed 32-bit integers on a 4-byte offset, because
    // drawIndexed binds it as VK_INDEX_TYPE_UINT32, which has no stride of its own. `count` may
    // equal the array's length but not exceed it.
    if (!indices.described || indices.elementType != GPU_TYPE_UINT32 || indices.components != 1 ||
        indices.stride != 4 || indices.offset % 4 != 0 || count > indices.count)
        return GPU_ERR_ILLEGAL_INPUT;
    if (buffer->core.locked) return GPU_ERR_BUFFER_BUSY;
    // The base vertex is handed to Vulkan as a signed 32-bit offset, so a larger value would turn
    // negative in the cast.
    if (baseVertex > static_cast<uint32_t>(INT32_MAX)) return GPU_ERR_ILLEGAL_INPUT;

    GpuShaderPipeline* sp = s->rs.pipeline;
    if (!sp) return GPU_ERR_ILLEGAL_INPUT;
    *key = PipelineKey{};
    key->pipelineId = sp->id;
    // Without a bound depth buffer the test is off whatever the caller set. Vulkan writes no depth
    // while the test is disabled, so `depthWrite` can be copied as it is.
    key->depthTest = s->rs.depthTest && s->depthBound;
    key->depthWrite = s->rs.depthWrite;
    key->cullBack = s->rs.cullBack;
    key->compare = s->rs.compare;
    key->frontFace = s->rs.frontFace;
    key->inputCount = static_cast<uint32_t>(sp->inputs.size());
    // Only the attributes the pipeline's inputs name are looked at; a slot it does not read may be
    // empty or badly described without failing the draw.
    for (uint32_t i = 0; i < key->inputCount; ++i) {
        const spirv::Variable& input = sp->inputs[i];
        if (input.location >= kMaxAttributes) return GPU_ERR_ILLEGAL_INPUT;
        const RenderState::Attribute& a = s->rs.attributes[input.location];
        if (!a.buffer || a.array >= a.buffer->arrays.size()) return GPU_ERR_ILLEGAL_INPUT;
        const VertexArray& array = a.buffer->arrays[a.array];
        // The component count must match the shader input exactly: three floats for a
        // two-component input are refused, not truncated.
        if (!array.described || array.elementType != GPU_TYPE_FLOAT32 ||
            array.components != input.components)
            return GPU_ERR_ILLEGAL_INPUT;
        if (a.buffer->core.locked) return GPU_ERR_BUFFER_BUSY;
        // The position `i` in the key is also the vertex binding number: drawIndexed walks
        // `key.inputs` in the same order and binds input i's buffer at binding i.
        key->inputs[i] = {input.location, input.components, static_cast<uint32_t>(array.stride)};
    }
    // Every index must name a vertex that every attribute array holds: the GPU
    // would read past the arrays otherwise.
    if (count) {
        // The sum is taken in 64 bits because index 0xFFFFFFFF plus base 1 would wrap to 0 and
        // pass. With a largest index of 10 and a base of 5, `last` is 15, so every attribute array
        // needs at least 16 vertices.
        const uint64_t last = uint64_t(largestIndex(buffer, indexArray, count)) + baseVertex;
        for (uint32_t i = 0; i < key->inputCount; ++i) {
            const RenderState::Attribute& a = s->rs.attributes[key->inputs[i].location];
            if (last >= a.buffer->arrays[a.array].count) return GPU_ERR_ILLEGAL_INPUT;
        }
    }
    if (sp->dataBlockSize > 0) {
        GpuDataBuffer* data = s->rs.dataBuffer;
        if (!data) return GPU_ERR_ILLEGAL_INPUT;
        // `subBuffer` needs no range check here, as bindDataBuffer stores it only when it lies
        // inside the buffer.
        const SubBuffer& sub = data->subBuffers[s->rs.subBuffer];
        if (!sub.setUp || sub.size < sp->dataBlockSize) return GPU_ERR_ILLEGAL_INPUT;
        if (data->core.locked) return GPU_ERR_BUFFER_BUSY;
    }
    return GPU_OK;
}

// The data block and every texture unit, pushed or in a set from the slot's pool.
void writeDescriptors(GpuContextState* s, VkCommandBuffer cb, uint32_t* err) {
    // Everything the descriptors refer to is stamped with the serial of the submission being
    // recorded, which ties its last use to that submission.
    const uint64_t serial = s->recordingSerial();
    VkDescriptorBufferInfo bufferInfo{};
    // These infos live as long as the function does, because the writes hold pointers to them
    // until the push or the update reads them.
    VkDescriptorImageInfo imageInfos[kTextureUnits];
    VkWriteDescriptorSet writes[1 + kTextureUnits]{};
    uint32_t count = 0;
    if (s->rs.pipeline->dataBlockSize > 0) {
        GpuDataBuffer* data = s->rs.dataBuffer;
        const SubBuffer& sub = data->subBuffers[s->rs.subBuffer];
        bufferInfo = {data->core.buffer, data->core.base() + sub.offset, sub.size};
        data->core.lastUse = serial;
        // A data buffer has several copies; the stamp goes to the current one, the copy whose base
        // the descriptor was just given.
        data->core.copyUse[data->core.current] = serial;
        VkWriteDescriptorSet& w = writes[count++];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstBinding = 0;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w.pBufferInfo = &bufferInfo;
    }
    for (uint32_t u = 0; u < kTextureUnits; ++u) {
        GpuTexture* texture = s->rs.units[u].texture;
        GpuSampler* sampler = s->rs.units[u].sampler;
        // A unit needs both a texture and a sampler to sample anything but white.
        if (!texture || !sampler) {
            // Both halves are replaced even when only one is missing, so every unit's binding is
            // filled with a valid descriptor whether or not the shader samples it.
            texture = s->whiteTexture;
            sampler = s->defaultSampler;
        }
        texture->lastUse = serial;
        sampler->lastUse = serial;
        imageInfos[u] = {sampler->sampler, texture->view, scopeOf(GpuTexture::kRest).layout};
        VkWriteDescriptorSet& w = writes[count++];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstBinding = 1 + u;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w.pImageInfo = &imageInfos[u];
    }
    // Pushed descriptors go straight into the command buffer: no set is allocated, and `dstSet` is
    // ignored.
    if (s->pushDescriptors) {
        s->cmdPushDescriptorSet(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s->pipelineLayout, 0, count,
                                writes);
        return;
    }
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = recordingSlot(s).descriptorPool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &s->setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // VK_SUCCESS is 0, so any other result enters the branch. An exhausted or fragmented pool is
    // reported as lack of memory; the remaining codes go through fromVk.
    if (const VkResult result = vkAllocateDescriptorSets(s->device, &alloc, &set)) {
        *err = result == VK_ERROR_OUT_OF_POOL_MEMORY || result == VK_ERROR_FRAGMENTED_POOL
                   ? GPU_ERR_NO_MEMORY
                   : fromVk(result);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) writes[i].dstSet = set;
    vkUpdateDescriptorSets(s->device, count, writes, 0, nullptr);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s->pipelineLayout, 0, 1, &set, 0,
                            nullptr);
}

// The test is on the stored floats, not on the caller's doubles: a width of 1e-60 passes
// setViewport but becomes 0.0f, and Vulkan requires a width above zero. A negative height is a
// flip, not an empty viewport.
bool viewportEmpty(const GpuContextState* s) {
    return s->rs.viewportSet && (s->rs.viewport.width == 0.0f || s->rs.viewport.height == 0.0f);
}

}  // namespace

// A null pipeline unbinds the current one, after which checkDraw refuses draws until another is
// bound.
uint32_t bindShaderPipeline(GpuContext* c, GpuRenderState* rs, GpuShaderPipeline* pipeline) {
    GpuContextState* s = c->state;
    if (rs) return GPU_ERR_UNSUPPORTED;
    if (pipeline && !s->shaderPipelines.count(pipeline)) return GPU_ERR_ILLEGAL_INPUT;
    s->rs.pipeline = pipeline;
    return GPU_OK;
}

uint32_t setState(GpuContext* c, GpuRenderState* rs, uint32_t which, uint32_t value) {
    GpuContextState* s = c->state;
    if (rs) return GPU_ERR_UNSUPPORTED;
    // Only 0 and 1 are accepted, and this is tested before `which`, so an unknown state with a
    // value of 2 answers GPU_ERR_ILLEGAL_INPUT.
    if (value > 1) return GPU_ERR_ILLEGAL_INPUT;
    switch (which) {
        case GPU_STATE_DEPTH_TEST: s->rs.depthTest = value; return GPU_OK;
        case GPU_STATE_DEPTH_WRITE: s->rs.depthWrite = value; return GPU_OK;
        case GPU_STATE_CULL_BACK: s->rs.cullBack = value; return GPU_OK;
        default: return GPU_ERR_UNSUPPORTED;
    }
}

uint32_t setDepthCompare(GpuContext* c, GpuRenderState* rs, uint32_t function) {
    if (rs) return GPU_ERR_UNSUPPORTED;
    if (function > GPU_COMPARE_ALWAYS) return GPU_ERR_UNSUPPORTED;
    c->state->rs.compare = function;
    return GPU_OK;
}

uint32_t setFrontFace(GpuContext* c, GpuRenderState* rs, uint32_t face) {
    if (rs) return GPU_ERR_UNSUPPORTED;
    if (face != GPU_FRONT_CCW && face != GPU_FRONT_CW) return GPU_ERR_UNSUPPORTED;
    c->state->rs.frontFace = face;
    return GPU_OK;
}

uint32_t setViewport(GpuContext* c, GpuRenderState* rs, double x, double y, double width,
                     double height, double depthNear, double depthFar) {
    GpuContextState* s = c->state;
    if (rs) return GPU_ERR_UNSUPPORTED;
    const VkPhysicalDeviceLimits& limits = s->properties.limits;
    const double values[] = {x, y, width, height, depthNear, depthFar};
    // This has to come before the range checks: each comparison with a NaN is false, so a NaN
    // would slip through all of them.
    for (double v : values) {
        if (!std::isfinite(v)) return GPU_ERR_ILLEGAL_INPUT;
    }
    // A negative height flips the picture: y is then the bottom edge.
    const double top = std::min(y, y + height);
    // With y = 600 and height = -600, top is 0 and bottom is 600, so the bounds below apply to the
    // same rectangle as an unflipped one.
    const double bottom = std::max(y, y + height);
    // The depth values are each held to 0..1 but not ordered, so a near of 1 and a far of 0
    // reverses the depth range.
    if (width < 0.0 || width > limits.maxViewportDimensions[0] ||
        std::fabs(height) > limits.maxViewportDimensions[1] || x < limits.viewportBoundsRange[0] ||
        x + width > limits.viewportBoundsRange[1] || top < limits.viewportBoundsRange[0] ||
        bottom > limits.viewportBoundsRange[1] || depthNear < 0.0 || depthNear > 1.0 ||
        depthFar < 0.0 || depthFar > 1.0)
        return GPU_ERR_ILLEGAL_INPUT;
    // The state is written only once every value has passed; a refused call leaves the previous
    // viewport in force.
    s->rs.viewport = {static_cast<float>(x),         static_cast<float>(y),
                      static_cast<float>(width),     static_cast<float>(height),
                      static_cast<float>(depthNear), static_cast<float>(depthFar)};
    s->rs.viewportSet = true;
    return GPU_OK;
}

uint32_t bindVertexAttribute(GpuContext* c, GpuRenderState* rs, uint32_t attribute,
                             GpuVertexBuffer* buffer, uint32_t array) {
    GpuContextState* s = c->state;
    if (rs) return GPU_ERR_UNSUPPORTED;
    if (attribute >= kMaxAttributes) return GPU_ERR_ILLEGAL_INPUT;
    if (buffer && (!s->vertexBuffers.count(buffer) || array >= buffer->arrays.size()))
        return GPU_ERR_ILLEGAL_INPUT;
    // A null buffer clears the slot and resets its array number, so no stale number is left
    // behind.
    s->rs.attributes[attribute] = {buffer, buffer ? array : 0};
    return GPU_OK;
}

uint32_t bindDataBuffer(GpuContext* c, GpuRenderState* rs, uint32_t index, GpuDataBuffer* buffer,
                        uint32_t subBuffer) {
    GpuContextState* s = c->state;
    if (rs) return GPU_ERR_UNSUPPORTED;
    // Every pipeline has one data block, at binding 0.
    if (index != 0) return GPU_ERR_ILLEGAL_INPUT;
    if (buffer && (!s->dataBuffers.count(buffer) || subBuffer >= buffer->subBuffers.size()))
        return GPU_ERR_ILLEGAL_INPUT;
    // The buffer and its sub-buffer number change together, which keeps the number valid for the
    // buffer that checkDraw and writeDescriptors index.
    s->rs.dataBuffer = buffer;
    s->rs.subBuffer = buffer ? subBuffer : 0;
    return GPU_OK;
}

uint32_t bindTexture(GpuContext* c, GpuRenderState* rs, uint32_t unit, GpuTexture* texture,
                     GpuSampler* sampler) {
    GpuContextState* s = c->state;
    if (rs) return GPU_ERR_UNSUPPORTED;
    if (unit >= kTextureUnits) return GPU_ERR_ILLEGAL_INPUT;
    if (texture && !s->textures.count(texture)) return GPU_ERR_ILLEGAL_INPUT;
    if (sampler && !s->samplers.count(sampler)) return GPU_ERR_ILLEGAL_INPUT;
    // Either half may be null; writeDescriptors then gives the unit the white texture and the
    // default sampler.
    s->rs.units[unit] = {texture, sampler};
    return GPU_OK;
}

// Validates first, then obtains the pipeline, the pass's command buffer and the descriptors, each
// of which can fail, and only then records the remaining state and the draw.
uint32_t drawIndexed(GpuContext* c, GpuRenderState* rs, uint32_t primitive, uint32_t baseVertex,
                     uint32_t count, GpuVertexBuffer* buffer, uint32_t indexArray) {
    GpuContextState* s = c->state;
    if (rs) return GPU_ERR_UNSUPPORTED;
    PipelineKey key;
    uint32_t code = checkDraw(s, primitive, baseVertex, count, buffer, indexArray, &key);
    if (code) return code;
    if (!s->target.bitmap) return GPU_ERR_ILLEGAL_INPUT;
    // Nothing to draw into, or nothing to draw: Vulkan never hears of it.
    if (!targetDrawable(s) || viewportEmpty(s) || count == 0) return GPU_OK;

    VkPipeline pipeline = VK_NULL_HANDLE;
    // The pipeline is obtained before passCommands, so a failure here returns without having asked
    // for a command buffer.
    if ((code = pipelineFor(s, key, s->rs.pipeline, &pipeline))) return code;
    VkCommandBuffer cb = passCommands(s, &code);
    if (!cb) return code;
    writeDescriptors(s, cb, &code);
    if (code) return code;
    // A repeated bind is skipped. This holds only while `boundPipeline` describes the current
    // command buffer, since Vulkan does not carry bindings over from one to the next.
    if (s->boundPipeline != pipeline) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        s->boundPipeline = pipeline;
    }
    const Target& t = s->target;
    const VkViewport viewport =
        s->rs.viewportSet
            ? s->rs.viewport
            : VkViewport{0.0f, 0.0f, static_cast<float>(t.width), static_cast<float>(t.height),
                         0.0f, 1.0f};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    const VkRect2D scissor{{0, 0}, {t.width, t.height}};
    vkCmdSetScissor(cb, 0, 1, &scissor);

    const uint64_t serial = s->recordingSerial();
    // Each attribute gets its own binding starting at its array's offset, so interleaved arrays
    // bind the same buffer several times with different offsets.
    for (uint32_t i = 0; i < key.inputCount; ++i) {
        const RenderState::Attribute& a = s->rs.attributes[key.inputs[i].location];
        const VkDeviceSize offset = a.buffer->arrays[a.array].offset;
        vkCmdBindVertexBuffers(cb, i, 1, &a.buffer->core.buffer, &offset);
        a.buffer->core.lastUse = serial;
    }
    vkCmdBindIndexBuffer(cb, buffer->core.buffer, buffer->arrays[indexArray].offset,
                         VK_INDEX_TYPE_UINT32);
    buffer->core.lastUse = serial;
    // The first index is 0 because the array's offset is already in the index buffer binding;
    // `baseVertex` is added to each index before the vertex is fetched.
    vkCmdDrawIndexed(cb, count, 1, 0, static_cast<int32_t>(baseVertex), 0);
    s->rs.pipeline->lastUse = serial;
    s->target.lastUse = serial;
    ++s->draws;
    return GPU_OK;
}

}  // namespace platform::nova
