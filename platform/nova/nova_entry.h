// What the entries of a context's operations share (nova_entry.cpp and
// nova_entry_objects.cpp): the guard's answers by the form of the operation, the
// saying of failures the program does not examine, and the trace's names of objects.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "hooks.h"
#include "nova_context.h"
#include "nova_library.h"

namespace platform::nova::entry {

// A code: the fault's code, or out of memory.
constexpr Returns<uint32_t> kCode{GPU_ERR_FAULT_INJECTED, GPU_ERR_NO_MEMORY};

// An object made, its code through the pointer; "keep" hands the object back.
template <class R>
ReturnsCode<R> makes(uint32_t* errCode) {
    return {errCode, GPU_ERR_FAULT_INJECTED, GPU_ERR_NO_MEMORY};
}

// Something handed out that is not an object of the caller's (a lock, a submission
// number): "keep" fails it like a plain fault.
template <class R>
struct HandsOut {
    uint32_t* errCode;
    R faulted() const { return answer(GPU_ERR_FAULT_INJECTED); }
    R noMemory() const { return answer(GPU_ERR_NO_MEMORY); }

private:
    R answer(uint32_t code) const {
        setError(errCode, code);
        return R{};
    }
};

// A call the program does not examine: its failure is traced every time and said on
// stderr once per operation. Returns the code.
uint32_t unexamined(const char* op, uint32_t code);

// The entry of a call the program does not examine: the guard, then its failure said.
template <class Detail, class Body>
uint32_t unexaminedCall(const char* op, Detail&& detail, Body&& body) {
    return unexamined(op,
                      guarded(op, std::forward<Detail>(detail), kCode, std::forward<Body>(body)));
}

// The trace's names of objects; a handle that is not live is named as such and never
// read.
std::string textureName(GpuContextState* s, GpuTexture* texture);
std::string bufferName(uint64_t size, size_t parts, const char* part);

// The entries in nova_entry_objects.cpp, for the table in nova_entry.cpp.
GpuTexture* enterCreateTexture(GpuContext* c, uint32_t* errCode, uint32_t type, uint32_t components,
                               uint32_t elementType, uint32_t width, uint32_t height,
                               uint32_t depth, uint32_t mipmapped, uint32_t usage);
uint32_t enterTexUpdateImage(GpuContext* c, GpuTexture* texture, const void* pixels, uint32_t level,
                             uint32_t layer, uint32_t bytesPerRow, uint32_t rowsPerLayer);
uint32_t enterSetTexParameters(GpuContext* c, GpuTexture* texture, const TagItem* tags);
uint32_t enterGenerateMipMaps(GpuContext* c, GpuTexture* texture, uint32_t baseLevel,
                              uint32_t lastLevel);
void enterDestroyTexture(GpuContext* c, GpuTexture* texture);
GpuSampler* enterCreateTexSampler(GpuContext* c, uint32_t* errCode);
uint32_t enterSetSamplerParameters(GpuContext* c, GpuSampler* sampler, const TagItem* tags);
void enterDestroySampler(GpuContext* c, GpuSampler* sampler);
GpuVertexBuffer* enterCreateVertexBufferObject(GpuContext* c, uint32_t* errCode, uint64_t size,
                                               uint32_t usage, uint32_t arrayCount,
                                               const TagItem* tags);
uint32_t enterDescribeVertexArray(GpuContext* c, GpuVertexBuffer* buffer, uint32_t array,
                                  uint32_t elementType, uint32_t normalised, uint64_t components,
                                  uint64_t stride, uint64_t offset, uint64_t count);
GpuBufferLock* enterVBOLock(GpuContext* c, uint32_t* errCode, GpuVertexBuffer* buffer,
                            uint64_t offset, uint64_t size);
void enterDestroyVertexBuffer(GpuContext* c, GpuVertexBuffer* buffer);
GpuDataBuffer* enterCreateDataBuffer(GpuContext* c, uint32_t* errCode, uint64_t size,
                                     uint32_t usage, uint32_t subBufferCount, const TagItem* tags);
uint32_t enterSetupSubBuffer(GpuContext* c, GpuDataBuffer* buffer, uint32_t subBuffer,
                             uint64_t offset, uint64_t size, GpuShader* shader,
                             const TagItem* tags);
GpuBufferLock* enterLockDataBuffer(GpuContext* c, uint32_t* errCode, GpuDataBuffer* buffer,
                                   uint64_t offset, uint64_t size);
void enterDestroyDataBuffer(GpuContext* c, GpuDataBuffer* buffer);
uint32_t enterUnlockBuffer(GpuContext* c, GpuBufferLock* lock, uint64_t writeOffset,
                           uint64_t writeSize);

}  // namespace platform::nova::entry
