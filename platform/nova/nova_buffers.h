// Vertex and data buffers and their locks.
//
// Invariants:
//   - a buffer's memory is host-visible and mapped for the buffer's whole life;
//   - `locked` while the caller holds the buffer's one lock record; no draw is
//     recorded from a locked buffer;
//   - `generation` changes with every unlock and every array description, so that
//     what was learnt from the contents (the largest index of an index array) is
//     known to be stale;
//   - every live buffer's core is in the context's `bufferCores`, so that an unlock
//     can tell a lock record of ours from anything else;
//   - a buffer rewritten every frame holds `copies` copies of its contents, `stride`
//     bytes apart; the processor writes and new draws read copy `current`, while
//     submissions still running read the copies they were recorded with
//     (`copyUse`, the last submission that read each). A lock that finds the current
//     copy read only by submitted work moves to a copy nothing running reads, with
//     the contents carried over, instead of waiting. Other buffers have one copy.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

#include "nova.h"

namespace platform::nova {

constexpr uint32_t kMaxArrays = 64;
constexpr uint32_t kMaxSubBuffers = 1024;
// Copies of a buffer rewritten every frame: one for the frame being recorded and one
// for each frame the device may still be drawing.
constexpr uint32_t kBufferCopies = 3;

struct BufferCore;

// The record a lock hands out; one per buffer, made with it.
struct LockRecord {
    GpuBufferLock lock;  // first, so the record and what the caller holds share an address
    BufferCore* owner;
    uint64_t offset;
};

struct BufferCore {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* mapped = nullptr;
    uint64_t size = 0;
    bool coherent = true;
    bool locked = false;
    uint64_t lastUse = 0;
    uint64_t generation = 1;
    LockRecord record{};
    uint32_t copies = 1;
    uint32_t current = 0;
    uint64_t stride = 0;
    uint64_t copyUse[kBufferCopies]{};

    // Where copy `current` begins in the buffer.
    uint64_t base() const { return current * stride; }
};

struct VertexArray {
    bool described = false;
    uint32_t elementType = 0;
    uint32_t components = 0;
    uint64_t stride = 0;
    uint64_t offset = 0;
    uint64_t count = 0;
    // The largest of the first `checkedCount` indices, as of buffer generation
    // `checkedGeneration` (0: never checked).
    uint64_t checkedGeneration = 0;
    uint64_t checkedCount = 0;
    uint32_t maxIndex = 0;
};

struct SubBuffer {
    bool setUp = false;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Ends the buffer once the submissions that read it have finished.
void freeBuffer(GpuContextState* s, BufferCore& core);

}  // namespace platform::nova

struct GpuVertexBuffer {
    platform::nova::BufferCore core;
    std::vector<platform::nova::VertexArray> arrays;
};

struct GpuDataBuffer {
    platform::nova::BufferCore core;
    std::vector<platform::nova::SubBuffer> subBuffers;
};
