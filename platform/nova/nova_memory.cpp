// Memory types, buffers and images with their memory, and image transitions.
#include "nova_memory.h"

#include <iterator>

#include "nova_context.h"
#include "nova_faults.h"
#include "nova_library.h"

namespace platform::nova {
namespace {

// Turns an image's change of use into a Vulkan barrier by looking both ends up in one table, and
// makes buffers and images that each own a separate allocation. makeBuffer and makeImage take the
// same path: create the handle, ask what memory it needs, let findMemoryType pick a type, let
// allocateMemory check the heap and allocate, then bind. A failure after the handle exists frees
// what was made so far. Types and heaps are read from the context's `memory` properties, so those
// must be filled in first.
constexpr VkAccessFlags kDepthAccess =
    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

// One row per Usage, in the enum's order.
constexpr UsageScope kScopes[] = {
    {VK_IMAGE_LAYOUT_UNDEFINED, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT},
    {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
     VK_PIPELINE_STAGE_TRANSFER_BIT},
    {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
     VK_PIPELINE_STAGE_TRANSFER_BIT},
    {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT},
    {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, kDepthAccess,
     VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT},
    // The render pass's own dependency out makes its writes available to the copies,
    // so a barrier names only the copy's read; the pass's stage stays in its scope to
    // order the barrier after the pass.
    {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
     VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT},
    {VK_IMAGE_LAYOUT_UNDEFINED, 0, VK_PIPELINE_STAGE_TRANSFER_BIT},
    {VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT},
    {VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT,
     VK_PIPELINE_STAGE_HOST_BIT},
};
// Checks the count alone: HostAccess is 8, so nine rows. Rows in the wrong order still compile,
// and a usage added after HostAccess must take its place here.
static_assert(std::size(kScopes) == static_cast<size_t>(Usage::HostAccess) + 1,
              "a scope for every usage");

// Memory of the given type (UINT32_MAX: none fits) for what `needs` describes; a
// request larger than the type's heap is refused before the driver sees it.
uint32_t allocateMemory(GpuContextState* s, const VkMemoryRequirements& needs, uint32_t type,
                        VkDeviceMemory* memory) {
    *memory = VK_NULL_HANDLE;
    // Must come before the lookup below, which uses the type as an array index.
    if (type == UINT32_MAX) return GPU_ERR_NO_MEMORY;
    const uint32_t heap = s->memory.memoryTypes[type].heapIndex;
    // Compares with the heap's whole size, not with what is free in it: 3 GiB from a 2 GiB heap
    // stops here, while 1 GiB from a nearly full one goes on to the driver and may fail there.
    if (needs.size > s->memory.memoryHeaps[heap].size) return GPU_ERR_NO_MEMORY;
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = type;
    const uint32_t code = fromVk(faultPoint("vkAllocateMemory", kInjectedNoMemory, [&] {
        return vkAllocateMemory(s->device, &alloc, nullptr, memory);
    }));
    // The callers' cleanup frees the memory when the handle is not null, so a failed call must
    // leave null whatever the driver wrote.
    if (code != GPU_OK) *memory = VK_NULL_HANDLE;
    return code;
}

// The offset stays 0, and with VK_WHOLE_SIZE the range needs no rounding to the device's
// non-coherent atom size. The memory must be mapped when the range is used.
VkMappedMemoryRange wholeRange(VkDeviceMemory memory) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = memory;
    range.size = VK_WHOLE_SIZE;
    return range;
}

}  // namespace

const UsageScope& scopeOf(Usage usage) { return kScopes[static_cast<size_t>(usage)]; }

