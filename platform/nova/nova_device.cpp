// Device choice, the logical device, the depth format, the layouts and the render pass.
#include "nova_device.h"
#include "nova_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "nova_context.h"
#include "nova_library.h"
#include "nova_manifest.h"
#include "report.h"
#include "settings.h"

namespace platform::nova {
namespace {

// A switch of the tests, read by the preparing thread while it makes its device.
std::atomic<bool> depthClipControlWanted{true};
// Said on the program's thread only (sayWhatTheDeviceLacks).
bool toldNoDepthClip = false;

// The names of the device's extensions, asked for in two calls: the count, then the list. If
// either call fails, or the second says the list is incomplete, the answer is empty, so has()
// finds nothing and makeDevice leaves every optional extension off.
std::vector<std::string> deviceExtensions(VkPhysicalDevice device) {
    uint32_t count = 0;
    std::vector<std::string> names;
    if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) != VK_SUCCESS)
        return names;
    std::vector<VkExtensionProperties> list(count);
    if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, list.data()) != VK_SUCCESS)
        return names;
    for (const auto& e : list) names.emplace_back(e.extensionName);
    return names;
}

bool has(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Lower is better, in the order discrete, integrated, virtual, processor, other. Only the order of
// the numbers counts, since chooseDevice just compares two of them.
int rank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
        default: return 4;
    }
}

// The first queue family that can draw, or -1. survey marks a device with -1 as unfit, and
// makeDevice later asks again for the same index.
int graphicsFamily(VkPhysicalDevice device) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
    for (uint32_t i = 0; i < count; ++i) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) return static_cast<int>(i);
    }
    return -1;
}

// Having the extension is not enough: the device must also offer the feature. The name is looked
// up first because the feature structure may be chained only for a device that knows the
// extension; the structure starts zeroed, so an unfilled answer reads as no.
bool depthClipControl(VkPhysicalDevice device, const std::vector<std::string>& extensions) {
    if (!has(extensions, VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME)) return false;
    VkPhysicalDeviceDepthClipControlFeaturesEXT clip{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &clip;
    vkGetPhysicalDeviceFeatures2(device, &features);
    return clip.depthClipControl == VK_TRUE;
}

DeviceCandidate survey(VkPhysicalDevice device, uint32_t index) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(device, &props);
    DeviceCandidate c{index, props.deviceName, props.deviceType, Unfit::None};
    if (props.apiVersion < VK_API_VERSION_1_1)
        c.unfit = Unfit::OnlyVulkan10;
    else if (graphicsFamily(device) < 0)
        c.unfit = Unfit::NoGraphicsQueue;
    return c;
}

// Lists the devices, surveys each and settles on one. s->physical and `index` are written only
// when GPU_OK is returned; each failure is reported here, so the caller just passes the code on.
uint32_t pickDevice(GpuContextState* s, uint32_t* index) {
    uint32_t count = 0;
    const VkResult listed = vkEnumeratePhysicalDevices(instance(), &count, nullptr);
    if (listed == VK_SUCCESS && count == 0) {
        // The loader found no driver that has a device.
        if (!sayUserManifestMissing("no Vulkan device"))
            report<Report::NOVA_NO_DRIVER>("no Vulkan device");
        return GPU_ERR_NO_DEVICE;
    }
    std::vector<VkPhysicalDevice> devices(count);
    // Only a negative result is an error here. VK_INCOMPLETE is positive: it comes when a device
    // appears between the two calls, and the entries that did fit are still good. When the first
    // call failed, the second is not made.
    if (listed != VK_SUCCESS ||
        vkEnumeratePhysicalDevices(instance(), &count, devices.data()) < 0) {
        report<Report::NOVA_DEVICES_UNLISTED>();
        return GPU_ERR_NO_DEVICE;
    }
    // The second call sets count to the number of handles it wrote, which can be less than before;
    // without the trim the rest would be null handles passed to survey.
    devices.resize(count);
    std::vector<DeviceCandidate> candidates;
    for (uint32_t i = 0; i < count; ++i) candidates.push_back(survey(devices[i], i));

    int chosen = -1;
    // A device named by the setting overrides the ranking and never falls back to another. With 2
    // devices, 2 fails the test (2 >= 2) and is refused with the list, while 1 goes on to the
    // fitness test below.
    if (const std::optional<uint32_t> wanted = settings().gpu) {
        if (*wanted >= count) {
            report<Report::NOVA_GPU_NAMES_NO_DEVICE>(*wanted, count == 1 ? "is" : "are", count,
                                                     deviceList(candidates).c_str());
            return GPU_ERR_NO_DEVICE;
        }
        if (candidates[*wanted].unfit != Unfit::None) {
            report<Report::NOVA_GPU_UNSUITABLE>(*wanted,
                                                skippedList({candidates[*wanted]}).c_str());
            return GPU_ERR_UNSUPPORTED;
        }
        chosen = static_cast<int>(*wanted);
    } else if ((chosen = chooseDevice(candidates)) < 0) {
        report<Report::NOVA_NO_SUITABLE_DEVICE>(skippedList(candidates).c_str());
        return GPU_ERR_UNSUPPORTED;
    }
    // candidates was filled in the order of devices, so one position serves both lists.
    s->physical = devices[chosen];
    *index = candidates[chosen].index;
    return GPU_OK;
}

