// The GPU context: device, frames in flight, the render target behind a bitmap, render
// state, draws and submissions.
//
// Between commands the target's colour image is always in TRANSFER_SRC_OPTIMAL (the
// render pass ends there and the copy into the readback buffer reads from there) and
// its depth image in DEPTH_STENCIL_ATTACHMENT_OPTIMAL; textures are always in
// SHADER_READ_ONLY_OPTIMAL. Every command that changes a layout puts it back.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "hooks.h"
#include "nova/nova_internal.h"
#include "nova/nova_state.h"

using platform::Fault;
using namespace platform::nova;

namespace platform::nova {
namespace {

std::unordered_set<GpuContext*>& contexts() {
    static std::unordered_set<GpuContext*> all;
    return all;
}

std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// ---------------------------------------------------------------------------
// Device choice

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

int rank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
        default: return 4;
    }
}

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

bool depthClipControl(VkPhysicalDevice device, const std::vector<std::string>& extensions) {
    if (!has(extensions, VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME)) return false;
    VkPhysicalDeviceDepthClipControlFeaturesEXT clip{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &clip;
    vkGetPhysicalDeviceFeatures2(device, &features);
    return clip.depthClipControl == VK_TRUE;
}

// Why the device cannot serve a context, or null when it can.
const char* unsuitable(VkPhysicalDevice device) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(device, &props);
    if (props.apiVersion < VK_API_VERSION_1_1) return "it supports only Vulkan 1.0";
    if (graphicsFamily(device) < 0) return "it has no graphics queue";
    // The program's projection puts z in -w..w; without depth clip control half
    // the depth range would be clipped away.
    if (!depthClipControl(device, deviceExtensions(device)))
        return "it lacks VK_EXT_depth_clip_control";
    return nullptr;
}

uint32_t pickDevice(GpuContextState* s, uint32_t* index) {
    uint32_t count = 0;
    if (vkEnumeratePhysicalDevices(instance(), &count, nullptr) != VK_SUCCESS || count == 0) {
        std::fprintf(stderr, "vorthane: nova: no Vulkan device\n");
        return GPU_ERR_NO_DEVICE;
    }
    std::vector<VkPhysicalDevice> devices(count);
    if (vkEnumeratePhysicalDevices(instance(), &count, devices.data()) < 0) {
        std::fprintf(stderr, "vorthane: nova: the Vulkan devices cannot be listed\n");
        return GPU_ERR_NO_DEVICE;
    }
    devices.resize(count);

    if (const char* choice = std::getenv("VORTHANE_GPU"); choice && choice[0]) {
        char* end = nullptr;
        const unsigned long wanted = std::strtoul(choice, &end, 10);
        if (*end != '\0' || choice[0] == '-' || wanted >= count) {
            std::fprintf(stderr, "vorthane: nova: VORTHANE_GPU=%s names no device (there %s %u)\n",
                         choice, count == 1 ? "is" : "are", count);
            return GPU_ERR_NO_DEVICE;
        }
        if (const char* why = unsuitable(devices[wanted])) {
            std::fprintf(stderr, "vorthane: nova: device %lu cannot be used: %s\n", wanted, why);
            return GPU_ERR_UNSUPPORTED;
        }
        s->physical = devices[wanted];
        *index = static_cast<uint32_t>(wanted);
        return GPU_OK;
    }

    int best = -1;
    int bestRank = 99;
    const char* lastReason = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        if (const char* why = unsuitable(devices[i])) {
            lastReason = why;
            continue;
        }
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(devices[i], &props);
        if (rank(props.deviceType) < bestRank) {
            bestRank = rank(props.deviceType);
            best = static_cast<int>(i);
        }
    }
    if (best < 0) {
        std::fprintf(stderr, "vorthane: nova: no Vulkan device can be used: %s\n", lastReason);
        return GPU_ERR_UNSUPPORTED;
    }
    s->physical = devices[best];
    *index = static_cast<uint32_t>(best);
    return GPU_OK;
}

void describeDevice(GpuContextState* s, const std::vector<std::string>& extensions) {
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    const bool driverKnown = s->properties.apiVersion >= VK_API_VERSION_1_2 ||
                             has(extensions, VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME);
    if (driverKnown) props.pNext = &driver;
    vkGetPhysicalDeviceProperties2(s->physical, &props);
    s->deviceName = props.properties.deviceName;
    if (driverKnown) {
        s->driverName = driver.driverName;
        if (driver.driverInfo[0]) {
            s->driverName += ' ';
            s->driverName += driver.driverInfo;
        }
    } else {
        const uint32_t v = props.properties.driverVersion;
        s->driverName = "driver " + std::to_string(VK_API_VERSION_MAJOR(v)) + "." +
                        std::to_string(VK_API_VERSION_MINOR(v)) + "." +
                        std::to_string(VK_API_VERSION_PATCH(v));
    }
}

VkFormat pickDepthFormat(GpuContextState* s) {
    const VkFormat candidates[] = {VK_FORMAT_D32_SFLOAT, VK_FORMAT_X8_D24_UNORM_PACK32,
                                   VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT,
                                   VK_FORMAT_D16_UNORM};
    for (VkFormat format : candidates) {
        VkFormatProperties props;
        vkGetPhysicalDeviceFormatProperties(s->physical, format, &props);
        if (props.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)
            return format;
    }
    return VK_FORMAT_UNDEFINED;
}

