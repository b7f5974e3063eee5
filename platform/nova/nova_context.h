// What stands behind a GpuContext: the device, the frames, the target, the render
// state, the pipeline cache and every object made through the context. The rooms
// keep their own parts; the invariants of each part are at the top of that room's
// header (frames: nova_frames.h, target: nova_target.h, render state: nova_draw.h,
// pipelines: nova_pipeline.h, objects: nova_shaders.h, nova_textures.h,
// nova_buffers.h). Those of the whole:
//   - every object in the sets below was made by this context and is ended by it,
//     at the latest when the context ends;
//   - `device` is null only while the context is being made or has failed to be.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "nova.h"
#include "nova_buffers.h"
#include "nova_draw.h"
#include "nova_frames.h"
#include "nova_pipeline.h"
#include "nova_present.h"
#include "nova_shaders.h"
#include "nova_target.h"
#include "nova_textures.h"

struct GpuContextState {
    GpuContext* owner = nullptr;
    GpuContext* nextLive = nullptr;  // the list of live contexts (nova_context.cpp)
    std::string deviceName;
    std::string driverName;

    // The device (nova_device.cpp).
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    spirv::DeviceLimits shaderLimits;  // what CompileShader holds modules to
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkPipelineCache pipelineCache = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    // The same pass, beginning by clearing both images: a frame that begins with a
    // clear of the colour and the depth opens it when `clearsByLoad`.
    VkRenderPass clearingPass = VK_NULL_HANDLE;
    bool clearsByLoad = false;
    std::string clearChoice;  // how clears are made and why, for VORTHANE_STATS
    VkFormat depthFormat = VK_FORMAT_UNDEFINED;
    std::string depthChoice;  // what pickDepthFormat took and why, for VORTHANE_STATS
    std::string imageChoice;  // the shared images of the last target made, and why
    VkImageAspectFlags depthAspects = 0;
    bool pushDescriptors = false;
    PFN_vkCmdPushDescriptorSetKHR cmdPushDescriptorSet = nullptr;
    bool swapchainExtension = false;  // VK_KHR_swapchain is enabled
    // The device is the processor and renders into memory it is given
    // (VK_EXT_external_memory_host): colour targets live in shared-memory segments
    // the window system reads, and mip-maps are made on the processor.
    bool processorDevice = false;
    bool sharedTargets = false;
    VkDeviceSize hostImportAlignment = 1;
    PFN_vkGetMemoryHostPointerPropertiesEXT hostPointerProperties = nullptr;

    // The frames (nova_frames.cpp).
    VkCommandPool commandPool = VK_NULL_HANDLE;
    std::array<platform::nova::FrameSlot, platform::nova::kFrameSlots> slots{};
    bool recording = false;
    // The device was lost: nothing is recorded again.
    bool lost = false;
    // The queue refused the last batch; it goes again first (nova_frames.h).
    bool held = false;
    bool batchCopiesOut = false;   // the batch being submitted copies the target out
    bool batchFreshImage = false;  // ... into a shared image it drew afresh
    bool batchInImage = false;     // ... or leaves it in the colour image (copyOutLast)
    // The swapchain image the batch of recordingSerial() draws or copies its frame
    // into, if any (nova_present.h).
    platform::nova::BatchImage batchImage;
    platform::nova::ReadbackBatch readbackBatch;
    // The ring of frames of the bound bitmap's window, joined, and the colour images
    // drawn into its memory (nova_target.h).
    platform::nova::RingSide shared;
    // A batch could not be ended and took the target's layout changes with it; the
    // next commands begin by resetting them (resetTarget).
    bool targetStale = false;
    // Why the last colour bitmap asked for could not be bound (GPU_OK: it was, or none
    // was asked for): every submission fails with it until one is bound.
    uint32_t targetFault = 0;
    // ... and the first layout changes of textures it made; the next commands begin by
    // making them again (layOutAgain).
    bool texturesStale = false;
    // The device has VK_EXT_depth_clip_control (enabled) and pipelines take clip
    // space z from -w to w through it.
    bool depthClipControl = false;
    bool inPass = false;
    VkPipeline boundPipeline = VK_NULL_HANDLE;  // in the commands being recorded
    uint64_t submitted = 0;                     // serial of the last submission
    uint64_t completed = 0;                     // every submission up to this one has finished
    uint64_t timedOut = 0;                      // the last submission a wait gave up on
    // The device stopped answering (a submission outlived two whole waits): it is lost,
    // and nothing that waits on it is called again, its idle wait and its end included.
    bool stalled = false;
    std::vector<platform::nova::Garbage> garbage;

    // The target (nova_target.cpp); the depth image is bound with GPU_ATTACH_DEPTH.
    platform::nova::Target target;
    bool depthBound = false;

    // The swapchains of the windows this context presents into (nova_swapchain.cpp),
    // each owned by its window; how many it made in all.
    std::vector<platform::nova::Presenter*> presenters;
    uint32_t presentersMade = 0;

    // Render state (nova_draw.cpp) and pipelines (nova_pipeline.cpp).
    platform::nova::RenderState rs;
    platform::nova::PipelineCache pipelines;
    uint32_t nextPipelineId = 1;

    // The texture and sampler a unit samples when it has nothing bound.
    GpuTexture* whiteTexture = nullptr;
    GpuSampler* defaultSampler = nullptr;

    std::unordered_set<GpuShader*> shaders;
    std::unordered_set<GpuShaderPipeline*> shaderPipelines;
    std::unordered_set<GpuTexture*> textures;
    std::unordered_set<GpuSampler*> samplers;
    std::unordered_set<GpuVertexBuffer*> vertexBuffers;
    std::unordered_set<GpuDataBuffer*> dataBuffers;
    // Both kinds of buffer, so that an unlock can tell a lock record of ours.
    std::unordered_set<platform::nova::BufferCore*> bufferCores;

    // Statistics for VORTHANE_STATS.
    uint64_t framesCopied = 0;
    uint64_t pipelinesBuilt = 0;
    uint64_t draws = 0;
    uint64_t framesPresented = 0;
    uint64_t framesDrawnInWindow = 0;
    uint64_t swapchainsMade = 0;

    // The serial the commands being recorded will be submitted as.
    uint64_t recordingSerial() const { return submitted + 1; }
};