// Asks for the name and driver and has deviceTexts shorten them for the title. It reads
// s->properties for the version, so makeDevice must have filled that first.
void describeDevice(GpuContextState* s, const std::vector<std::string>& extensions) {
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    const bool driverKnown = s->properties.apiVersion >= VK_API_VERSION_1_2 ||
                             has(extensions, VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME);
    // The driver structure is core from Vulkan 1.2 and belongs to an extension before that, so it
    // is chained only where the device knows it. Otherwise empty texts are passed and the driver
    // is described by its packed version number.
    if (driverKnown) props.pNext = &driver;
    vkGetPhysicalDeviceProperties2(s->physical, &props);
    const DeviceTexts texts =
        driverKnown
            ? deviceTexts(props.properties.deviceName, driver.driverName, driver.driverInfo,
                          props.properties.driverVersion)
            : deviceTexts(props.properties.deviceName, "", "", props.properties.driverVersion);
    s->deviceName = texts.device;
    s->driverName = texts.driver;
}

// A linear colour target in imported host memory can be drawn into and copied: the
// alignment host pointers need comes with the answer.
bool sharedTargetsSupported(GpuContextState* s) {
    // The image described here must match the one made later in format, tiling and usage, as the
    // answer holds for this combination only. The caller looks for the host memory extension
    // first, because the handle type and the alignment query below belong to it.
    VkPhysicalDeviceExternalImageFormatInfo external{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO};
    external.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkPhysicalDeviceImageFormatInfo2 info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
    info.pNext = &external;
    info.format = VK_FORMAT_B8G8R8A8_UNORM;
    info.type = VK_IMAGE_TYPE_2D;
    info.tiling = VK_IMAGE_TILING_LINEAR;
    info.usage = kSharedTargetUsage;
    VkExternalImageFormatProperties externalProps{
        VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
    VkImageFormatProperties2 props{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
    props.pNext = &externalProps;
    // An error is the normal way for a driver to say that it does not support this combination, so
    // it means no and is not reported.
    if (vkGetPhysicalDeviceImageFormatProperties2(s->physical, &info, &props) != VK_SUCCESS)
        return false;
    // The format can be supported for external memory in general and still not allow importing,
    // which is what wrapping existing host memory needs.
    if (!(externalProps.externalMemoryProperties.externalMemoryFeatures &
          VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT))
        return false;
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 device{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    device.pNext = &host;
    vkGetPhysicalDeviceProperties2(s->physical, &device);
    // At least 1, so that an answer of 0 never becomes an alignment to round or divide by.
    s->hostImportAlignment = std::max<VkDeviceSize>(host.minImportedHostPointerAlignment, 1);
    return true;
}

// The setting wins, then the kind of device. `why` is left untouched for the plain default of 16,
// and pickDepthFormat then adds no reason in brackets. s->processorDevice must be set before this
// is called.
uint32_t depthBitsWanted(const GpuContextState* s, std::string* why) {
    if (const std::optional<uint32_t> bits = platform::settings().depthBits) {
        *why = "VORTHANE_DEPTH";
        return *bits;
    }
    // 16 bits keep the one cube's faces apart exactly (the window's pixels are those of
    // 32 bits) at half the memory and bandwidth, which is what a GPU gains. Lavapipe
    // clears a 16-bit image two bytes a store on its queue's thread and tests it more
    // slowly: with 32 bits it drew 1.25 times the frames at 400x400 for 0.9 of the CPU
    // per frame, and 1.2 times at 2048x2048 for the same CPU.
    if (!s->processorDevice) return 16;
    *why = "a processor device";
    return 32;
}

// Picks the first format the device can use as a depth attachment and notes the choice as text in
// s->depthChoice. If 32 bits are wanted, D32 is not usable and X8_D24 is, the result is X8_D24 and
// "24 bits (a processor device)". VK_FORMAT_UNDEFINED comes back when nothing in either list is
// usable, and makeDevice refuses the device for it.
VkFormat pickDepthFormat(GpuContextState* s) {
    std::string why;
    const uint32_t bits = depthBitsWanted(s, &why);
    // The bits wanted first, then the smallest there is.
    const VkFormat wide[] = {VK_FORMAT_D32_SFLOAT, VK_FORMAT_X8_D24_UNORM_PACK32};
    const VkFormat rest[] = {VK_FORMAT_D16_UNORM, VK_FORMAT_X8_D24_UNORM_PACK32,
                             VK_FORMAT_D32_SFLOAT, VK_FORMAT_D24_UNORM_S8_UINT,
                             VK_FORMAT_D32_SFLOAT_S8_UINT};
    // Only optimal tiling is asked about, so the answer says nothing of a linear depth image.
    auto usable = [s](VkFormat format) {
        VkFormatProperties props;
        vkGetPhysicalDeviceFormatProperties(s->physical, format, &props);
        return (props.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0;
    };
    VkFormat chosen = VK_FORMAT_UNDEFINED;
    // Any other number of bits goes straight to the list below, which starts with 16.
    if (bits == 32) {
        for (VkFormat format : wide) {
            if (usable(format)) {
                chosen = format;
                break;
            }
        }
    }
    // When a wide format was found the loop ends at once; otherwise this list is also the fallback
    // for a wish of 32 bits.
    for (VkFormat format : rest) {
        if (chosen != VK_FORMAT_UNDEFINED) break;
        if (usable(format)) chosen = format;
    }
    const uint32_t got = chosen == VK_FORMAT_D16_UNORM    ? 16
                         : chosen == VK_FORMAT_D32_SFLOAT ? 32
                                                          : 24;
    s->depthChoice = std::to_string(got) + " bits" + (why.empty() ? "" : " (" + why + ")");
    return chosen;
}

// A GPU clears by the pass's load operation: a clear command after loading reads the
// whole target in first on a tiled GPU. Lavapipe clears by command for less CPU a frame
// (bench/choices.md).
void pickClearWay(GpuContextState* s) {
    // A setting decides for either kind of device, and the text names it so that a forced choice
    // can be told from the default.
    if (const std::optional<ClearWay> way = platform::settings().clear) {
        s->clearsByLoad = *way == ClearWay::Load;
        s->clearChoice = std::string(s->clearsByLoad ? "by the pass's load" : "by a command") +
                         " (VORTHANE_CLEAR)";
        return;
    }
    s->clearsByLoad = !s->processorDevice;
    s->clearChoice = s->clearsByLoad ? "by the pass's load (a GPU)" : "by a command (a processor device)";
}

// Makes the pass that loads what the targets hold and, when clearing by load, a second one that
// clears them. It needs s->depthFormat and the logical device. If the second pass cannot be made,
// the first stays in `s` for freeDevice to destroy.
uint32_t makeRenderPass(GpuContextState* s) {
    // Must come first: s->clearsByLoad decides at the end whether the second pass is made.
    pickClearWay(s);
    // The pass starts and ends with each image in its resting layout.
    const VkImageLayout colourRest = scopeOf(Target::kColourRest).layout;
    const VkImageLayout depthRest = scopeOf(Target::kDepthRest).layout;
    // Both attachments keep what they hold across the pass (the clears are commands of
    // their own); only the depth image has a stencil part worth keeping.
    auto kept = [](VkFormat format, VkImageLayout rest, bool stencil) {
        // These two are for the stencil part only. The depth attachment asks for them even when
        // its format has no stencil, where Vulkan ignores them.
        const VkAttachmentLoadOp load =
            stencil ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        const VkAttachmentStoreOp store =
            stencil ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        return VkAttachmentDescription{0,
                                       format,
                                       VK_SAMPLE_COUNT_1_BIT,
                                       VK_ATTACHMENT_LOAD_OP_LOAD,
                                       VK_ATTACHMENT_STORE_OP_STORE,
                                       load,
                                       store,
                                       rest,
                                       rest};
    };
    VkAttachmentDescription attachments[2] = {
        kept(VK_FORMAT_B8G8R8A8_UNORM, colourRest, false),
        kept(s->depthFormat, depthRest, true),
    };

    // The numbers 0 and 1 are places in `attachments`, so the order there and here must agree. The
    // layouts are those used during the subpass; where a resting layout differs, the pass itself
    // makes the change at its start and end.
    VkAttachmentReference colourRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depthRef{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colourRef;
    subpass.pDepthStencilAttachment = &depthRef;

    // In: the clears and copies of earlier commands, and earlier passes, before this
    // pass touches the attachments. Out: the pass's writes before the copy into the
    // readback buffer.
    VkSubpassDependency dependencies[2]{};
    dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[0].dstSubpass = 0;
    // Late fragment tests stand for the depth writes of an earlier pass, which finish in that
    // stage; colour writes finish in the colour output stage, and clears and copies in the
    // transfer stage.
    dependencies[0].srcStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT |
                                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    dependencies[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                   VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    dependencies[0].srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT |
                                    VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // Reads are named beside writes because the load operation, blending and the depth test all
    // read what the attachments held before. Without them a pass could start from contents not yet
    // visible to it.
    dependencies[0].dstAccessMask =
        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependencies[1].srcSubpass = 0;
    dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[1].srcStageMask =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    // More than the readback copy waits here: a following pass's early depth tests do too, and the
    // transfer write below covers a clear command that comes after this pass.
    dependencies[1].dstStageMask =
        VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT;
    dependencies[1].srcAccessMask =
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependencies[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT;

    VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    info.attachmentCount = 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 2;
    info.pDependencies = dependencies;
    // Stops before the clearing pass when the first one failed; s->renderPass is not to be used
    // then.
    if (const uint32_t code = fromVk(vkCreateRenderPass(s->device, &info, nullptr, &s->renderPass)))
        return code;
    if (!s->clearsByLoad) return GPU_OK;
    // Compatible with the first (only the load operations differ), so the same
    // framebuffers and pipelines serve both.
    attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[1].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    // `info` still points to `attachments`, so the load operations changed above are what this
    // second call sees.
    return fromVk(vkCreateRenderPass(s->device, &info, nullptr, &s->clearingPass));
}

// One set for every pipeline: the data block at binding 0, a texture unit at each
// binding from 1 on.
uint32_t makeLayouts(GpuContextState* s) {
    // The place in the array equals the binding number: unit 0 is at binding 1, unit 1 at binding
    // 2, and the last at kTextureUnits. Shaders must number their bindings the same way.
    VkDescriptorSetLayoutBinding bindings[1 + kTextureUnits]{};
    bindings[0].binding = 0;
    bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    bindings[0].descriptorCount = 1;
    bindings[0].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    for (uint32_t u = 0; u < kTextureUnits; ++u) {
        bindings[1 + u].binding = 1 + u;
        bindings[1 + u].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        bindings[1 + u].descriptorCount = 1;
        // Textures are visible to the fragment stage only, so a vertex shader cannot sample
        // through this layout, while the data block above serves both stages.
        bindings[1 + u].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Sets of a layout with this flag are pushed into the command buffer and may not be allocated
    // from a pool. The flag must therefore be final by now; makeDevice clears it earlier if the
    // push function cannot be found.
    if (s->pushDescriptors) setInfo.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    setInfo.bindingCount = 1 + kTextureUnits;
    setInfo.pBindings = bindings;
    uint32_t code =
        fromVk(vkCreateDescriptorSetLayout(s->device, &setInfo, nullptr, &s->setLayout));
    if (code) return code;
    // No push constant ranges are given, so shaders get their data through the one set alone.
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &s->setLayout;
    return fromVk(vkCreatePipelineLayout(s->device, &layoutInfo, nullptr, &s->pipelineLayout));
}

}  // namespace

// The switch names each value and has no default; the last return answers for a number outside the
// enum.
const char* unfitText(Unfit why) {
    switch (why) {
        case Unfit::None: return "it can be used";
        case Unfit::OnlyVulkan10: return "only Vulkan 1.0";
        case Unfit::NoGraphicsQueue: return "no graphics queue";
    }
    return "it cannot be used";
}

const char* kindText(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return "discrete GPU";
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return "integrated GPU";
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return "virtual GPU";
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return "CPU";
        default: return "other";
    }
}

// The separator goes before each entry but the first, so one device gives no "; " and an empty
// list gives an empty text.
std::string deviceList(const std::vector<DeviceCandidate>& candidates) {
    std::string text;
    for (const DeviceCandidate& c : candidates) {
        if (!text.empty()) text += "; ";
        text += "device " + std::to_string(c.index) + ": " + c.name + ", " + kindText(c.type);
    }
    return text;
}

// Devices that can serve are left out. The number comes from the candidate, not from its place in
// this list: pickDevice passes a list of one, and device 2 is still called "device 2".
std::string skippedList(const std::vector<DeviceCandidate>& candidates) {
    std::string text;
    for (const DeviceCandidate& c : candidates) {
        if (c.unfit == Unfit::None) continue;
        if (!text.empty()) text += "; ";
        text += "device " + std::to_string(c.index) + " (" + c.name + "): " + unfitText(c.unfit);
    }
    return text;
}

// Takes effect for devices made afterwards; a context whose device exists keeps the answer stored
// in its state.
void useDepthClipControl(bool use) { depthClipControlWanted = use; }
bool depthClipControlWished() { return depthClipControlWanted; }
// The flag it sets is a plain bool, so calls must stay on one thread. A device made on another
// thread needs `sayLacks` false in makeDevice, with this called later.
void sayWhatTheDeviceLacks(const GpuContextState* s) {
    // Said once for the process: every context on such a device works the same way.
    if (!s->depthClipControl && !toldNoDepthClip) {
        toldNoDepthClip = true;
        report<Report::NOVA_NO_DEPTH_CLIP_CONTROL>();
    }
}

// Returns a place in the list, which the caller uses to index its own lists. For CPU, integrated,
// discrete, discrete the best goes from 0 to 1 to 2 and stays there, because an equal rank does
// not replace it.
int chooseDevice(const std::vector<DeviceCandidate>& candidates) {
    int best = -1;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].unfit != Unfit::None) continue;
        // The test for best < 0 must stand first: until a usable device is found there is no
        // candidate to compare with.
        if (best < 0 || rank(candidates[i].type) < rank(candidates[best].type))
            best = static_cast<int>(i);
    }
    return best;
}

// Works in a fixed order: the choice, what the device offers, the logical device, then the objects
// made on it. A failure after vkCreateDevice leaves the device and the finished objects in `s`, to
// be ended by freeDevice; a failure before it leaves nothing to destroy.
uint32_t makeDevice(GpuContextState* s, uint32_t* index, bool sayLacks) {
    uint32_t code = pickDevice(s, index);
    if (code) return code;
    vkGetPhysicalDeviceProperties(s->physical, &s->properties);
    vkGetPhysicalDeviceMemoryProperties(s->physical, &s->memory);
    const VkPhysicalDeviceLimits& limits = s->properties.limits;
    s->shaderLimits = spirv::DeviceLimits{
        .maxVertexInputAttributes = limits.maxVertexInputAttributes,
        .maxVertexOutputComponents = limits.maxVertexOutputComponents,
        .maxFragmentInputComponents = limits.maxFragmentInputComponents,
        .maxFragmentOutputAttachments = limits.maxFragmentOutputAttachments,
        .maxClipDistances = limits.maxClipDistances,
        .maxCullDistances = limits.maxCullDistances,
        .maxCombinedClipAndCullDistances = limits.maxCombinedClipAndCullDistances,
        .maxUniformBufferRange = limits.maxUniformBufferRange,
    };
    const std::vector<std::string> extensions = deviceExtensions(s->physical);
    describeDevice(s, extensions);
    // -1 cannot come up here, since pickDevice accepts no device that lacks a graphics family.
    s->queueFamily = static_cast<uint32_t>(graphicsFamily(s->physical));

    // A name is added only after it was found in the device's list, because vkCreateDevice fails
    // if even one extension is not there.
    std::vector<const char*> enabled;
    s->depthClipControl = depthClipControlWanted && depthClipControl(s->physical, extensions);
    if (s->depthClipControl) enabled.push_back(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
    s->pushDescriptors =
        pushDescriptorsPreferred() && has(extensions, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    if (s->pushDescriptors) enabled.push_back(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    // Needed only by windows that show their frames through a swapchain.
    s->swapchainExtension = has(extensions, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    if (s->swapchainExtension) enabled.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    // Set before the shared targets, the depth bits and the way of clearing are decided, as all
    // three depend on it.
    s->processorDevice = s->properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    // The order of the tests matters: sharedTargetsSupported comes last because its queries need
    // the extension looked up just before it.
    s->sharedTargets = s->processorDevice &&
                       platform::settings().byProcessor != platform::FrameWay::Readback &&
                       has(extensions, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) &&
                       sharedTargetsSupported(s);
    if (s->sharedTargets) enabled.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueFamilyIndex = s->queueFamily;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkPhysicalDeviceDepthClipControlFeaturesEXT clip{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT};
    clip.depthClipControl = VK_TRUE;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &clip;
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // Enabling the extension alone does not switch the feature on, so the structure asking for it
    // is chained as well. It is left out when not wanted or not offered, since asking for an
    // absent feature makes device creation fail.
    if (s->depthClipControl) info.pNext = &features;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queueInfo;
    info.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
    info.ppEnabledExtensionNames = enabled.data();
    const VkResult result = vkCreateDevice(s->physical, &info, nullptr, &s->device);
    if (result != VK_SUCCESS) {
        // freeDevice takes a null device to mean that there is nothing to end, so the handle must
        // not keep whatever the failed call left in it.
        s->device = VK_NULL_HANDLE;
        report<Report::NOVA_NO_LOGICAL_DEVICE>(static_cast<int>(result));
        return fromVk(result);
    }
    vkGetDeviceQueue(s->device, s->queueFamily, 0, &s->queue);
    // Said only once the logical device exists, so a failed creation reports just its own error.
    if (sayLacks) sayWhatTheDeviceLacks(s);
    if (s->sharedTargets) {
        s->hostPointerProperties = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
            vkGetDeviceProcAddr(s->device, "vkGetMemoryHostPointerPropertiesEXT"));
        // Keeps flag and pointer in step: where sharedTargets is true, the function can be called.
        // The same holds for the push function below.
        if (!s->hostPointerProperties) s->sharedTargets = false;
    }
    if (s->pushDescriptors) {
        s->cmdPushDescriptorSet = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
            vkGetDeviceProcAddr(s->device, "vkCmdPushDescriptorSetKHR"));
        // Must happen before makeLayouts, which builds the set layout according to this flag.
        // Contexts then go on without push descriptors instead of failing.
        if (!s->cmdPushDescriptorSet) s->pushDescriptors = false;
    }

    // Needed before makeRenderPass, which puts the format into the depth attachment.
    s->depthFormat = pickDepthFormat(s);
    if (s->depthFormat == VK_FORMAT_UNDEFINED) {
        report<Report::NOVA_NO_DEPTH_FORMAT>();
        return GPU_ERR_UNSUPPORTED;
    }
    // A barrier on an image with both parts must normally name both, so the stencil aspect is
    // added for the two combined formats. For D16 or D32 alone it stays depth only, as naming a
    // part the format lacks is not allowed.
    s->depthAspects = VK_IMAGE_ASPECT_DEPTH_BIT;
    if (s->depthFormat == VK_FORMAT_D24_UNORM_S8_UINT ||
        s->depthFormat == VK_FORMAT_D32_SFLOAT_S8_UINT)
        s->depthAspects |= VK_IMAGE_ASPECT_STENCIL_BIT;

    // No initial data is given, so the cache starts empty with each device.
    VkPipelineCacheCreateInfo cacheInfo{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    code = fromVk(vkCreatePipelineCache(s->device, &cacheInfo, nullptr, &s->pipelineCache));
    if (code) return code;
    if ((code = makeLayouts(s))) return code;
    return makeRenderPass(s);
}

bool chosenDeviceIsGpu() {
    // The answer holds for the instance's life: the devices and VORTHANE_GPU stay as
    // they are. Kept, it costs the window's open no wait on a device being made (the
    // loader lists devices and makes one under the same lock).
    static VkInstance answeredFor = VK_NULL_HANDLE;
    static bool answer = false;
    // Without the second test a null instance would equal the null that answeredFor starts with,
    // and the first call would return false without asking. As written, a null instance is asked
    // about on every call.
    if (answeredFor != instance() || !instance()) {
        answer = chosenDeviceIsGpuNow();
        answeredFor = instance();
    }
    return answer;
}

// Goes through the same survey and chooseDevice as pickDevice but reports nothing, so a change to
// the rules of choice there belongs here too. A failed or empty listing counts as no GPU.
bool chosenDeviceIsGpuNow() {
    uint32_t count = 0;
    if (vkEnumeratePhysicalDevices(instance(), &count, nullptr) != VK_SUCCESS || count == 0)
        return false;
    std::vector<VkPhysicalDevice> devices(count);
    // As in pickDevice, an incomplete list is accepted and trimmed to what was written.
    if (vkEnumeratePhysicalDevices(instance(), &count, devices.data()) < 0) return false;
    devices.resize(count);
    std::vector<DeviceCandidate> candidates;
    for (uint32_t i = 0; i < count; ++i) candidates.push_back(survey(devices[i], i));
    int chosen = chooseDevice(candidates);
    // A device named by VORTHANE_GPU is used whatever its kind; one it cannot name is
    // said when a context is made.
    if (const std::optional<uint32_t> named = settings().gpu)
        chosen = *named < count ? int(*named) : -1;
    // The test for chosen >= 0 guards the lookup: with 2 devices and a setting of 2, chosen is -1
    // and the answer is false.
    return chosen >= 0 && candidates[chosen].type != VK_PHYSICAL_DEVICE_TYPE_CPU;
}

// Also ends a device that makeDevice left half made, as each handle is tested before it is
// destroyed. The handles in `s` are not reset, so this is to be called once for each device made.
void freeDevice(GpuContextState* s) {
    if (!s->device) return;
    if (s->renderPass) vkDestroyRenderPass(s->device, s->renderPass, nullptr);
    if (s->clearingPass) vkDestroyRenderPass(s->device, s->clearingPass, nullptr);
    if (s->pipelineLayout) vkDestroyPipelineLayout(s->device, s->pipelineLayout, nullptr);
    if (s->setLayout) vkDestroyDescriptorSetLayout(s->device, s->setLayout, nullptr);
    if (s->pipelineCache) vkDestroyPipelineCache(s->device, s->pipelineCache, nullptr);
    // Last, because Vulkan requires everything made on a device to be destroyed before the device
    // itself.
    vkDestroyDevice(s->device, nullptr);
}

}  // namespace platform::nova
