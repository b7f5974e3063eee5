// What every room of nova takes from the library: the instance, the settings read at
// open, the mapping of Vulkan results to our codes and the error texts.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>

#include "nova.h"

namespace platform::nova {

// The instance made at library open; null while the library is closed.
VkInstance instance();
bool pushDescriptorsPreferred();

// The side of the square a window is taken to open at when no setting says another.
constexpr uint32_t kLikelySide = 400;
// The rasteriser threads a processor device gets for a window opened at `pixels`, on
// `cores` usable cores; at least kThreadsAtAnySize where there are the cores, and
// kThreadsOnTwoCores on two.
constexpr uint32_t kThreadsAtAnySize = 6;
constexpr uint32_t kThreadsOnTwoCores = 3;
uint32_t rasteriserThreads(uint64_t pixels, uint32_t cores);
// The colour images in shared memory for frames of width x height (1 or 2), unless
// VORTHANE_SHARED_IMAGES says; the frame path asks at every size it makes them for.
uint32_t sharedImagesFor(uint32_t width, uint32_t height);
// The most pixels a window has for which frames are drawn into two shared images.
constexpr uint64_t kTwoSharedImagesUpTo = 1500000;
// What was chosen before the instance, for VORTHANE_STATS.
const char* threadsChosen();
const char* driversChosen();

// Our code for a Vulkan result: VK_SUCCESS is GPU_OK, every failure has a code.
uint32_t fromVk(VkResult result);
// The name the Vulkan headers give a result, as "ErrorOutOfHostMemory" (nova_result_name.cpp).
std::string vkResultName(VkResult result);
const char* errorText(uint32_t errCode);

// Every operation that reports through an error pointer accepts a null one.
inline void setError(uint32_t* errCode, uint32_t code) {
    if (errCode) *errCode = code;
}
// A short description of a pointer argument for the trace: "null" or "set".
inline const char* setOrNull(const void* p) { return p ? "set" : "null"; }

// A context made through its guarded entry (nova_entry.cpp); the library's close ends
// those still alive (nova_context.cpp).
GpuContext* enterCreateContext(uint32_t* errCode, const TagItem* tags);
void destroyAllContexts();

}  // namespace platform::nova
