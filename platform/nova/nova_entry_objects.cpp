// The entries of the operations on textures, samplers and buffers: each enters through
// the guard (nova_entry.h) and hands the work to its room.
#include <string>

#include "nova_entry.h"
#include "nova_ops.h"
#include "report.h"

namespace platform::nova::entry {

// Textures (nova_textures.cpp) and samplers (nova_samplers.cpp).

GpuTexture* enterCreateTexture(GpuContext* c, uint32_t* errCode, uint32_t type, uint32_t components,
                               uint32_t elementType, uint32_t width, uint32_t height,
                               uint32_t depth, uint32_t mipmapped, uint32_t usage) {
    // The text is passed as a callable rather than a ready string, which leaves building it to the
    // guard. The captures by reference hold because the guard is called, and returns, within this
    // function. A width of 64, height of 32 and depth of 1 read "size=64x32x1".
    const auto detail = [&] {
        return "type=" + std::to_string(type) + " components=" + std::to_string(components) +
               " element=" + std::to_string(elementType) + " size=" + std::to_string(width) + "x" +
               std::to_string(height) + "x" + std::to_string(depth) +
               " mipmapped=" + std::to_string(mipmapped) + " usage=" + std::to_string(usage);
    };
    // errCode goes to two places: makes() writes the guard's own codes through it, and
    // createTexture gets the same pointer for its reasons. The caller thus looks in one place
    // whichever of the two refused.
    return guarded("CreateTexture", detail, makes<GpuTexture*>(errCode), [&] {
        return createTexture(c, errCode, type, components, elementType, width, height, depth,
                             mipmapped, usage);
    });
}

uint32_t enterTexUpdateImage(GpuContext* c, GpuTexture* texture, const void* pixels, uint32_t level,
                             uint32_t layer, uint32_t bytesPerRow, uint32_t rowsPerLayer) {
    const auto detail = [&] {
        return "level=" + std::to_string(level) + " layer=" + std::to_string(layer) +
               " bytesPerRow=" + std::to_string(bytesPerRow);
    };
    // A plain guarded call: the code goes back to the caller and nothing is said on stderr from
    // here, unlike the entries below that go through unexaminedCall.
    return guarded("TexUpdateImage", detail, kCode, [&] {
        return texUpdateImage(c, texture, pixels, level, layer, bytesPerRow, rowsPerLayer);
    });
}

// The code of the whole guarded call passes through unexamined(), so an injected fault is said
// just as a refusal by setTexParameters is. The same tag list serves the trace's text and the
// work.
uint32_t enterSetTexParameters(GpuContext* c, GpuTexture* texture, const TagItem* tags) {
    return unexaminedCall(
        "SetTexParameters", [&] { return parameterText(tags); },
        [&] { return setTexParameters(c, texture, tags); });
}

uint32_t enterGenerateMipMaps(GpuContext* c, GpuTexture* texture, uint32_t baseLevel,
                              uint32_t lastLevel) {
    const auto detail = [&] {
        return "base=" + std::to_string(baseLevel) + " last=" + std::to_string(lastLevel);
    };
    return unexaminedCall("GenerateMipMaps", detail,
                          [&] { return generateMipMaps(c, texture, baseLevel, lastLevel); });
}

// There is no code to return, so Unfailing stands where other entries give their fault answers.
// The texture is named through textureName, which looks the handle up in the context's state,
// because the caller may pass one that is no longer live.
void enterDestroyTexture(GpuContext* c, GpuTexture* texture) {
    guarded(
        "DestroyTexture", [&] { return textureName(c->state, texture); }, Unfailing{},
        [&] { destroyTexture(c, texture); });
}

GpuSampler* enterCreateTexSampler(GpuContext* c, uint32_t* errCode) {
    // With no arguments worth tracing, this uses the form of guarded() that takes no detail.
    return guarded("CreateTexSampler", makes<GpuSampler*>(errCode),
                   [&] { return createTexSampler(c, errCode); });
}

// Unlike SetTexParameters, this goes through guarded() directly: a refused tag is known to the
// caller by the returned code alone.
uint32_t enterSetSamplerParameters(GpuContext* c, GpuSampler* sampler, const TagItem* tags) {
    return guarded(
        "SetSamplerParameters", [&] { return parameterText(tags); }, kCode,
        [&] { return setSamplerParameters(c, sampler, tags); });
}

void enterDestroySampler(GpuContext* c, GpuSampler* sampler) {
    guarded("DestroySampler", Unfailing{}, [&] { destroySampler(c, sampler); });
}

// Buffers (nova_buffers.cpp).

GpuVertexBuffer* enterCreateVertexBufferObject(GpuContext* c, uint32_t* errCode, uint64_t size,
                                               uint32_t usage, uint32_t arrayCount,
                                               const TagItem* tags) {
    const auto detail = [&] {
        return "size=" + std::to_string(size) + " usage=" + std::to_string(usage) +
               " arrays=" + std::to_string(arrayCount);
    };
    // The tags are not part of the traced text; they go to createVertexBufferObject as they came.
    return guarded("CreateVertexBufferObject", detail, makes<GpuVertexBuffer*>(errCode), [&] {
        return createVertexBufferObject(c, errCode, size, usage, arrayCount, tags);
    });
}

uint32_t enterDescribeVertexArray(GpuContext* c, GpuVertexBuffer* buffer, uint32_t array,
                                  uint32_t elementType, uint32_t normalised, uint64_t components,
                                  uint64_t stride, uint64_t offset, uint64_t count) {
    const auto detail = [&] {
        return "array=" + std::to_string(array) + " type=" + std::to_string(elementType) +
               " components=" + std::to_string(components) + " stride=" + std::to_string(stride) +
               " offset=" + std::to_string(offset) + " count=" + std::to_string(count);
    };
    // A refused layout is said on stderr as well as returned, since a program that ignores the
    // code would otherwise learn of it only from its later draws.
    return unexaminedCall("DescribeVertexArray", detail, [&] {
        return describeVertexArray(c, buffer, array, elementType, normalised, components, stride,
                                   offset, count);
    });
}

GpuBufferLock* enterVBOLock(GpuContext* c, uint32_t* errCode, GpuVertexBuffer* buffer,
                            uint64_t offset, uint64_t size) {
    const auto detail = [&] {
        return "offset=" + std::to_string(offset) + " size=" + std::to_string(size);
    };
    // HandsOut answers both an injected fault and a lack of memory with a null lock, the code
    // going through errCode. A caller therefore tests the pointer first, as it does when vboLock
    // itself refuses.
    return guarded("VBOLock", detail, HandsOut<GpuBufferLock*>{errCode},
                   [&] { return vboLock(c, errCode, buffer, offset, size); });
}

void enterDestroyVertexBuffer(GpuContext* c, GpuVertexBuffer* buffer) {
    // Read before the guard is entered, so the context must be valid here even when no trace text
    // is built.
    GpuContextState* s = c->state;
    // The order of the tests matters: the set is searched by the pointer's value alone, and only a
    // buffer found there is read for its size and arrays. Reading first would touch freed memory
    // when a program destroys a buffer twice. The literals are wrapped in std::string because a
    // lambda's returns must all deduce to one type, and bufferName returns a string.
    const auto detail = [&] {
        if (!buffer) return std::string("null");
        if (!s->vertexBuffers.count(buffer)) return std::string("(not a vertex buffer)");
        return bufferName(buffer->core.size, buffer->arrays.size(), "array");
    };
    // What the detail finds changes only the text. A null or unknown pointer still reaches
    // destroyVertexBuffer, so this entry must not be counted on to filter handles.
    guarded("DestroyVertexBuffer", detail, Unfailing{}, [&] { destroyVertexBuffer(c, buffer); });
}

GpuDataBuffer* enterCreateDataBuffer(GpuContext* c, uint32_t* errCode, uint64_t size,
                                     uint32_t usage, uint32_t subBufferCount, const TagItem* tags) {
    const auto detail = [&] {
        return "size=" + std::to_string(size) + " usage=" + std::to_string(usage) +
               " subBuffers=" + std::to_string(subBufferCount);
    };
    // As with the other makers, the result on an injected fault or lack of memory comes from
    // makes(), and createDataBuffer fills errCode for its own refusals.
    return guarded("CreateDataBuffer", detail, makes<GpuDataBuffer*>(errCode),
                   [&] { return createDataBuffer(c, errCode, size, usage, subBufferCount, tags); });
}

uint32_t enterSetupSubBuffer(GpuContext* c, GpuDataBuffer* buffer, uint32_t subBuffer,
                             uint64_t offset, uint64_t size, GpuShader* shader,
                             const TagItem* tags) {
    const auto detail = [&] {
        return "sub=" + std::to_string(subBuffer) + " offset=" + std::to_string(offset) +
               " size=" + std::to_string(size);
    };
    // The shader and the tags are passed on without appearing in the trace text, so a traced line
    // identifies the sub-buffer by its index and range only.
    return unexaminedCall("SetupSubBuffer", detail, [&] {
        return setupSubBuffer(c, buffer, subBuffer, offset, size, shader, tags);
    });
}

GpuBufferLock* enterLockDataBuffer(GpuContext* c, uint32_t* errCode, GpuDataBuffer* buffer,
                                   uint64_t offset, uint64_t size) {
    const auto detail = [&] {
        return "offset=" + std::to_string(offset) + " size=" + std::to_string(size);
    };
    // The lock has the same type as one from VBOLock, and fails the same way: null, with the code
    // in errCode.
    return guarded("LockDataBuffer", detail, HandsOut<GpuBufferLock*>{errCode},
                   [&] { return lockDataBuffer(c, errCode, buffer, offset, size); });
}

void enterDestroyDataBuffer(GpuContext* c, GpuDataBuffer* buffer) {
    GpuContextState* s = c->state;
    // The same order as for vertex buffers: null, then membership, then the fields. Membership is
    // tested in the set of data buffers, so a pointer of any other origin reads "(not a data
    // buffer)" and is not followed.
    const auto detail = [&] {
        if (!buffer) return std::string("null");
        if (!s->dataBuffers.count(buffer)) return std::string("(not a data buffer)");
        return bufferName(buffer->core.size, buffer->subBuffers.size(), "sub-buffer");
    };
    guarded("DestroyDataBuffer", detail, Unfailing{}, [&] { destroyDataBuffer(c, buffer); });
}

// One entry ends locks of both kinds, since VBOLock and LockDataBuffer hand out the same type.
uint32_t enterUnlockBuffer(GpuContext* c, GpuBufferLock* lock, uint64_t writeOffset,
                           uint64_t writeSize) {
    // The offset and size traced here are those of the write, not of the lock: a lock traced with
    // size=1024 may be followed by an unlock with size=64.
    const auto detail = [&] {
        return "offset=" + std::to_string(writeOffset) + " size=" + std::to_string(writeSize);
    };
    return unexaminedCall("UnlockBuffer", detail,
                          [&] { return unlockBuffer(c, lock, writeOffset, writeSize); });
}

}  // namespace platform::nova::entry
