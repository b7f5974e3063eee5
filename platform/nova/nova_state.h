// What stands behind a GPU context and the objects made through it. Shared by the
// sources of platform/nova only.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bitmap.h"
#include "nova.h"
#include "spirv/shader_module.h"

namespace platform::nova {

// The instance made at library open; null while the library is closed.
VkInstance instance();
bool validationOn();
bool pushDescriptorsPreferred();

constexpr uint32_t kFrameSlots = 3;
constexpr uint32_t kTextureUnits = spirv::kMaxTextureUnits;
constexpr uint32_t kMaxAttributes = spirv::kMaxVertexInputs;
constexpr uint32_t kMaxTextureSide = 16384;
constexpr uint32_t kMaxArrays = 64;
constexpr uint32_t kMaxSubBuffers = 1024;
// Descriptor sets each frame slot can hand out when descriptors are not pushed.
constexpr uint32_t kSetsPerSlot = 256;
// How long a fence wait may take before the device counts as lost.
constexpr uint64_t kFenceTimeoutNs = 10ull * 1000 * 1000 * 1000;

// A shader module shared by the shader that compiled it and every pipeline linked
// from it, so either can be destroyed first.
struct ModuleRef {
    VkDevice device = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    ~ModuleRef() {
        if (module) vkDestroyShaderModule(device, module, nullptr);
    }
};

// A Vulkan object whose destruction waits for the submission that last used it.
struct Garbage {
    enum Kind { Image, ImageView, Sampler, Buffer, Memory, Pipeline, Framebuffer } kind;
    uint64_t handle;
    uint64_t serial;
};

}  // namespace platform::nova

struct GpuShader {
    std::shared_ptr<platform::nova::ModuleRef> module;
    spirv::ModuleInfo info;
};

struct GpuShaderPipeline {
    uint32_t id;
    std::shared_ptr<platform::nova::ModuleRef> vertex;
    std::shared_ptr<platform::nova::ModuleRef> fragment;
    std::vector<spirv::Variable> inputs;  // the vertex stage's, by location
    uint64_t dataBlockSize;               // 0: neither stage reads a data block
    uint64_t lastUse;
};

struct GpuTexture {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t levels = 1;
    VkComponentMapping swizzle{};
    uint64_t lastUse = 0;
};

struct GpuSampler {
    VkSampler sampler = VK_NULL_HANDLE;
    VkSamplerAddressMode wrap[3]{};
    VkFilter minFilter{};
    VkFilter magFilter{};
    VkSamplerMipmapMode mipMode{};
    bool mipmapped = false;
    uint64_t lastUse = 0;
};

namespace platform::nova {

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
    // Counts the unlocks and array descriptions, so that what was learnt from the
    // contents (the largest index of an index array) is known to be stale.
    uint64_t generation = 1;
    LockRecord record{};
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

}  // namespace platform::nova

struct GpuVertexBuffer {
    platform::nova::BufferCore core;
    std::vector<platform::nova::VertexArray> arrays;
};

struct GpuDataBuffer {
    platform::nova::BufferCore core;
    std::vector<platform::nova::SubBuffer> subBuffers;
};

namespace platform::nova {

// The colour image a bitmap is rendered into, its depth image and the buffer the
// colour comes back through.
struct Target {
    BitMap* bitmap = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    VkImage colour = VK_NULL_HANDLE;
    VkDeviceMemory colourMemory = VK_NULL_HANDLE;
    VkImageView colourView = VK_NULL_HANDLE;
    VkImage depth = VK_NULL_HANDLE;
    VkDeviceMemory depthMemory = VK_NULL_HANDLE;
    VkImageView depthView = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkBuffer readback = VK_NULL_HANDLE;
    VkDeviceMemory readbackMemory = VK_NULL_HANDLE;
    uint8_t* readbackMapped = nullptr;
    bool readbackCoherent = true;
    uint64_t lastUse = 0;        // last submission that drew into or copied from it
    uint64_t pendingSerial = 0;  // the submission that fills the readback buffer
};

struct FrameSlot {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    uint64_t serial = 0;  // the submission this slot carries, 0 when idle
};

struct RenderState {
    GpuShaderPipeline* pipeline = nullptr;
    bool depthTest = false;
    bool depthWrite = false;
    bool cullBack = false;
    uint32_t compare = GPU_COMPARE_LESS;
    uint32_t frontFace = GPU_FRONT_CCW;
    bool viewportSet = false;
    VkViewport viewport{};
    struct Attribute {
        GpuVertexBuffer* buffer = nullptr;
        uint32_t array = 0;
    };
    std::array<Attribute, kMaxAttributes> attributes{};
    GpuDataBuffer* dataBuffer = nullptr;
    uint32_t subBuffer = 0;
    struct Unit {
        GpuTexture* texture = nullptr;
        GpuSampler* sampler = nullptr;
    };
    std::array<Unit, kTextureUnits> units{};
};

// What a cached graphics pipeline was built for. Compared byte for byte, so it is
// always zero-filled before being set.
struct PipelineKey {
    uint32_t pipelineId;
    uint32_t depthTest, depthWrite, cullBack, compare, frontFace;
    uint32_t inputCount;
    struct Input {
        uint32_t location, components, stride;
    } inputs[kMaxAttributes];
};

struct CachedPipeline {
    PipelineKey key;
    VkPipeline pipeline;
};

}  // namespace platform::nova