// From Sampled to CopyDestination, for example, the transfer stage waits for the fragment shaders,
// and the layout goes from shader-read-only to transfer-destination. Vulkan allows no change into
// the undefined layout, so Fresh and Acquired can only be `from`; starting from them lets the
// driver drop the old contents.
void transition(VkCommandBuffer cb, VkImage image, Levels levels, Usage from, Usage to,
                VkImageAspectFlags aspects) {
    const UsageScope& src = scopeOf(from);
    const UsageScope& dst = scopeOf(to);
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = src.access;
    barrier.dstAccessMask = dst.access;
    barrier.oldLayout = src.layout;
    barrier.newLayout = dst.layout;
    // Both ignored: the barrier hands nothing over between queue families.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    // Levels {2, 3} cover mips 2, 3 and 4; the last pair is the single layer that image2D gives an
    // image.
    barrier.subresourceRange = {aspects, levels.base, levels.count, 0, 1};
    vkCmdPipelineBarrier(cb, src.stages, dst.stages, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void bufferBarrier(VkCommandBuffer cb, VkBuffer buffer, VkAccessFlags srcAccess,
                   VkAccessFlags dstAccess, VkPipelineStageFlags srcStage,
                   VkPipelineStageFlags dstStage) {
    VkBufferMemoryBarrier barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    barrier.srcAccessMask = srcAccess;
    barrier.dstAccessMask = dstAccess;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer;
    barrier.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cb, srcStage, dstStage, 0, 0, nullptr, 1, &barrier, 0, nullptr);
}

// One pass in the device's order: the first type with everything wins, else the first with just
// `wanted`. With typeBits 0b110, host-visible wanted and coherent preferred, type 0 is skipped, a
// type 1 that is only host-visible becomes the fallback, and a coherent type 2 is returned.
uint32_t findMemoryType(GpuContextState* s, uint32_t typeBits, VkMemoryPropertyFlags wanted,
                        VkMemoryPropertyFlags preferred) {
    uint32_t fallback = UINT32_MAX;
    for (uint32_t i = 0; i < s->memory.memoryTypeCount; ++i) {
        if (!(typeBits & (1u << i))) continue;
        const VkMemoryPropertyFlags flags = s->memory.memoryTypes[i].propertyFlags;
        if ((flags & wanted) != wanted) continue;
        // All or nothing: a type with some of the preferred bits ranks no higher than one with
        // none. With `preferred` 0 the first match returns at once.
        if ((flags & preferred) == preferred) return i;
        if (fallback == UINT32_MAX) fallback = i;
    }
    return fallback;
}

uint32_t makeBuffer(GpuContextState* s, uint64_t size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags preferred, VkBuffer* buffer, VkDeviceMemory* memory,
                    uint8_t** mapped, bool* coherent) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (const uint32_t code = fromVk(faultPoint("vkCreateBuffer", kInjectedNoMemory, [&] {
            return vkCreateBuffer(s->device, &info, nullptr, buffer);
        }))) {
        *buffer = VK_NULL_HANDLE;
        return code;
    }
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(s->device, *buffer, &needs);
    // Coherence is only preferred, so the type found may lack it; `coherent` then tells the caller
    // that flushAll and invalidateAll are needed.
    const uint32_t type =
        findMemoryType(s, needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                       preferred | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // Each later step runs only while `code` is still GPU_OK, so a single cleanup below serves a
    // failed allocation, bind or map.
    uint32_t code = allocateMemory(s, needs, type, memory);
    if (code == GPU_OK) code = fromVk(vkBindBufferMemory(s->device, *buffer, *memory, 0));
    void* address = nullptr;
    if (code == GPU_OK)
        code = fromVk(vkMapMemory(s->device, *memory, 0, VK_WHOLE_SIZE, 0, &address));
    if (code != GPU_OK) {
        // Freeing mapped memory also unmaps it, so no separate unmap is needed.
        if (*memory) vkFreeMemory(s->device, *memory, nullptr);
        vkDestroyBuffer(s->device, *buffer, nullptr);
        *buffer = VK_NULL_HANDLE;
        *memory = VK_NULL_HANDLE;
        return code;
    }
    *mapped = static_cast<uint8_t*>(address);
    *coherent =
        (s->memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    return GPU_OK;
}

VkImageCreateInfo image2D(VkFormat format, uint32_t width, uint32_t height, uint32_t levels,
                          VkImageUsageFlags usage) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = levels;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    // The layout of the Fresh row, so an image's first transition starts from Fresh.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

uint32_t makeImage(GpuContextState* s, const VkImageCreateInfo& info, VkImage* image,
                   VkDeviceMemory* memory) {
    if (const uint32_t code = fromVk(faultPoint("vkCreateImage", kInjectedNoMemory, [&] {
            return vkCreateImage(s->device, &info, nullptr, image);
        }))) {
        *image = VK_NULL_HANDLE;
        return code;
    }
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(s->device, *image, &needs);
    uint32_t type = findMemoryType(s, needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    // Nothing wanted now, so the first type the image allows is taken, device-local or not.
    if (type == UINT32_MAX) type = findMemoryType(s, needs.memoryTypeBits, 0, 0);
    uint32_t code = allocateMemory(s, needs, type, memory);
    if (code == GPU_OK) code = fromVk(vkBindImageMemory(s->device, *image, *memory, 0));
    if (code != GPU_OK) {
        if (*memory) vkFreeMemory(s->device, *memory, nullptr);
        vkDestroyImage(s->device, *image, nullptr);
        *image = VK_NULL_HANDLE;
        *memory = VK_NULL_HANDLE;
    }
    return code;
}

// For writes the device is to see, call it after writing and before submitting the work that reads
// them.
void flushAll(GpuContextState* s, VkDeviceMemory memory) {
    const VkMappedMemoryRange range = wholeRange(memory);
    vkFlushMappedMemoryRanges(s->device, 1, &range);
}

// Call it once the device's work has finished and before the processor reads; earlier, it may miss
// later writes.
void invalidateAll(GpuContextState* s, VkDeviceMemory memory) {
    const VkMappedMemoryRange range = wholeRange(memory);
    vkInvalidateMappedMemoryRanges(s->device, 1, &range);
}

}  // namespace platform::nova
