// The device a context runs on: its choice, the logical device and queue, the depth
// format, the descriptor and pipeline layouts and the render pass every target uses.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct GpuContextState;

namespace platform::nova {

// Why a device cannot serve a context.
enum class Unfit {
    None,  // it can
    OnlyVulkan10,
    NoGraphicsQueue,
};
// Said after the device's name: "device 1 (name): no graphics queue".
const char* unfitText(Unfit why);

// A device as the choice sees it.
struct DeviceCandidate {
    uint32_t index = 0;  // its place in the instance's list
    std::string name;
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    Unfit unfit = Unfit::None;
};

// "CPU", "discrete GPU", ...: the kind as the device list says it.
const char* kindText(VkPhysicalDeviceType type);
// Every device with its index and kind: "device 0: llvmpipe (LLVM 15.0.6, 256 bits), CPU",
// joined by "; ".
std::string deviceList(const std::vector<DeviceCandidate>& candidates);
// Every device that cannot serve, named, with its reason: "device 1 (name): no
// graphics queue", joined by "; ".
std::string skippedList(const std::vector<DeviceCandidate>& candidates);

// The context's two texts, which the program shows in its title as "<device> (<driver>)":
// the device's name without its details in brackets, and the driver with its version
// without what the name already says (the driver's name when a word of it is in the
// device's name or the driver's info; the info's own details in brackets). Without
// driver properties (both texts empty) the driver is "driver X.Y.Z" from the packed
// version. Both together take at most kTitleTextRoom characters, the driver at most
// kDriverTextRoom, so that a title bar of 400 pixels shows them whole.
constexpr size_t kTitleTextRoom = 36;
constexpr size_t kDriverTextRoom = 18;
struct DeviceTexts {
    std::string device;
    std::string driver;
};
DeviceTexts deviceTexts(std::string_view deviceName, std::string_view driverName,
                        std::string_view driverInfo, uint32_t driverVersion);

// The place in `candidates` of the device a context uses: the first of the best kind
// (discrete, integrated, virtual, processor, other) among those that can serve; -1
// when none can.
int chooseDevice(const std::vector<DeviceCandidate>& candidates);

// Chooses the device (VORTHANE_GPU names one by index; a choice that cannot serve, or
// no device that can, is said on stderr with every device concerned), makes the logical device, its
// queue, the pipeline cache, the layouts and the render pass. `index` receives the
// device's place in the list. GPU_OK or the reason, said on stderr; what the device
// lacks too (sayWhatTheDeviceLacks) unless `sayLacks` is false.
uint32_t makeDevice(GpuContextState* s, uint32_t* index, bool sayLacks = true);
// Says, once for the process, what a device lacks that the program would see (depth in
// front of the near plane clipped without VK_EXT_depth_clip_control). The preparing
// thread's device says it when a context takes it, never when it is made: a device no
// context takes has said nothing.
void sayWhatTheDeviceLacks(const GpuContextState* s);
// Whether the device makeDevice would choose now is a GPU rather than the processor;
// says nothing on stderr. The first answer for an instance is kept (chosenDeviceIsGpuNow
// asks again).
bool chosenDeviceIsGpu();
bool chosenDeviceIsGpuNow();
// Whether makeDevice uses VK_EXT_depth_clip_control where the device has it
// (useDepthClipControl).
bool depthClipControlWished();
// Ends what makeDevice made, the device last; nothing may be running.
void freeDevice(GpuContextState* s);

}  // namespace platform::nova