struct GpuContextState {
    GpuContext* owner = nullptr;
    std::string deviceName;
    std::string driverName;

    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkPipelineCache pipelineCache = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkFormat depthFormat = VK_FORMAT_UNDEFINED;
    VkImageAspectFlags depthAspects = 0;
    bool pushDescriptors = false;
    PFN_vkCmdPushDescriptorSetKHR cmdPushDescriptorSet = nullptr;

    std::array<platform::nova::FrameSlot, platform::nova::kFrameSlots> slots{};
    bool recording = false;
    // A submission failed: the work recorded with it (layout changes, uploads) is
    // gone, so nothing recorded later could be trusted. Recording stops for good.
    bool lost = false;
    bool inPass = false;
    VkPipeline boundPipeline = VK_NULL_HANDLE;
    uint64_t submitted = 0;  // serial of the last submission
    uint64_t completed = 0;  // every submission up to this one has finished
    std::vector<platform::nova::Garbage> garbage;

    platform::nova::Target target;
    bool depthBound = false;
    platform::nova::RenderState rs;
    std::vector<platform::nova::CachedPipeline> pipelines;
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

    // The serial the commands being recorded will be submitted as.
    uint64_t recordingSerial() const { return submitted + 1; }
};

namespace platform::nova {

// Helpers shared by the sources (nova_context.cpp).
inline void setError(uint32_t* errCode, uint32_t code) {
    if (errCode) *errCode = code;
}
uint32_t fromVk(VkResult result);
// A memory type with all `wanted` properties, preferring one that also has `preferred`;
// UINT32_MAX when there is none.
uint32_t findMemoryType(GpuContextState* s, uint32_t typeBits, VkMemoryPropertyFlags wanted,
                        VkMemoryPropertyFlags preferred);
// The command buffer being recorded, begun on first use. Null when it cannot begin.
VkCommandBuffer commands(GpuContextState* s, uint32_t* err);
void endPass(GpuContextState* s);
// Marks the submissions that have finished and destroys what waited for them.
void collect(GpuContextState* s);
// Waits until submission `serial` has finished. GPU_OK or the reason.
uint32_t waitFor(GpuContextState* s, uint64_t serial);
// Destroys the object once submission `serial` has finished (now, if it has).
void retire(GpuContextState* s, Garbage::Kind kind, uint64_t handle, uint64_t serial);
template <class H>
void retire(GpuContextState* s, Garbage::Kind kind, H handle, uint64_t serial) {
    if (handle) retire(s, kind, reinterpret_cast<uint64_t>(handle), serial);
}
// The buffer in host-visible memory, mapped. GPU_OK or the reason.
uint32_t makeBuffer(GpuContextState* s, uint64_t size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags preferred, VkBuffer* buffer, VkDeviceMemory* memory,
                    uint8_t** mapped, bool* coherent);
uint32_t makeImage(GpuContextState* s, const VkImageCreateInfo& info, VkImage* image,
                   VkDeviceMemory* memory);
void imageBarrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspects,
                  uint32_t baseLevel, uint32_t levels, VkImageLayout from, VkImageLayout to,
                  VkAccessFlags srcAccess, VkAccessFlags dstAccess, VkPipelineStageFlags srcStage,
                  VkPipelineStageFlags dstStage);

// Objects (nova_objects.cpp).
// A texture of every level cleared to `fill`, ready to be sampled.
GpuTexture* makeTexture(GpuContextState* s, uint32_t* err, uint32_t width, uint32_t height,
                        bool mipmapped, const VkClearColorValue& fill);
GpuSampler* makeSampler(GpuContextState* s, uint32_t* err);
uint32_t rebuildSampler(GpuContextState* s, GpuSampler* sampler);
void freeTexture(GpuContextState* s, GpuTexture* texture);
void freeSampler(GpuContextState* s, GpuSampler* sampler);
void freeBuffer(GpuContextState* s, BufferCore& core);
void freeShaderPipeline(GpuContextState* s, GpuShaderPipeline* pipeline);

// Library (nova_library.cpp) and context (nova_context.cpp).
GpuContext* createContext(uint32_t* errCode, const TagItem* tags);
void destroyContext(GpuContext* context);
void destroyAllContexts();
const char* errorText(uint32_t errCode);
// A short description of a pointer argument for the trace: "null" or "set".
inline const char* setOrNull(const void* p) { return p ? "set" : "null"; }

}  // namespace platform::nova