uint32_t makeRenderPass(GpuContextState* s) {
    VkAttachmentDescription attachments[2]{};
    attachments[0].format = VK_FORMAT_B8G8R8A8_UNORM;
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[0].initialLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    attachments[0].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    attachments[1].format = s->depthFormat;
    attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[1].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachments[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[1].initialLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;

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
    dependencies[0].srcStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT |
                                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    dependencies[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                   VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    dependencies[0].srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT |
                                    VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependencies[0].dstAccessMask =
        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependencies[1].srcSubpass = 0;
    dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    dependencies[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT |
                                   VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT;
    dependencies[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependencies[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT |
                                    VK_ACCESS_TRANSFER_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT;

    VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    info.attachmentCount = 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 2;
    info.pDependencies = dependencies;
    return fromVk(vkCreateRenderPass(s->device, &info, nullptr, &s->renderPass));
}

uint32_t makeLayouts(GpuContextState* s) {
    VkDescriptorSetLayoutBinding bindings[1 + kTextureUnits]{};
    bindings[0].binding = 0;
    bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    bindings[0].descriptorCount = 1;
    bindings[0].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    for (uint32_t u = 0; u < kTextureUnits; ++u) {
        bindings[1 + u].binding = 1 + u;
        bindings[1 + u].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        bindings[1 + u].descriptorCount = 1;
        bindings[1 + u].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    if (s->pushDescriptors) setInfo.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    setInfo.bindingCount = 1 + kTextureUnits;
    setInfo.pBindings = bindings;
    uint32_t code = fromVk(vkCreateDescriptorSetLayout(s->device, &setInfo, nullptr, &s->setLayout));
    if (code) return code;
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &s->setLayout;
    return fromVk(vkCreatePipelineLayout(s->device, &layoutInfo, nullptr, &s->pipelineLayout));
}

uint32_t makeFrames(GpuContextState* s) {
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = s->queueFamily;
    uint32_t code = fromVk(vkCreateCommandPool(s->device, &poolInfo, nullptr, &s->commandPool));
    if (code) return code;
    VkCommandBuffer buffers[kFrameSlots];
    VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocInfo.commandPool = s->commandPool;
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandBufferCount = kFrameSlots;
    code = fromVk(vkAllocateCommandBuffers(s->device, &allocInfo, buffers));
    if (code) return code;
    for (uint32_t i = 0; i < kFrameSlots; ++i) {
        FrameSlot& slot = s->slots[i];
        slot.commands = buffers[i];
        VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        code = fromVk(vkCreateFence(s->device, &fenceInfo, nullptr, &slot.fence));
        if (code) return code;
        if (!s->pushDescriptors) {
            VkDescriptorPoolSize sizes[2] = {
                {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kSetsPerSlot},
                {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kSetsPerSlot * kTextureUnits}};
            VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
            info.maxSets = kSetsPerSlot;
            info.poolSizeCount = 2;
            info.pPoolSizes = sizes;
            code = fromVk(vkCreateDescriptorPool(s->device, &info, nullptr, &slot.descriptorPool));
            if (code) return code;
        }
    }
    return GPU_OK;
}

uint32_t makeDevice(GpuContextState* s, uint32_t* index) {
    uint32_t code = pickDevice(s, index);
    if (code) return code;
    vkGetPhysicalDeviceProperties(s->physical, &s->properties);
    vkGetPhysicalDeviceMemoryProperties(s->physical, &s->memory);
    const std::vector<std::string> extensions = deviceExtensions(s->physical);
    describeDevice(s, extensions);
    s->queueFamily = static_cast<uint32_t>(graphicsFamily(s->physical));

    std::vector<const char*> enabled = {VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME};
    s->pushDescriptors = pushDescriptorsPreferred() &&
                         has(extensions, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    if (s->pushDescriptors) enabled.push_back(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);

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
    info.pNext = &features;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queueInfo;
    info.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
    info.ppEnabledExtensionNames = enabled.data();
    const VkResult result = vkCreateDevice(s->physical, &info, nullptr, &s->device);
    if (result != VK_SUCCESS) {
        s->device = VK_NULL_HANDLE;
        std::fprintf(stderr, "vorthane: nova: cannot create the Vulkan device (%d)\n",
                     static_cast<int>(result));
        return fromVk(result);
    }
    vkGetDeviceQueue(s->device, s->queueFamily, 0, &s->queue);
    if (s->pushDescriptors) {
        s->cmdPushDescriptorSet = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
            vkGetDeviceProcAddr(s->device, "vkCmdPushDescriptorSetKHR"));
        if (!s->cmdPushDescriptorSet) s->pushDescriptors = false;
    }

    s->depthFormat = pickDepthFormat(s);
    if (s->depthFormat == VK_FORMAT_UNDEFINED) {
        std::fprintf(stderr, "vorthane: nova: the device has no depth format\n");
        return GPU_ERR_UNSUPPORTED;
    }
    s->depthAspects = VK_IMAGE_ASPECT_DEPTH_BIT;
    if (s->depthFormat == VK_FORMAT_D24_UNORM_S8_UINT ||
        s->depthFormat == VK_FORMAT_D32_SFLOAT_S8_UINT)
        s->depthAspects |= VK_IMAGE_ASPECT_STENCIL_BIT;

    VkPipelineCacheCreateInfo cacheInfo{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    code = fromVk(vkCreatePipelineCache(s->device, &cacheInfo, nullptr, &s->pipelineCache));
    if (code) return code;
    if ((code = makeLayouts(s))) return code;
    if ((code = makeRenderPass(s))) return code;
    if ((code = makeFrames(s))) return code;

    const VkClearColorValue white{{1.0f, 1.0f, 1.0f, 1.0f}};
    s->whiteTexture = makeTexture(s, &code, 1, 1, false, white);
    if (!s->whiteTexture) return code;
    s->defaultSampler = makeSampler(s, &code);
    if (!s->defaultSampler) return code;
    return GPU_OK;
}

// ---------------------------------------------------------------------------
// The render target

void freeTarget(GpuContextState* s) {
    Target& t = s->target;
    const uint64_t serial = t.lastUse;
    retire(s, Garbage::Framebuffer, t.framebuffer, serial);
    retire(s, Garbage::ImageView, t.colourView, serial);
    retire(s, Garbage::ImageView, t.depthView, serial);
    retire(s, Garbage::Image, t.colour, serial);
    retire(s, Garbage::Image, t.depth, serial);
    retire(s, Garbage::Memory, t.colourMemory, serial);
    retire(s, Garbage::Memory, t.depthMemory, serial);
    // Unmapping is implicit in freeing the memory.
    retire(s, Garbage::Buffer, t.readback, serial);
    retire(s, Garbage::Memory, t.readbackMemory, serial);
    BitMap* bitmap = t.bitmap;
    t = Target{};
    t.bitmap = bitmap;
}

uint32_t makeTargetImages(GpuContextState* s, uint32_t width, uint32_t height) {
    Target& t = s->target;
    t.width = width;
    t.height = height;
    VkImageCreateInfo image{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = VK_FORMAT_B8G8R8A8_UNORM;
    image.extent = {width, height, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                  VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    uint32_t code = makeImage(s, image, &t.colour, &t.colourMemory);
    if (code) return code;
    image.format = s->depthFormat;
    image.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if ((code = makeImage(s, image, &t.depth, &t.depthMemory))) return code;

    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.image = t.colour;
    view.format = VK_FORMAT_B8G8R8A8_UNORM;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if ((code = fromVk(vkCreateImageView(s->device, &view, nullptr, &t.colourView)))) return code;
    view.image = t.depth;
    view.format = s->depthFormat;
    view.subresourceRange = {s->depthAspects, 0, 1, 0, 1};
    if ((code = fromVk(vkCreateImageView(s->device, &view, nullptr, &t.depthView)))) return code;

    VkImageView views[2] = {t.colourView, t.depthView};
    VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fb.renderPass = s->renderPass;
    fb.attachmentCount = 2;
    fb.pAttachments = views;
    fb.width = width;
    fb.height = height;
    fb.layers = 1;
    if ((code = fromVk(vkCreateFramebuffer(s->device, &fb, nullptr, &t.framebuffer)))) return code;

    // The readback buffer also carries a newly bound bitmap's pixels into the image.
    code = makeBuffer(s, static_cast<uint64_t>(width) * height * 4,
                      VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                      VK_MEMORY_PROPERTY_HOST_CACHED_BIT, &t.readback, &t.readbackMemory,
                      &t.readbackMapped, &t.readbackCoherent);
    if (code) return code;

    // Fresh images hold nothing: the depth image is cleared and both go to their
    // resting layouts; the colour image gets the bitmap's pixels when it is bound.
    VkCommandBuffer cb = commands(s, &code);
    if (!cb) return code;
    endPass(s);
    imageBarrier(cb, t.colour, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0, VK_ACCESS_TRANSFER_READ_BIT,
                 VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    imageBarrier(cb, t.depth, s->depthAspects, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkClearDepthStencilValue far{1.0f, 0};
    const VkImageSubresourceRange depthRange{s->depthAspects, 0, 1, 0, 1};
    vkCmdClearDepthStencilImage(cb, t.depth, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &far, 1,
                                &depthRange);
    imageBarrier(cb, t.depth, s->depthAspects, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                     VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT);
    t.lastUse = s->recordingSerial();
    return GPU_OK;
}

// The bitmap's pixels become the colour image's, so that a bitmap bound as the target
// starts from what it shows.
uint32_t loadBitmap(GpuContextState* s, BitMap* bitmap) {
    Target& t = s->target;
    // The readback buffer is the way in; no submitted copy may still be writing it.
    if (const uint32_t code = waitFor(s, t.lastUse)) return code;
    const size_t bytes = static_cast<size_t>(t.width) * t.height * 4;
    if (bitmap->pixels) {
        std::memcpy(t.readbackMapped, bitmap->pixels, bytes);
    } else {
        std::memset(t.readbackMapped, 0, bytes);
    }
    if (!t.readbackCoherent) {
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = t.readbackMemory;
        range.size = VK_WHOLE_SIZE;
        vkFlushMappedMemoryRanges(s->device, 1, &range);
    }
    uint32_t code = GPU_OK;
    VkCommandBuffer cb = commands(s, &code);
    if (!cb) return code;
    endPass(s);
    imageBarrier(cb, t.colour, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1,
                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {t.width, t.height, 1};
    vkCmdCopyBufferToImage(cb, t.readback, t.colour, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    imageBarrier(cb, t.colour, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    t.lastUse = s->recordingSerial();
    return GPU_OK;
}

const uint8_t* syncBitmap(void* owner, BitMap* bitmap) {
    auto* s = static_cast<GpuContextState*>(owner);
    Target& t = s->target;
    // Until the first submission after binding, the bitmap's own pixels are current.
    if (t.bitmap != bitmap || !t.readbackMapped || t.pendingSerial == 0) return bitmap->pixels;
    if (const uint32_t code = waitFor(s, t.pendingSerial)) {
        std::fprintf(stderr, "vorthane: nova: the rendering of a bitmap did not finish: %s\n",
                     errorText(code));
    }
    if (!t.readbackCoherent) {
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = t.readbackMemory;
        range.size = VK_WHOLE_SIZE;
        vkInvalidateMappedMemoryRanges(s->device, 1, &range);
    }
    return t.readbackMapped;
}

void forgetBitmap(void* owner, BitMap* bitmap) {
    auto* s = static_cast<GpuContextState*>(owner);
    if (s->target.bitmap == bitmap) {
        s->target.bitmap = nullptr;
        s->target.pendingSerial = 0;
    }
    bitmap->gpu = BitMapGpuLink{};
}

// The bound bitmap leaves the target: what was rendered into it becomes its own pixels.
void detachBitmap(GpuContextState* s) {
    Target& t = s->target;
    BitMap* bitmap = t.bitmap;
    if (!bitmap) return;
    if (bitmap->gpu.owner == s) {
        const uint8_t* rendered = syncBitmap(s, bitmap);
        if (bitmap->pixels && rendered != bitmap->pixels) {
            std::memcpy(bitmap->pixels, rendered, static_cast<size_t>(t.width) * t.height * 4);
        }
        bitmap->gpu = BitMapGpuLink{};
    }
    t.bitmap = nullptr;
    t.pendingSerial = 0;
}

bool targetDrawable(const GpuContextState* s) {
    return s->target.bitmap && s->target.framebuffer;
}

// Starts the render pass on the target if it is not running yet.
VkCommandBuffer passCommands(GpuContextState* s, uint32_t* err) {
    VkCommandBuffer cb = commands(s, err);
    if (!cb || s->inPass) return cb;
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = s->renderPass;
    begin.framebuffer = s->target.framebuffer;
    begin.renderArea = {{0, 0}, {s->target.width, s->target.height}};
    vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    s->inPass = true;
    return cb;
}

// ---------------------------------------------------------------------------
// Pipelines

VkFormat floatFormat(uint32_t components) {
    switch (components) {
        case 1: return VK_FORMAT_R32_SFLOAT;
        case 2: return VK_FORMAT_R32G32_SFLOAT;
        case 3: return VK_FORMAT_R32G32B32_SFLOAT;
        default: return VK_FORMAT_R32G32B32A32_SFLOAT;
    }
}

VkCompareOp compareOp(uint32_t function) {
    switch (function) {
        case GPU_COMPARE_NEVER: return VK_COMPARE_OP_NEVER;
        case GPU_COMPARE_LESS_OR_EQUAL: return VK_COMPARE_OP_LESS_OR_EQUAL;
        case GPU_COMPARE_LESS: return VK_COMPARE_OP_LESS;
        default: return VK_COMPARE_OP_ALWAYS;
    }
}

uint32_t buildPipeline(GpuContextState* s, const PipelineKey& key, GpuShaderPipeline* sp,
                       VkPipeline* out) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = sp->vertex->module;
    stages[0].pName = "main";
    stages[1] = stages[0];
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = sp->fragment->module;

    VkVertexInputBindingDescription bindings[kMaxAttributes];
    VkVertexInputAttributeDescription attributes[kMaxAttributes];
    for (uint32_t i = 0; i < key.inputCount; ++i) {
        // One binding per input, so each input can come from its own array.
        bindings[i] = {i, key.inputs[i].stride, VK_VERTEX_INPUT_RATE_VERTEX};
        attributes[i] = {key.inputs[i].location, i, floatFormat(key.inputs[i].components), 0};
    }
    VkPipelineVertexInputStateCreateInfo vertexInput{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertexInput.vertexBindingDescriptionCount = key.inputCount;
    vertexInput.pVertexBindingDescriptions = bindings;
    vertexInput.vertexAttributeDescriptionCount = key.inputCount;
    vertexInput.pVertexAttributeDescriptions = attributes;

    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;

    // Clip space z runs from -w to w, as the program's projection makes it.
    VkPipelineViewportDepthClipControlCreateInfoEXT clip{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT};
    clip.negativeOneToOne = VK_TRUE;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.pNext = &clip;
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;

    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = key.cullBack ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
    raster.frontFace = key.frontFace == GPU_FRONT_CW ? VK_FRONT_FACE_CLOCKWISE
                                                     : VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;

    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    VkPipelineDepthStencilStateCreateInfo depth{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    depth.depthTestEnable = key.depthTest ? VK_TRUE : VK_FALSE;
    depth.depthWriteEnable = key.depthTest && key.depthWrite ? VK_TRUE : VK_FALSE;
    depth.depthCompareOp = compareOp(key.compare);

    VkPipelineColorBlendAttachmentState blendAttachment{};
    blendAttachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                     VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &blendAttachment;

    const VkDynamicState dynamicStates[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamicStates;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = s->pipelineLayout;
    info.renderPass = s->renderPass;
    info.subpass = 0;
    const uint32_t code =
        fromVk(vkCreateGraphicsPipelines(s->device, s->pipelineCache, 1, &info, nullptr, out));
    if (code == GPU_OK) ++s->pipelinesBuilt;
    return code;
}

// The cached pipeline for the key, built on first use.
uint32_t pipelineFor(GpuContextState* s, const PipelineKey& key, GpuShaderPipeline* sp,
                     VkPipeline* out) {
    for (const CachedPipeline& cached : s->pipelines) {
        if (std::memcmp(&cached.key, &key, sizeof key) == 0) {
            *out = cached.pipeline;
            return GPU_OK;
        }
    }
    if (const uint32_t code = buildPipeline(s, key, sp, out)) return code;
    s->pipelines.push_back(CachedPipeline{key, *out});
    return GPU_OK;
}

// What a draw may be asked to do, checked before anything is recorded.
uint32_t checkDraw(GpuContextState* s, uint32_t primitive, uint32_t baseVertex, uint32_t count,
                   GpuVertexBuffer* buffer, uint32_t indexArray, PipelineKey* key) {
    if (primitive != GPU_PRIM_TRIANGLES) return GPU_ERR_UNSUPPORTED;
    if (!buffer || !s->vertexBuffers.count(buffer)) return GPU_ERR_ILLEGAL_INPUT;
    if (indexArray >= buffer->arrays.size()) return GPU_ERR_ILLEGAL_INPUT;
    const VertexArray& indices = buffer->arrays[indexArray];
    if (!indices.described || indices.elementType != GPU_TYPE_UINT32 || indices.components != 1 ||
        indices.stride != 4 || indices.offset % 4 != 0 || count > indices.count)
        return GPU_ERR_ILLEGAL_INPUT;
    if (buffer->core.locked) return GPU_ERR_BUFFER_BUSY;
    if (baseVertex > static_cast<uint32_t>(INT32_MAX)) return GPU_ERR_ILLEGAL_INPUT;

    GpuShaderPipeline* sp = s->rs.pipeline;
    if (!sp) return GPU_ERR_ILLEGAL_INPUT;
    std::memset(key, 0, sizeof *key);
    key->pipelineId = sp->id;
    key->depthTest = s->rs.depthTest && s->depthBound;
    key->depthWrite = s->rs.depthWrite;
    key->cullBack = s->rs.cullBack;
    key->compare = s->rs.compare;
    key->frontFace = s->rs.frontFace;
    key->inputCount = static_cast<uint32_t>(sp->inputs.size());
    for (uint32_t i = 0; i < key->inputCount; ++i) {
        const spirv::Variable& input = sp->inputs[i];
        if (input.location >= kMaxAttributes) return GPU_ERR_ILLEGAL_INPUT;
        const RenderState::Attribute& a = s->rs.attributes[input.location];
        if (!a.buffer || a.array >= a.buffer->arrays.size()) return GPU_ERR_ILLEGAL_INPUT;
        const VertexArray& array = a.buffer->arrays[a.array];
        if (!array.described || array.elementType != GPU_TYPE_FLOAT32 ||
            array.components != input.components)
            return GPU_ERR_ILLEGAL_INPUT;
        if (a.buffer->core.locked) return GPU_ERR_BUFFER_BUSY;
        key->inputs[i] = {input.location, input.components, static_cast<uint32_t>(array.stride)};
    }
    // Every index must name a vertex that every attribute array holds: the GPU
    // would read past the arrays otherwise. The indices are read again only after
    // the buffer changed.
    VertexArray& checked = buffer->arrays[indexArray];
    if (count && (checked.checkedGeneration != buffer->core.generation || checked.checkedCount != count)) {
        uint32_t largest = 0;
        const uint8_t* bytes = buffer->core.mapped + checked.offset;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t index;
            std::memcpy(&index, bytes + i * 4, 4);
            largest = std::max(largest, index);
        }
        checked.maxIndex = largest;
        checked.checkedCount = count;
        checked.checkedGeneration = buffer->core.generation;
    }
    if (count) {
        const uint64_t last = uint64_t(checked.maxIndex) + baseVertex;
        for (uint32_t i = 0; i < key->inputCount; ++i) {
            const RenderState::Attribute& a = s->rs.attributes[key->inputs[i].location];
            if (last >= a.buffer->arrays[a.array].count) return GPU_ERR_ILLEGAL_INPUT;
        }
    }
    if (sp->dataBlockSize > 0) {
        GpuDataBuffer* data = s->rs.dataBuffer;
        if (!data) return GPU_ERR_ILLEGAL_INPUT;
        const SubBuffer& sub = data->subBuffers[s->rs.subBuffer];
        if (!sub.setUp || sub.size < sp->dataBlockSize) return GPU_ERR_ILLEGAL_INPUT;
        if (data->core.locked) return GPU_ERR_BUFFER_BUSY;
    }
    return GPU_OK;
}

void writeDescriptors(GpuContextState* s, VkCommandBuffer cb, uint32_t* err) {
    const uint64_t serial = s->recordingSerial();
    VkDescriptorBufferInfo bufferInfo{};
    VkDescriptorImageInfo imageInfos[kTextureUnits];
    VkWriteDescriptorSet writes[1 + kTextureUnits]{};
    uint32_t count = 0;
    if (s->rs.pipeline->dataBlockSize > 0) {
        GpuDataBuffer* data = s->rs.dataBuffer;
        const SubBuffer& sub = data->subBuffers[s->rs.subBuffer];
        bufferInfo = {data->core.buffer, sub.offset, sub.size};
        data->core.lastUse = serial;
        VkWriteDescriptorSet& w = writes[count++];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstBinding = 0;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w.pBufferInfo = &bufferInfo;
    }
    for (uint32_t u = 0; u < kTextureUnits; ++u) {
        GpuTexture* texture = s->rs.units[u].texture;
        GpuSampler* sampler = s->rs.units[u].sampler;
        // A unit needs both a texture and a sampler to sample anything but white.
        if (!texture || !sampler) {
            texture = s->whiteTexture;
            sampler = s->defaultSampler;
        }
        texture->lastUse = serial;
        sampler->lastUse = serial;
        imageInfos[u] = {sampler->sampler, texture->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet& w = writes[count++];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstBinding = 1 + u;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w.pImageInfo = &imageInfos[u];
    }
    if (s->pushDescriptors) {
        s->cmdPushDescriptorSet(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s->pipelineLayout, 0, count,
                                writes);
        return;
    }
    FrameSlot& slot = s->slots[s->recordingSerial() % kFrameSlots];
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = slot.descriptorPool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &s->setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (const VkResult result = vkAllocateDescriptorSets(s->device, &alloc, &set)) {
        *err = result == VK_ERROR_OUT_OF_POOL_MEMORY || result == VK_ERROR_FRAGMENTED_POOL
                   ? GPU_ERR_NO_MEMORY
                   : fromVk(result);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) writes[i].dstSet = set;
    vkUpdateDescriptorSets(s->device, count, writes, 0, nullptr);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s->pipelineLayout, 0, 1, &set, 0,
                            nullptr);
}

bool viewportEmpty(const GpuContextState* s) {
    return s->rs.viewportSet && (s->rs.viewport.width == 0.0f || s->rs.viewport.height == 0.0f);
}

void printStatistics(GpuContextState* s) {
    const char* setting = std::getenv("VORTHANE_STATS");
    if (!setting || !setting[0] || std::strcmp(setting, "0") == 0) return;
    std::fprintf(stderr,
                 "vorthane: nova: %" PRIu64 " submissions, %" PRIu64 " frames copied out, %" PRIu64
                 " draws, %" PRIu64 " pipelines built\n",
                 s->submitted, s->framesCopied, s->draws, s->pipelinesBuilt);
}

void teardown(GpuContextState* s) {
    detachBitmap(s);
    if (s->device) {
        // The one device-wide wait: nothing may be in flight while everything goes.
        vkDeviceWaitIdle(s->device);
        // Work still being recorded is never submitted: count it as finished too, so
        // everything it used can go now.
        s->recording = false;
        s->inPass = false;
        s->submitted = s->recordingSerial();
        s->completed = s->submitted;
        for (FrameSlot& slot : s->slots) slot.serial = 0;
        for (GpuShaderPipeline* p : std::vector<GpuShaderPipeline*>(s->shaderPipelines.begin(),
                                                                    s->shaderPipelines.end()))
            freeShaderPipeline(s, p);
        for (GpuShader* shader : s->shaders) delete shader;
        s->shaders.clear();
        for (GpuTexture* texture : s->textures) freeTexture(s, texture);
        s->textures.clear();
        for (GpuSampler* sampler : s->samplers) freeSampler(s, sampler);
        s->samplers.clear();
        for (GpuVertexBuffer* buffer : s->vertexBuffers) {
            freeBuffer(s, buffer->core);
            delete buffer;
        }
        s->vertexBuffers.clear();
        for (GpuDataBuffer* buffer : s->dataBuffers) {
            freeBuffer(s, buffer->core);
            delete buffer;
        }
        s->dataBuffers.clear();
        if (s->whiteTexture) freeTexture(s, s->whiteTexture);
        if (s->defaultSampler) freeSampler(s, s->defaultSampler);
        for (const CachedPipeline& cached : s->pipelines)
            retire(s, Garbage::Pipeline, cached.pipeline, 0);
        s->pipelines.clear();
        freeTarget(s);
        collect(s);
        for (FrameSlot& slot : s->slots) {
            if (slot.fence) vkDestroyFence(s->device, slot.fence, nullptr);
            if (slot.descriptorPool) vkDestroyDescriptorPool(s->device, slot.descriptorPool, nullptr);
        }
        if (s->commandPool) vkDestroyCommandPool(s->device, s->commandPool, nullptr);
        if (s->renderPass) vkDestroyRenderPass(s->device, s->renderPass, nullptr);
        if (s->pipelineLayout) vkDestroyPipelineLayout(s->device, s->pipelineLayout, nullptr);
        if (s->setLayout) vkDestroyDescriptorSetLayout(s->device, s->setLayout, nullptr);
        if (s->pipelineCache) vkDestroyPipelineCache(s->device, s->pipelineCache, nullptr);
        vkDestroyDevice(s->device, nullptr);
    }
    delete s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

uint32_t fromVk(VkResult result) {
    switch (result) {
        case VK_SUCCESS: return GPU_OK;
        case VK_ERROR_OUT_OF_HOST_MEMORY:
        case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        case VK_ERROR_OUT_OF_POOL_MEMORY:
        case VK_ERROR_FRAGMENTED_POOL:
        case VK_ERROR_TOO_MANY_OBJECTS: return GPU_ERR_NO_MEMORY;
        case VK_ERROR_DEVICE_LOST:
        case VK_TIMEOUT: return GPU_ERR_DEVICE_LOST;
        case VK_ERROR_INITIALIZATION_FAILED:
        case VK_ERROR_INCOMPATIBLE_DRIVER: return GPU_ERR_NO_DEVICE;
        case VK_ERROR_FEATURE_NOT_PRESENT:
        case VK_ERROR_EXTENSION_NOT_PRESENT:
        case VK_ERROR_FORMAT_NOT_SUPPORTED: return GPU_ERR_UNSUPPORTED;
        default: return GPU_ERR_DRIVER;
    }
}

uint32_t findMemoryType(GpuContextState* s, uint32_t typeBits, VkMemoryPropertyFlags wanted,
                        VkMemoryPropertyFlags preferred) {
    uint32_t fallback = UINT32_MAX;
    for (uint32_t i = 0; i < s->memory.memoryTypeCount; ++i) {
        if (!(typeBits & (1u << i))) continue;
        const VkMemoryPropertyFlags flags = s->memory.memoryTypes[i].propertyFlags;
        if ((flags & wanted) != wanted) continue;
        if ((flags & preferred) == preferred) return i;
        if (fallback == UINT32_MAX) fallback = i;
    }
    return fallback;
}

void collect(GpuContextState* s) {
    uint64_t oldestBusy = 0;
    for (FrameSlot& slot : s->slots) {
        if (!slot.serial) continue;
        if (vkGetFenceStatus(s->device, slot.fence) == VK_SUCCESS) {
            vkResetFences(s->device, 1, &slot.fence);
            slot.serial = 0;
        } else if (!oldestBusy || slot.serial < oldestBusy) {
            oldestBusy = slot.serial;
        }
    }
    s->completed = oldestBusy ? oldestBusy - 1 : s->submitted;
    auto done = [s](const Garbage& g) {
        if (g.serial > s->completed) return false;
        switch (g.kind) {
            case Garbage::Image: vkDestroyImage(s->device, reinterpret_cast<VkImage>(g.handle), nullptr); break;
            case Garbage::ImageView: vkDestroyImageView(s->device, reinterpret_cast<VkImageView>(g.handle), nullptr); break;
            case Garbage::Sampler: vkDestroySampler(s->device, reinterpret_cast<VkSampler>(g.handle), nullptr); break;
            case Garbage::Buffer: vkDestroyBuffer(s->device, reinterpret_cast<VkBuffer>(g.handle), nullptr); break;
            case Garbage::Memory: vkFreeMemory(s->device, reinterpret_cast<VkDeviceMemory>(g.handle), nullptr); break;
            case Garbage::Pipeline: vkDestroyPipeline(s->device, reinterpret_cast<VkPipeline>(g.handle), nullptr); break;
            case Garbage::Framebuffer: vkDestroyFramebuffer(s->device, reinterpret_cast<VkFramebuffer>(g.handle), nullptr); break;
        }
        return true;
    };
    s->garbage.erase(std::remove_if(s->garbage.begin(), s->garbage.end(), done), s->garbage.end());
}

uint32_t waitFor(GpuContextState* s, uint64_t serial) {
    if (serial <= s->completed || serial > s->submitted) return GPU_OK;
    VkFence fences[kFrameSlots];
    uint32_t count = 0;
    for (FrameSlot& slot : s->slots) {
        if (slot.serial && slot.serial <= serial) fences[count++] = slot.fence;
    }
    if (count) {
        const VkResult result = vkWaitForFences(s->device, count, fences, VK_TRUE, kFenceTimeoutNs);
        if (result != VK_SUCCESS) return fromVk(result);
    }
    collect(s);
    return GPU_OK;
}

void retire(GpuContextState* s, Garbage::Kind kind, uint64_t handle, uint64_t serial) {
    s->garbage.push_back(Garbage{kind, handle, serial});
    if (serial <= s->completed) collect(s);
}

VkCommandBuffer commands(GpuContextState* s, uint32_t* err) {
    if (s->lost) {
        setError(err, GPU_ERR_DEVICE_LOST);
        return VK_NULL_HANDLE;
    }
    FrameSlot& slot = s->slots[s->recordingSerial() % kFrameSlots];
    if (s->recording) return slot.commands;
    // The slot is reused only once the submission it carried has finished.
    if (slot.serial) {
        if (const uint32_t code = waitFor(s, slot.serial)) {
            setError(err, code);
            return VK_NULL_HANDLE;
        }
    }
    if (slot.descriptorPool) vkResetDescriptorPool(s->device, slot.descriptorPool, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (const uint32_t code = fromVk(vkBeginCommandBuffer(slot.commands, &begin))) {
        setError(err, code);
        return VK_NULL_HANDLE;
    }
    s->recording = true;
    s->boundPipeline = VK_NULL_HANDLE;
    return slot.commands;
}

void endPass(GpuContextState* s) {
    if (!s->inPass) return;
    vkCmdEndRenderPass(s->slots[s->recordingSerial() % kFrameSlots].commands);
    s->inPass = false;
}

// Memory of the given type (UINT32_MAX: none fits) for what `needs` describes; a
// request larger than the type's heap is refused before the driver sees it.
uint32_t allocateMemory(GpuContextState* s, const VkMemoryRequirements& needs, uint32_t type,
                        VkDeviceMemory* memory) {
    *memory = VK_NULL_HANDLE;
    if (type == UINT32_MAX) return GPU_ERR_NO_MEMORY;
    const uint32_t heap = s->memory.memoryTypes[type].heapIndex;
    if (needs.size > s->memory.memoryHeaps[heap].size) return GPU_ERR_NO_MEMORY;
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = type;
    const uint32_t code = fromVk(vkAllocateMemory(s->device, &alloc, nullptr, memory));
    if (code != GPU_OK) *memory = VK_NULL_HANDLE;
    return code;
}

uint32_t makeBuffer(GpuContextState* s, uint64_t size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags preferred, VkBuffer* buffer, VkDeviceMemory* memory,
                    uint8_t** mapped, bool* coherent) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (const uint32_t code = fromVk(vkCreateBuffer(s->device, &info, nullptr, buffer))) {
        *buffer = VK_NULL_HANDLE;
        return code;
    }
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(s->device, *buffer, &needs);
    const uint32_t type = findMemoryType(s, needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                         preferred | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    uint32_t code = allocateMemory(s, needs, type, memory);
    if (code == GPU_OK) code = fromVk(vkBindBufferMemory(s->device, *buffer, *memory, 0));
    void* address = nullptr;
    if (code == GPU_OK) code = fromVk(vkMapMemory(s->device, *memory, 0, VK_WHOLE_SIZE, 0, &address));
    if (code != GPU_OK) {
        if (*memory) vkFreeMemory(s->device, *memory, nullptr);
        vkDestroyBuffer(s->device, *buffer, nullptr);
        *buffer = VK_NULL_HANDLE;
        *memory = VK_NULL_HANDLE;
        return code;
    }
    *mapped = static_cast<uint8_t*>(address);
    *coherent = (s->memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    return GPU_OK;
}

uint32_t makeImage(GpuContextState* s, const VkImageCreateInfo& info, VkImage* image,
                   VkDeviceMemory* memory) {
    if (const uint32_t code = fromVk(vkCreateImage(s->device, &info, nullptr, image))) {
        *image = VK_NULL_HANDLE;
        return code;
    }
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(s->device, *image, &needs);
    uint32_t type = findMemoryType(s, needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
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

void imageBarrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspects,
                  uint32_t baseLevel, uint32_t levels, VkImageLayout from, VkImageLayout to,
                  VkAccessFlags srcAccess, VkAccessFlags dstAccess, VkPipelineStageFlags srcStage,
                  VkPipelineStageFlags dstStage) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = srcAccess;
    barrier.dstAccessMask = dstAccess;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspects, baseLevel, levels, 0, 1};
    vkCmdPipelineBarrier(cb, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void wholeBufferBarrier(VkCommandBuffer cb, VkBuffer buffer, VkAccessFlags srcAccess,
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

GpuContext* createContext(uint32_t* errCode, const TagItem* tags) {
    const Fault fault = platform::enter("CreateContext", [&] {
        return "screen=" + std::to_string(tags::value(tags, GPUTAG_Screen, 0));
    });
    if (fault == Fault::Fail) {
        setError(errCode, GPU_ERR_FAULT_INJECTED);
        return nullptr;
    }
    if (!instance()) {
        std::fprintf(stderr, "vorthane: nova: the library is not open\n");
        setError(errCode, GPU_ERR_NO_DEVICE);
        return nullptr;
    }
    uint32_t code = GPU_OK;
    tags::forEach(tags, [&](Tag tag, uintptr_t value) {
        if (tag != GPUTAG_Screen || value != 0) code = GPU_ERR_UNSUPPORTED;
    });
    if (code) {
        setError(errCode, code);
        return nullptr;
    }

    auto* s = new GpuContextState;
    uint32_t index = 0;
    code = makeDevice(s, &index);
    if (code) {
        teardown(s);
        setError(errCode, code);
        return nullptr;
    }
    auto* context = new GpuContext{};
    s->owner = context;
    context->deviceName = s->deviceName.c_str();
    context->driverName = s->driverName.c_str();
    context->deviceIndex = index;
    context->state = s;
    contexts().insert(context);
    setError(errCode, fault == Fault::FailKeep ? GPU_ERR_FAULT_INJECTED : GPU_OK);
    return context;
}

void destroyContext(GpuContext* context) {
    if (!contexts().erase(context)) return;
    GpuContextState* s = context->state;
    printStatistics(s);
    teardown(s);
    delete context;
}

void destroyAllContexts() {
    while (!contexts().empty()) destroyContext(*contexts().begin());
}

}  // namespace platform::nova

// ---------------------------------------------------------------------------
// The context's operations: render target, state, draws, submissions

uint32_t GpuContext::BindRenderTarget(GpuRenderState* rs, uint32_t attachment, const TagItem* tags) {
    GpuContextState* s = state;
    const Fault fault = platform::enter("BindRenderTarget", [&] {
        std::string text = "attachment=" + hex(attachment);
        if (attachment == GPU_ATTACH_COLOUR0) {
            auto* bitmap = reinterpret_cast<BitMap*>(tags::value(tags, GPUTAG_ColourBitMap, 0));
            text += bitmap ? " bitmap=" + std::to_string(bitmap->width) + "x" +
                                 std::to_string(bitmap->height)
                           : std::string(" bitmap=null");
        } else {
            text += " depth=" + std::to_string(tags::value(tags, GPUTAG_DepthBuffer, 0));
        }
        return text;
    });
    if (fault != Fault::None) return GPU_ERR_FAULT_INJECTED;
    if (rs) return GPU_ERR_UNSUPPORTED;

    if (attachment == GPU_ATTACH_DEPTH) {
        uint32_t code = GPU_OK;
        tags::forEach(tags, [&](Tag tag, uintptr_t value) {
            // Only the context's own depth buffer can be attached.
            if (tag != GPUTAG_DepthBuffer || value != 0) code = GPU_ERR_UNSUPPORTED;
        });
        if (code) return code;
        // The depth image comes with the colour image, in its size; binding it turns
        // depth testing on for the draws that ask for it.
        s->depthBound = true;
        return GPU_OK;
    }
    if (attachment != GPU_ATTACH_COLOUR0) return GPU_ERR_UNSUPPORTED;

    uint32_t code = GPU_OK;
    tags::forEach(tags, [&](Tag tag, uintptr_t) {
        if (tag != GPUTAG_ColourBitMap) code = GPU_ERR_UNSUPPORTED;
    });
    if (code) return code;
    if (!tags::find(tags, GPUTAG_ColourBitMap)) return GPU_ERR_ILLEGAL_INPUT;
    auto* bitmap = reinterpret_cast<BitMap*>(tags::value(tags, GPUTAG_ColourBitMap, 0));
    Target& t = s->target;
    if (bitmap) {
        const uint32_t limit = std::min({s->properties.limits.maxImageDimension2D,
                                         s->properties.limits.maxFramebufferWidth,
                                         s->properties.limits.maxFramebufferHeight});
        if (bitmap->width > limit || bitmap->height > limit) return GPU_ERR_ILLEGAL_INPUT;
        if (bitmap->bytesPerRow != bitmap->width * 4) return GPU_ERR_ILLEGAL_INPUT;
        if (bitmap->gpu.owner && bitmap->gpu.owner != s) return GPU_ERR_ILLEGAL_INPUT;
        // The same bitmap again: everything is in place already.
        if (bitmap == t.bitmap && bitmap->width == t.width && bitmap->height == t.height)
            return GPU_OK;
    }
    detachBitmap(s);
    if (!bitmap) return GPU_OK;

    const bool drawable = bitmap->width && bitmap->height;
    const bool sameSize = t.framebuffer && bitmap->width == t.width && bitmap->height == t.height;
    if (!sameSize) {
        endPass(s);
        freeTarget(s);
        t.width = bitmap->width;
        t.height = bitmap->height;
        // A bitmap without pixels is never passed to Vulkan: it gets no images.
        if (drawable) {
            if ((code = makeTargetImages(s, bitmap->width, bitmap->height))) {
                freeTarget(s);
                return code;
            }
        }
    }
    if (drawable && (code = loadBitmap(s, bitmap))) return code;
    t.bitmap = bitmap;
    // Linked from now on, so that freeing the bitmap always tells this context.
    bitmap->gpu = BitMapGpuLink{s, syncBitmap, forgetBitmap};
    return GPU_OK;
}

uint32_t GpuContext::Clear(GpuRenderState* rs, const float* colour, const double* depth,
                           const uint32_t* stencil) {
    GpuContextState* s = state;
    const Fault fault = platform::enter("Clear", [&] {
        std::string text = "colour=";
        if (colour) {
            char buffer[96];
            std::snprintf(buffer, sizeof buffer, "%g,%g,%g,%g", colour[0], colour[1], colour[2],
                          colour[3]);
            text += buffer;
        } else {
            text += "null";
        }
        text += " depth=" + (depth ? std::to_string(*depth) : std::string("null"));
        return text;
    });
    if (fault != Fault::None) return GPU_ERR_FAULT_INJECTED;
    if (rs || stencil) return GPU_ERR_UNSUPPORTED;
    if (!s->target.bitmap) return GPU_ERR_ILLEGAL_INPUT;
    if (depth && !(*depth >= 0.0 && *depth <= 1.0)) return GPU_ERR_ILLEGAL_INPUT;
    if (colour) {
        for (int i = 0; i < 4; ++i) {
            if (!std::isfinite(colour[i])) return GPU_ERR_ILLEGAL_INPUT;
        }
    }
    if (!targetDrawable(s) || (!colour && !depth)) return GPU_OK;

    uint32_t code = GPU_OK;
    VkCommandBuffer cb = passCommands(s, &code);
    if (!cb) return code;
    VkClearAttachment clears[2]{};
    uint32_t count = 0;
    if (colour) {
        clears[count].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        clears[count].colorAttachment = 0;
        std::memcpy(clears[count].clearValue.color.float32, colour, 4 * sizeof(float));
        ++count;
    }
    if (depth) {
        clears[count].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        clears[count].clearValue.depthStencil = {static_cast<float>(*depth), 0};
        ++count;
    }
    const VkClearRect rect{{{0, 0}, {s->target.width, s->target.height}}, 0, 1};
    vkCmdClearAttachments(cb, count, clears, 1, &rect);
    s->target.lastUse = s->recordingSerial();
    return GPU_OK;
}

uint64_t GpuContext::Submit(uint32_t* errCode) {
    GpuContextState* s = state;
    const Fault fault = platform::enter("Submit");
    if (fault != Fault::None) {
        setError(errCode, GPU_ERR_FAULT_INJECTED);
        return 0;
    }
    uint32_t code = GPU_OK;
    VkCommandBuffer cb = commands(s, &code);
    if (!cb) {
        setError(errCode, code);
        return 0;
    }
    endPass(s);
    const uint64_t serial = s->recordingSerial();
    Target& t = s->target;
    const bool copyOut = targetDrawable(s);
    if (copyOut) {
        // The previous copy into the readback buffer, if no pass came between, must
        // be done before this one writes it again.
        wholeBufferBarrier(cb, t.readback, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {t.width, t.height, 1};
        vkCmdCopyImageToBuffer(cb, t.colour, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.readback, 1,
                               &region);
        wholeBufferBarrier(cb, t.readback, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT);
        t.lastUse = serial;
    }
    s->recording = false;
    FrameSlot& slot = s->slots[serial % kFrameSlots];
    code = fromVk(vkEndCommandBuffer(cb));
    if (code == GPU_OK) {
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        code = fromVk(vkQueueSubmit(s->queue, 1, &submit, slot.fence));
    }
    if (code != GPU_OK) {
        vkResetCommandBuffer(cb, 0);
        s->lost = true;
        std::fprintf(stderr, "vorthane: nova: a submission failed (%s); the context draws no more\n",
                     errorText(code));
        setError(errCode, code);
        return 0;
    }
    slot.serial = serial;
    s->submitted = serial;
    if (copyOut) {
        t.pendingSerial = serial;
        ++s->framesCopied;
    }
    collect(s);
    setError(errCode, GPU_OK);
    return serial;
}

uint32_t GpuContext::BindShaderPipeline(GpuRenderState* rs, GpuShaderPipeline* pipeline) {
    GpuContextState* s = state;
    if (platform::enter("BindShaderPipeline", [&] { return std::string("pipeline=") + setOrNull(pipeline); }) !=
        Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (rs) return GPU_ERR_UNSUPPORTED;
    if (pipeline && !s->shaderPipelines.count(pipeline)) return GPU_ERR_ILLEGAL_INPUT;
    s->rs.pipeline = pipeline;
    return GPU_OK;
}

uint32_t GpuContext::SetState(GpuRenderState* rs, uint32_t which, uint32_t value) {
    GpuContextState* s = state;
    if (platform::enter("SetState", [&] {
            return "state=" + std::to_string(which) + " value=" + std::to_string(value);
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (rs) return GPU_ERR_UNSUPPORTED;
    if (value > 1) return GPU_ERR_ILLEGAL_INPUT;
    switch (which) {
        case GPU_STATE_DEPTH_TEST: s->rs.depthTest = value; return GPU_OK;
        case GPU_STATE_DEPTH_WRITE: s->rs.depthWrite = value; return GPU_OK;
        case GPU_STATE_CULL_BACK: s->rs.cullBack = value; return GPU_OK;
        default: return GPU_ERR_UNSUPPORTED;
    }
}

uint32_t GpuContext::SetDepthCompare(GpuRenderState* rs, uint32_t function) {
    GpuContextState* s = state;
    if (platform::enter("SetDepthCompare", [&] { return "function=" + std::to_string(function); }) !=
        Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (rs) return GPU_ERR_UNSUPPORTED;
    if (function > GPU_COMPARE_ALWAYS) return GPU_ERR_UNSUPPORTED;
    s->rs.compare = function;
    return GPU_OK;
}

uint32_t GpuContext::SetFrontFace(GpuRenderState* rs, uint32_t face) {
    GpuContextState* s = state;
    if (platform::enter("SetFrontFace", [&] { return "face=" + std::to_string(face); }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (rs) return GPU_ERR_UNSUPPORTED;
    if (face != GPU_FRONT_CCW && face != GPU_FRONT_CW) return GPU_ERR_UNSUPPORTED;
    s->rs.frontFace = face;
    return GPU_OK;
}

uint32_t GpuContext::SetViewport(GpuRenderState* rs, double x, double y, double width,
                                 double height, double depthNear, double depthFar) {
    GpuContextState* s = state;
    if (platform::enter("SetViewport", [&] {
            char text[160];
            std::snprintf(text, sizeof text, "x=%g y=%g width=%g height=%g near=%g far=%g", x, y,
                          width, height, depthNear, depthFar);
            return std::string(text);
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (rs) return GPU_ERR_UNSUPPORTED;
    const VkPhysicalDeviceLimits& limits = s->properties.limits;
    const double values[] = {x, y, width, height, depthNear, depthFar};
    for (double v : values) {
        if (!std::isfinite(v)) return GPU_ERR_ILLEGAL_INPUT;
    }
    // A negative height flips the picture: y is then the bottom edge.
    const double top = std::min(y, y + height);
    const double bottom = std::max(y, y + height);
    if (width < 0.0 || width > limits.maxViewportDimensions[0] ||
        std::fabs(height) > limits.maxViewportDimensions[1] || x < limits.viewportBoundsRange[0] ||
        x + width > limits.viewportBoundsRange[1] || top < limits.viewportBoundsRange[0] ||
        bottom > limits.viewportBoundsRange[1] || depthNear < 0.0 || depthNear > 1.0 ||
        depthFar < 0.0 || depthFar > 1.0)
        return GPU_ERR_ILLEGAL_INPUT;
    s->rs.viewport = {static_cast<float>(x),          static_cast<float>(y),
                      static_cast<float>(width),      static_cast<float>(height),
                      static_cast<float>(depthNear), static_cast<float>(depthFar)};
    s->rs.viewportSet = true;
    return GPU_OK;
}

uint32_t GpuContext::BindVertexAttribute(GpuRenderState* rs, uint32_t attribute,
                                         GpuVertexBuffer* buffer, uint32_t array) {
    GpuContextState* s = state;
    if (platform::enter("BindVertexAttribute", [&] {
            return "attribute=" + std::to_string(attribute) + " buffer=" + setOrNull(buffer) +
                   " array=" + std::to_string(array);
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (rs) return GPU_ERR_UNSUPPORTED;
    if (attribute >= kMaxAttributes) return GPU_ERR_ILLEGAL_INPUT;
    if (buffer && (!s->vertexBuffers.count(buffer) || array >= buffer->arrays.size()))
        return GPU_ERR_ILLEGAL_INPUT;
    s->rs.attributes[attribute] = {buffer, buffer ? array : 0};
    return GPU_OK;
}

uint32_t GpuContext::BindDataBuffer(GpuRenderState* rs, uint32_t index, GpuDataBuffer* buffer,
                                    uint32_t subBuffer) {
    GpuContextState* s = state;
    if (platform::enter("BindDataBuffer", [&] {
            return "index=" + std::to_string(index) + " buffer=" + setOrNull(buffer) +
                   " sub=" + std::to_string(subBuffer);
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (rs) return GPU_ERR_UNSUPPORTED;
    // Every pipeline has one data block, at binding 0.
    if (index != 0) return GPU_ERR_ILLEGAL_INPUT;
    if (buffer && (!s->dataBuffers.count(buffer) || subBuffer >= buffer->subBuffers.size()))
        return GPU_ERR_ILLEGAL_INPUT;
    s->rs.dataBuffer = buffer;
    s->rs.subBuffer = buffer ? subBuffer : 0;
    return GPU_OK;
}

uint32_t GpuContext::BindTexture(GpuRenderState* rs, uint32_t unit, GpuTexture* texture,
                                 GpuSampler* sampler) {
    GpuContextState* s = state;
    if (platform::enter("BindTexture", [&] {
            return "unit=" + std::to_string(unit) + " texture=" + setOrNull(texture) +
                   " sampler=" + setOrNull(sampler);
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (rs) return GPU_ERR_UNSUPPORTED;
    if (unit >= kTextureUnits) return GPU_ERR_ILLEGAL_INPUT;
    if (texture && !s->textures.count(texture)) return GPU_ERR_ILLEGAL_INPUT;
    if (sampler && !s->samplers.count(sampler)) return GPU_ERR_ILLEGAL_INPUT;
    s->rs.units[unit] = {texture, sampler};
    return GPU_OK;
}

uint32_t GpuContext::DrawIndexed(GpuRenderState* rs, uint32_t primitive, uint32_t baseVertex,
                                 uint32_t count, GpuVertexBuffer* buffer, uint32_t indexArray) {
    GpuContextState* s = state;
    if (platform::enter("DrawIndexed", [&] {
            return "primitive=" + std::to_string(primitive) + " base=" + std::to_string(baseVertex) +
                   " count=" + std::to_string(count) + " array=" + std::to_string(indexArray);
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (rs) return GPU_ERR_UNSUPPORTED;
    PipelineKey key;
    uint32_t code = checkDraw(s, primitive, baseVertex, count, buffer, indexArray, &key);
    if (code) return code;
    if (!s->target.bitmap) return GPU_ERR_ILLEGAL_INPUT;
    // Nothing to draw into, or nothing to draw: Vulkan never hears of it.
    if (!targetDrawable(s) || viewportEmpty(s) || count == 0) return GPU_OK;

    VkPipeline pipeline = VK_NULL_HANDLE;
    if ((code = pipelineFor(s, key, s->rs.pipeline, &pipeline))) return code;
    VkCommandBuffer cb = passCommands(s, &code);
    if (!cb) return code;
    writeDescriptors(s, cb, &code);
    if (code) return code;
    if (s->boundPipeline != pipeline) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        s->boundPipeline = pipeline;
    }
    const Target& t = s->target;
    const VkViewport viewport = s->rs.viewportSet
                                    ? s->rs.viewport
                                    : VkViewport{0.0f, 0.0f, static_cast<float>(t.width),
                                                 static_cast<float>(t.height), 0.0f, 1.0f};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    const VkRect2D scissor{{0, 0}, {t.width, t.height}};
    vkCmdSetScissor(cb, 0, 1, &scissor);

    const uint64_t serial = s->recordingSerial();
    for (uint32_t i = 0; i < key.inputCount; ++i) {
        const RenderState::Attribute& a = s->rs.attributes[key.inputs[i].location];
        const VkDeviceSize offset = a.buffer->arrays[a.array].offset;
        vkCmdBindVertexBuffers(cb, i, 1, &a.buffer->core.buffer, &offset);
        a.buffer->core.lastUse = serial;
    }
    vkCmdBindIndexBuffer(cb, buffer->core.buffer, buffer->arrays[indexArray].offset,
                         VK_INDEX_TYPE_UINT32);
    buffer->core.lastUse = serial;
    vkCmdDrawIndexed(cb, count, 1, 0, static_cast<int32_t>(baseVertex), 0);
    s->rs.pipeline->lastUse = serial;
    s->target.lastUse = serial;
    ++s->draws;
    return GPU_OK;
}

void GpuContext::Destroy() {
    // Ending a context cannot fail: the hook only records the call.
    platform::enter("Destroy");
    platform::nova::destroyContext(this);
}
