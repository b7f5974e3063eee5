// Device memory, the buffers and images that own it, and the changes of use an image
// goes through.
//
// An image is always in one Usage between commands (its resting usage, kept as a
// constant beside the image's handle); a command that uses it otherwise moves it
// there and back with transition(). Each Usage is one row of a table: a layout and
// every access (with its stages) the image may see in it. A transition waits for the
// accesses of its `from` row and makes their writes visible to those of its `to` row.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

struct GpuContextState;

namespace platform::nova {

enum class Usage {
    Fresh,            // just made: nothing to keep, nothing to wait for
    CopySource,       // read by a copy or blit
    CopyDestination,  // written by a copy, blit or clear
    Sampled,          // read by fragment shaders
    DepthAttachment,  // tested and written by render passes
    // The colour target between commands: render passes load and store it in this
    // layout, and the copy into the readback buffer reads it from there.
    ColourTarget,
    // A swapchain image just acquired: nothing to keep; the acquire's semaphore is
    // waited for at the transfer stage, where the copy into it starts.
    Acquired,
    // A swapchain image handed to the presentation engine.
    Presented,
    // A colour target in shared memory between frames: the processor (and the window
    // system) read it, or write a newly bound bitmap's pixels into it.
    HostAccess,
};

struct UsageScope {
    VkImageLayout layout;
    VkAccessFlags access;
    VkPipelineStageFlags stages;
};
const UsageScope& scopeOf(Usage usage);

// Mip levels base .. base + count - 1.
struct Levels {
    uint32_t base;
    uint32_t count;
};

// Moves the levels of `image` from one usage to another: the work of `from` is done
// and its writes are seen before any work of `to` starts.
void transition(VkCommandBuffer cb, VkImage image, Levels levels, Usage from, Usage to,
                VkImageAspectFlags aspects = VK_IMAGE_ASPECT_COLOR_BIT);

// The same for a whole buffer, whose uses are named by their access and stages.
void bufferBarrier(VkCommandBuffer cb, VkBuffer buffer, VkAccessFlags srcAccess,
                   VkAccessFlags dstAccess, VkPipelineStageFlags srcStage,
                   VkPipelineStageFlags dstStage);

// A memory type with all `wanted` properties, preferring one that also has `preferred`;
// UINT32_MAX when there is none.
uint32_t findMemoryType(GpuContextState* s, uint32_t typeBits, VkMemoryPropertyFlags wanted,
                        VkMemoryPropertyFlags preferred);

// The buffer in host-visible memory, mapped. GPU_OK or the reason; on failure
// nothing is left behind and the handles are null.
uint32_t makeBuffer(GpuContextState* s, uint64_t size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags preferred, VkBuffer* buffer, VkDeviceMemory* memory,
                    uint8_t** mapped, bool* coherent);
// The image in device memory where there is some. The same rules as makeBuffer.
// What every image here is made as: 2D, one layer, one sample, optimal tiling, its
// contents undefined until first written.
VkImageCreateInfo image2D(VkFormat format, uint32_t width, uint32_t height, uint32_t levels,
                          VkImageUsageFlags usage);
uint32_t makeImage(GpuContextState* s, const VkImageCreateInfo& info, VkImage* image,
                   VkDeviceMemory* memory);

// Makes the processor's writes to non-coherent mapped memory visible to the device
// (flush) or the device's to the processor (invalidate); the whole allocation.
void flushAll(GpuContextState* s, VkDeviceMemory memory);
void invalidateAll(GpuContextState* s, VkDeviceMemory memory);

}  // namespace platform::nova
