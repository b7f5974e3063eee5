// Vertex buffers with their arrays, data buffers with their sub-buffers, and the
// locks through which the processor writes either.
#include "nova_buffers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "nova_context.h"
#include "nova_library.h"
#include "nova_memory.h"
#include "nova_ops.h"

namespace platform::nova {
namespace {

// The subtraction runs only once offset <= total is known, so nothing wraps. With offset 8, size
// 2^64 - 4 and total 16, a plain sum would wrap to 4 and pass; here size is held against 8 and
// refused. A size of 0 at offset == total fits.
bool fitsIn(uint64_t offset, uint64_t size, uint64_t total) {
    return offset <= total && size <= total - offset;
}

bool tagsEmpty(const TagItem* tags) { return !tags || tags->ti_Tag == TAG_DONE; }

// Fills in the core and enters it in bufferCores only when makeBuffer succeeded. On an error the
// core stays unregistered, so the creating functions can simply delete the buffer that holds it.
uint32_t makeBufferCore(GpuContextState* s, BufferCore& core, uint64_t size,
                        VkBufferUsageFlags usage, uint32_t copies = 1) {
    const VkPhysicalDeviceLimits& limits = s->properties.limits;
    // Each copy begins where a data block and a flushed range may begin.
    const uint64_t align =
        std::max<uint64_t>({1, limits.minUniformBufferOffsetAlignment, limits.nonCoherentAtomSize});
    // Rounds up so that every copy starts aligned: size 100 with align 64 gives stride 128, and
    // three copies take 2 * 128 + 100 = 356 bytes. The last copy carries no padding, which the
    // flushes have to allow for. Both limits are powers of two, so the larger is a multiple of the
    // other.
    core.stride = copies > 1 ? (size + align - 1) / align * align : size;
    const uint32_t code = makeBuffer(s, core.stride * (copies - 1) + size, usage, 0, &core.buffer,
                                     &core.memory, &core.mapped, &core.coherent);
    if (code) return code;
    core.copies = copies;
    core.size = size;
    // The owner pointer refers to the core inside its heap-allocated buffer object, so that object
    // must not be moved or copied while it lives.
    core.record.owner = &core;
    s->bufferCores.insert(&core);
    return GPU_OK;
}

// A buffer of several copies whose current one only submitted work still reads moves
// to a copy that nothing running reads, taking the contents along.
void takeFreeCopy(GpuContextState* s, BufferCore& core) {
    const uint64_t use = core.copyUse[core.current];
    // With completed 5 and submitted 7, a copy last used by 6 or 7 is worth leaving. One used by 5
    // is already free, and one used by 8 belongs to the commands being recorded, which must see
    // the coming writes, so it stays current.
    if (use <= s->completed || use > s->submitted) return;
    collect(s);
    // Tests completed again after collect: if the work is now known to be finished, the contents
    // need not be copied.
    if (use <= s->completed) return;
    // Starts behind the current copy and wraps: from copy 2 of 3 it tries 0, then 1. When none is
    // free, current stays as it is and lockBuffer waits for it.
    for (uint32_t i = 1; i < core.copies; ++i) {
        const uint32_t next = (core.current + i) % core.copies;
        if (core.copyUse[next] > s->completed) continue;
        uint8_t* to = core.mapped + next * core.stride;
        // The whole contents move, because the lock may cover only a part and the rest must still
        // read as before.
        std::memcpy(to, core.mapped + core.base(), core.size);
        if (!core.coherent) {
            VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
            range.memory = core.memory;
            range.offset = next * core.stride;
            // The unlock flushes only the range the caller wrote, so the carried contents are
            // flushed here. A stride is a multiple of the atom size, but the last copy ends
            // unpadded, and its range therefore runs to the end of the memory.
            range.size = next + 1 == core.copies ? VK_WHOLE_SIZE : core.stride;
            vkFlushMappedMemoryRanges(s->device, 1, &range);
        }
        core.current = next;
        return;
    }
}

// Shared by vertex and data buffers. There is one record per buffer, so a second lock before the
// unlock is answered with GPU_ERR_BUFFER_BUSY.
GpuBufferLock* lockBuffer(GpuContextState* s, BufferCore& core, uint64_t offset, uint64_t size,
                          uint32_t* errCode) {
    if (core.locked) {
        setError(errCode, GPU_ERR_BUFFER_BUSY);
        return nullptr;
    }
    // Size 0 asks for everything from offset on: offset 64 in a buffer of 256 locks 192 bytes. At
    // offset == core.size nothing is left, and the next check refuses it.
    if (size == 0 && offset <= core.size) size = core.size - offset;
    if (!fitsIn(offset, size, core.size) || size == 0) {
        setError(errCode, GPU_ERR_ILLEGAL_INPUT);
        return nullptr;
    }
    if (core.copies > 1) takeFreeCopy(s, core);
    // The processor may write only once no submitted work reads the copy any more.
    // Work still being recorded reads what the copy holds when it is submitted; an
    // earlier submission that used the copy may still be running all the same.
    const uint64_t use = core.copies > 1 ? core.copyUse[core.current] : core.lastUse;
    // A use by the commands being recorded has the serial submitted + 1, which is not queued yet.
    // The minimum keeps the wait to queued work: with submitted 7 and use 8 it waits for 7.
    if (const uint32_t code = waitFor(s, std::min(use, s->submitted))) {
        setError(errCode, code);
        return nullptr;
    }
    core.record.lock = GpuBufferLock{core.mapped + core.base() + offset, size};
    // Kept relative to the copy, not to the whole buffer; unlockBuffer adds base() again to find
    // the range to flush.
    core.record.offset = offset;
    core.locked = true;
    setError(errCode, GPU_OK);
    return &core.record.lock;
}

}  // namespace

// Leaves the core itself to the caller, who deletes the object around it. Taking it out of
// bufferCores first means a lock record still held by the program is no longer accepted. All
// copies share one VkBuffer and one memory, so they are retired together under lastUse.
void freeBuffer(GpuContextState* s, BufferCore& core) {
    s->bufferCores.erase(&core);
    retire(s, Garbage::Buffer, core.buffer, core.lastUse);
    retire(s, Garbage::Memory, core.memory, core.lastUse);
    core.buffer = VK_NULL_HANDLE;
    core.memory = VK_NULL_HANDLE;
    core.mapped = nullptr;
}

GpuVertexBuffer* createVertexBufferObject(GpuContext* c, uint32_t* errCode, uint64_t size,
                                          uint32_t usage, uint32_t arrayCount,
                                          const TagItem* tags) {
    GpuContextState* s = c->state;
    uint32_t code = GPU_OK;
    if ((usage != GPU_BUFFER_STATIC && usage != GPU_BUFFER_STREAM) || !tagsEmpty(tags))
        code = GPU_ERR_UNSUPPORTED;
    else if (size == 0 || arrayCount == 0 || arrayCount > kMaxArrays)
        code = GPU_ERR_ILLEGAL_INPUT;
    auto* buffer = code ? nullptr : new GpuVertexBuffer;
    if (buffer) {
        // Either usage gets a single copy here, so a lock waits for the submissions that read the
        // buffer. Both usage bits are set because one object may hold vertices and indices alike.
        code = makeBufferCore(s, buffer->core, size,
                              VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    }
    if (code) {
        delete buffer;
        setError(errCode, code);
        return nullptr;
    }
    buffer->arrays.resize(arrayCount);
    s->vertexBuffers.insert(buffer);
    setError(errCode, GPU_OK);
    return buffer;
}

uint32_t describeVertexArray(GpuContext* c, GpuVertexBuffer* buffer, uint32_t array,
                             uint32_t elementType, uint32_t normalised, uint64_t components,
                             uint64_t stride, uint64_t offset, uint64_t count) {
    GpuContextState* s = c->state;
    // The pointer is looked up in the set before it is followed, so a stale or foreign one is
    // refused without being read.
    if (!buffer || !s->vertexBuffers.count(buffer) || array >= buffer->arrays.size())
        return GPU_ERR_ILLEGAL_INPUT;
    if ((elementType != GPU_TYPE_FLOAT32 && elementType != GPU_TYPE_UINT32) || normalised != 0)
        return GPU_ERR_UNSUPPORTED;
    if (components < 1 || components > 4 || count == 0) return GPU_ERR_ILLEGAL_INPUT;
    // Both accepted element types are four bytes wide, so three components make 12 bytes.
    const uint64_t elementSize = components * 4;
    // Stride 0: the elements follow one another without gaps.
    if (stride == 0) stride = elementSize;
    if (stride < elementSize || stride % 4 || offset % 4 ||
        stride > s->properties.limits.maxVertexInputBindingStride)
        return GPU_ERR_ILLEGAL_INPUT;
    // The last element must end inside the buffer.
    const uint64_t size = buffer->core.size;
    // The division comes first so that the product below cannot overflow. With 96 bytes left,
    // stride 16 and elements of 12, a count of 6 needs 5 * 16 + 12 = 92 and passes; 7 needs 108
    // and is refused.
    if (offset > size || (count - 1) > (size - offset) / stride ||
        (count - 1) * stride + elementSize > size - offset)
        return GPU_ERR_ILLEGAL_INPUT;
    // Replacing the whole entry also sets checkedGeneration back to 0, so a largest index learnt
    // under the old description is dropped.
    buffer->arrays[array] =
        VertexArray{true, elementType, static_cast<uint32_t>(components), stride, offset, count};
    ++buffer->core.generation;
    return GPU_OK;
}

GpuBufferLock* vboLock(GpuContext* c, uint32_t* errCode, GpuVertexBuffer* buffer, uint64_t offset,
                       uint64_t size) {
    GpuContextState* s = c->state;
    if (!buffer || !s->vertexBuffers.count(buffer)) {
        setError(errCode, GPU_ERR_ILLEGAL_INPUT);
        return nullptr;
    }
    return lockBuffer(s, buffer->core, offset, size, errCode);
}

void destroyVertexBuffer(GpuContext* c, GpuVertexBuffer* buffer) {
    GpuContextState* s = c->state;
    // The erase both tests that the buffer is ours and takes it out, so a second destroy does
    // nothing.
    if (!buffer || !s->vertexBuffers.erase(buffer)) return;
    for (auto& attribute : s->rs.attributes) {
        // An attribute left pointing here would be followed by a later draw after the delete.
        if (attribute.buffer == buffer) attribute = {};
    }
    freeBuffer(s, buffer->core);
    delete buffer;
}

// ---------------------------------------------------------------------------
// Data buffers

GpuDataBuffer* createDataBuffer(GpuContext* c, uint32_t* errCode, uint64_t size, uint32_t usage,
                                uint32_t subBufferCount, const TagItem* tags) {
    GpuContextState* s = c->state;
    uint32_t code = GPU_OK;
    if ((usage != GPU_BUFFER_STATIC && usage != GPU_BUFFER_STREAM) || !tagsEmpty(tags))
        code = GPU_ERR_UNSUPPORTED;
    else if (size == 0 || subBufferCount == 0 || subBufferCount > kMaxSubBuffers)
        code = GPU_ERR_ILLEGAL_INPUT;
    auto* buffer = code ? nullptr : new GpuDataBuffer;
    // A buffer rewritten every frame is written while the device still draws earlier
    // frames from it: it gets a copy for each of them.
    if (buffer)
        code = makeBufferCore(s, buffer->core, size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                              usage == GPU_BUFFER_STREAM ? kBufferCopies : 1);
    if (code) {
        delete buffer;
        setError(errCode, code);
        return nullptr;
    }
    buffer->subBuffers.resize(subBufferCount);
    s->dataBuffers.insert(buffer);
    setError(errCode, GPU_OK);
    return buffer;
}

// The shader is consulted only for the size of its data block and is not remembered in the
// sub-buffer.
uint32_t setupSubBuffer(GpuContext* c, GpuDataBuffer* buffer, uint32_t subBuffer, uint64_t offset,
                        uint64_t size, GpuShader* shader, const TagItem* tags) {
    GpuContextState* s = c->state;
    if (!tagsEmpty(tags)) return GPU_ERR_UNSUPPORTED;
    if (!buffer || !s->dataBuffers.count(buffer) || subBuffer >= buffer->subBuffers.size() ||
        !shader || !s->shaders.count(shader))
        return GPU_ERR_ILLEGAL_INPUT;
    const VkPhysicalDeviceLimits& limits = s->properties.limits;
    const uint64_t blockSize = shader->info.dataBlockSize;
    // The size must equal the block exactly; a shader without a data block reports 0 and is
    // refused.
    if (blockSize == 0 || size != blockSize || size > limits.maxUniformBufferRange ||
        offset % limits.minUniformBufferOffsetAlignment != 0 ||
        !fitsIn(offset, size, buffer->core.size))
        return GPU_ERR_ILLEGAL_INPUT;
    // The offset counts from the start of a copy, so the description stays right when a lock moves
    // the buffer to another copy. Since the stride is aligned as well, base() plus this offset is
    // still a valid block offset.
    buffer->subBuffers[subBuffer] = SubBuffer{true, offset, size};
    return GPU_OK;
}

GpuBufferLock* lockDataBuffer(GpuContext* c, uint32_t* errCode, GpuDataBuffer* buffer,
                              uint64_t offset, uint64_t size) {
    GpuContextState* s = c->state;
    if (!buffer || !s->dataBuffers.count(buffer)) {
        setError(errCode, GPU_ERR_ILLEGAL_INPUT);
        return nullptr;
    }
    return lockBuffer(s, buffer->core, offset, size, errCode);
}

void destroyDataBuffer(GpuContext* c, GpuDataBuffer* buffer) {
    GpuContextState* s = c->state;
    if (!buffer || !s->dataBuffers.erase(buffer)) return;
    if (s->rs.dataBuffer == buffer) {
        // The render state must not keep a pointer to the deleted buffer.
        s->rs.dataBuffer = nullptr;
        s->rs.subBuffer = 0;
    }
    freeBuffer(s, buffer->core);
    delete buffer;
}

uint32_t unlockBuffer(GpuContext* c, GpuBufferLock* lock, uint64_t writeOffset,
                      uint64_t writeSize) {
    GpuContextState* s = c->state;
    if (!lock) return GPU_ERR_ILLEGAL_INPUT;
    // The record is the lock's own; anything else handed in is not one of ours.
    auto* record = reinterpret_cast<LockRecord*>(lock);
    bool ours = false;
    // Compares addresses only, so a foreign pointer is never read through. The owner is followed
    // once the record is known to be ours.
    for (BufferCore* core : s->bufferCores) {
        if (&core->record == record) ours = true;
    }
    if (!ours || !record->owner->locked) return GPU_ERR_ILLEGAL_INPUT;
    if (!fitsIn(writeOffset, writeSize, lock->size)) return GPU_ERR_ILLEGAL_INPUT;
    BufferCore& core = *record->owner;
    // writeSize 0 says nothing was written: no flush, but the buffer is still unlocked.
    if (!core.coherent && writeSize) {
        const uint64_t atom = s->properties.limits.nonCoherentAtomSize;
        const uint64_t from = core.base() + record->offset + writeOffset;
        // Flushed ranges must lie on atom boundaries: with atom 64, 40 bytes written from 100 give
        // start 64 and end 192.
        const uint64_t start = from / atom * atom;
        const uint64_t end = (from + writeSize + atom - 1) / atom * atom;
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = core.memory;
        range.offset = start;
        // Rounding up may pass the end of the last, unpadded copy, as 350 becomes 384 in a buffer
        // of 356 bytes; the range then runs to the end of the memory.
        range.size =
            end >= core.stride * (core.copies - 1) + core.size ? VK_WHOLE_SIZE : end - start;
        // A failed flush returns with the lock still held and the generation unchanged.
        if (const uint32_t code = fromVk(vkFlushMappedMemoryRanges(s->device, 1, &range)))
            return code;
    }
    core.locked = false;
    ++core.generation;
    return GPU_OK;
}

}  // namespace platform::nova
