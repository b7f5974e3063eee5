// The device a context runs on: its choice, the logical device and queue, the depth
// format, the descriptor and pipeline layouts and the render pass every target uses.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

struct GpuContextState;

namespace platform::nova {

// Why a device cannot serve a context.
enum class Unfit {
    None,                // it can
    OnlyVulkan10,
    NoGraphicsQueue,
    NoDepthClipControl,  // z from -w to w would be half clipped away
};
const char* unfitText(Unfit why);

// A device as the choice sees it.
struct DeviceCandidate {
    uint32_t index = 0;  // its place in the instance's list
    std::string name;
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    Unfit unfit = Unfit::None;
};

// The place in `candidates` of the device a context uses: the first of the best kind
// (discrete, integrated, virtual, processor, other) among those that can serve; -1
// when none can.
int chooseDevice(const std::vector<DeviceCandidate>& candidates);

// Chooses the device (VORTHANE_GPU names one by index), makes the logical device, its
// queue, the pipeline cache, the layouts and the render pass. `index` receives the
// device's place in the list. GPU_OK or the reason, said on stderr.
uint32_t makeDevice(GpuContextState* s, uint32_t* index);
// Whether the device makeDevice would choose now is a GPU rather than the processor;
// says nothing on stderr.
bool chosenDeviceIsGpu();
// Ends what makeDevice made, the device last; nothing may be running.
void freeDevice(GpuContextState* s);

}  // namespace platform::nova
