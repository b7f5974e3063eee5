// The library itself: the Vulkan instance it opens with, the validation layer's
// messenger, the error texts and the interface table exec hands out.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hooks.h"
#include "nova_device.h"
#include "nova_internal.h"
#include "nova_library.h"
#include "nova_manifest.h"
#include "nova_prepare.h"
#include "nova_present.h"
#include "rastport.h"
#include "report.h"
#include "settings.h"

namespace platform::nova {
namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

VkInstance theInstance = VK_NULL_HANDLE;
VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
bool validation = false;
// A switch of the tests, read by the preparing thread while it makes its device.
std::atomic<bool> preferPush{true};
// The library is open: openLibrary answered true and closeLibrary has not run since.
bool opened = false;
std::atomic<uint32_t> messageCount{0};

VKAPI_ATTR VkBool32 VKAPI_CALL onMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                         VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    messageCount.fetch_add(1);
    report<Report::VALIDATION_MESSAGE>(data && data->pMessage ? data->pMessage : "(no text)");
    // The call that caused the message goes on as it would without the layer.
    return VK_FALSE;
}

bool layerPresent(const char* name) {
    uint32_t count = 0;
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkLayerProperties> layers(count);
    if (vkEnumerateInstanceLayerProperties(&count, layers.data()) != VK_SUCCESS) return false;
    for (const auto& layer : layers) {
        if (std::strcmp(layer.layerName, name) == 0) return true;
    }
    return false;
}

bool instanceExtensionPresent(const char* layer, const char* name) {
    uint32_t count = 0;
    if (vkEnumerateInstanceExtensionProperties(layer, &count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> extensions(count);
    if (vkEnumerateInstanceExtensionProperties(layer, &count, extensions.data()) != VK_SUCCESS)
        return false;
    for (const auto& extension : extensions) {
        if (std::strcmp(extension.extensionName, name) == 0) return true;
    }
    return false;
}

VkDebugUtilsMessengerCreateInfoEXT messengerInfo() {
    VkDebugUtilsMessengerCreateInfoEXT info{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    // Warnings and errors; the layer's info and verbose messages only narrate.
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = onMessage;
    return info;
}

GpuContext* ifaceCreateContext(uint32_t* errCode, const TagItem* tags) {
    return enterCreateContext(errCode, tags);
}

const char* ifaceErrorText(uint32_t errCode) {
    // A text is always handed back, since every caller prints it: a fault asked of
    // this call only shows in the trace.
    const char* text = errorText(errCode);
    return guarded(
        "ErrorText", [&] { return "code=" + std::to_string(errCode); },
        Returns<const char*>{text, text}, [&] { return text; });
}

GpuIFace mainTable = [] {
    GpuIFace table{};
    table.library = nullptr;
    table.name = "main";
    table.version = 1;
    table.createContext = ifaceCreateContext;
    table.ErrorText = ifaceErrorText;
    return table;
}();

}  // namespace

bool makeInstance() {
    validation = settings().validation;
    // Before any call of the loader: it reads every driver manifest on its first.
    if (driversNamedByUser() && !userManifestsServe()) return false;
    bool withLayer = false;
    bool withMessenger = false;
    if (validation) {
        withLayer = layerPresent(kValidationLayer);
        if (!withLayer) {
            report<Report::NOVA_NO_VALIDATION_LAYER>(kValidationLayer);
        }
        withMessenger = instanceExtensionPresent(nullptr, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) ||
                        (withLayer && instanceExtensionPresent(kValidationLayer,
                                                               VK_EXT_DEBUG_UTILS_EXTENSION_NAME));
    }

    uint32_t loaderVersion = VK_API_VERSION_1_0;
    // vkEnumerateInstanceVersion exists from loader 1.1 on; a 1.0 loader cannot serve us.
    auto enumerateVersion = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkEnumerateInstanceVersion"));
    if (!enumerateVersion || enumerateVersion(&loaderVersion) != VK_SUCCESS ||
        loaderVersion < VK_API_VERSION_1_1) {
        report<Report::NOVA_LOADER_TOO_OLD>();
        return false;
    }

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Vorthane";
    app.applicationVersion = 1;
    app.pEngineName = "Vorthane platform";
    app.engineVersion = 1;
    app.apiVersion = loaderVersion < VK_API_VERSION_1_3 ? loaderVersion : VK_API_VERSION_1_3;

    std::vector<const char*> layers;
    std::vector<const char*> extensions;
    if (withLayer) layers.push_back(kValidationLayer);
    if (withMessenger) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    // Surfaces on windows, for those that show their frames through a swapchain: every
    // kind the loader offers, so that the instance needs nothing of the video's start.
    for (const char* surface : surfaceExtensions()) extensions.push_back(surface);

    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    // Chained in, the messenger also hears what instance creation and destruction say.
    VkDebugUtilsMessengerCreateInfoEXT chained = messengerInfo();
    if (withMessenger) info.pNext = &chained;
    // The layer would keep what it learnt of our shaders in a file of its own in the
    // temporary folder, left there after the run.
    const VkValidationFeatureDisableEXT noCacheFile =
        VK_VALIDATION_FEATURE_DISABLE_SHADER_VALIDATION_CACHE_EXT;
    VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    features.disabledValidationFeatureCount = 1;
    features.pDisabledValidationFeatures = &noCacheFile;
    if (withLayer && instanceExtensionPresent(kValidationLayer, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME)) {
        extensions.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
        info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        features.pNext = info.pNext;
        info.pNext = &features;
    }

    const VkResult result = vkCreateInstance(&info, nullptr, &theInstance);
    if (result != VK_SUCCESS) {
        theInstance = VK_NULL_HANDLE;
        // The loader answers "no compatible driver" also when a driver's library could
        // not be loaded (out of memory, say), and "out of host memory" also for a
        // manifest it could not parse: the manifests tell which it was.
        NoInstance why = NoInstance::DriverLoads;
        if (result == VK_ERROR_INCOMPATIBLE_DRIVER || result == VK_ERROR_OUT_OF_HOST_MEMORY ||
            result == VK_ERROR_INITIALIZATION_FAILED)
            why = sayWhyNoInstance();
        if (why == NoInstance::Said) return false;
        // No driver at all: the files the user named are not there, or say where one
        // comes from.
        if (result == VK_ERROR_INCOMPATIBLE_DRIVER && why == NoInstance::NoDriver) {
            if (!sayUserManifestMissing("cannot create a Vulkan instance"))
                report<Report::NOVA_NO_DRIVER>("cannot create a Vulkan instance");
        } else {
            report<Report::NOVA_NO_INSTANCE>(vkResultName(result).c_str(),
                                             static_cast<int>(result));
        }
        return false;
    }
    if (withMessenger) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(theInstance, "vkCreateDebugUtilsMessengerEXT"));
        VkDebugUtilsMessengerCreateInfoEXT created = messengerInfo();
        if (!create || create(theInstance, &created, nullptr, &messenger) != VK_SUCCESS) {
            messenger = VK_NULL_HANDLE;
            report<Report::NOVA_NO_MESSENGER>();
        }
    }
    return true;
}

void endInstance() {
    if (!theInstance) return;
    if (messenger) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(theInstance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(theInstance, messenger, nullptr);
        messenger = VK_NULL_HANDLE;
    }
    vkDestroyInstance(theInstance, nullptr);
    theInstance = VK_NULL_HANDLE;
}

void unprepareLibrary() {
    if (opened) return;
    endPreparation();
    endInstance();
    releasePreparation();
}

void endBeforeExit() {
    destroyAllContexts();
    endPreparation();
    endInstance();
    releasePreparation();
}

bool drawsOnGpu() { return opened && chosenDeviceIsGpu(); }

// The validation count is promised at the end of every run that asked for the layer,
// also one whose library never opened (no driver, no instance): said at exit then.
static bool countOwed = false;
static void sayOwedCount() {
    if (countOwed && !opened) report<Report::VALIDATION_COUNT>(messageCount.load());
    countOwed = false;
}

bool openLibrary() {
    if (opened) return true;
    // Made ahead on the preparing thread (begun at the first open of any library), or
    // now, after the same choices: either way what it said is said here.
    const bool made = awaitPreparation() ? theInstance != VK_NULL_HANDLE
                                         : (chooseBeforeInstance(), makeInstance());
    if (!made) {
        if (settings().validation && !countOwed) {
            static bool registered = false;
            if (!registered) registered = std::atexit(sayOwedCount) == 0;
            countOwed = registered;
        }
        return false;
    }
    countOwed = false;
    armExitGuard();
    opened = true;
    return true;
}

void closeLibrary() {
    if (!opened) return;
    opened = false;
    destroyAllContexts();
    endPreparation();
    endInstance();
    releasePreparation();
    if (validation) {
        report<Report::VALIDATION_COUNT>(messageCount.load());
    }
}

GpuIFace* interface() { return &mainTable; }

uint32_t validationMessageCount() { return messageCount.load(); }

void preferPushDescriptors(bool prefer) { preferPush = prefer; }

VkInstance instance() { return theInstance; }
bool pushDescriptorsPreferred() { return preferPush; }

uint32_t fromVk(VkResult result) {
    switch (result) {
        case VK_SUCCESS: return GPU_OK;
        case VK_ERROR_OUT_OF_HOST_MEMORY:
        case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        case VK_ERROR_OUT_OF_POOL_MEMORY:
        case VK_ERROR_FRAGMENTED_POOL:
        case VK_ERROR_TOO_MANY_OBJECTS: return GPU_ERR_NO_MEMORY;
        case VK_ERROR_DEVICE_LOST: return GPU_ERR_DEVICE_LOST;
        case VK_TIMEOUT: return GPU_ERR_TIMEOUT;
        case VK_ERROR_INITIALIZATION_FAILED:
        case VK_ERROR_INCOMPATIBLE_DRIVER: return GPU_ERR_NO_DEVICE;
        case VK_ERROR_FEATURE_NOT_PRESENT:
        case VK_ERROR_EXTENSION_NOT_PRESENT:
        case VK_ERROR_FORMAT_NOT_SUPPORTED: return GPU_ERR_UNSUPPORTED;
        default: return GPU_ERR_DRIVER;
    }
}

const char* errorText(uint32_t errCode) {
    switch (errCode) {
        case GPU_OK: return "success";
        case GPU_ERR_ILLEGAL_INPUT: return "illegal input: an argument is out of range or null";
        case GPU_ERR_NO_MEMORY: return "out of memory";
        case GPU_ERR_UNSUPPORTED: return "unsupported code, tag or value";
        case GPU_ERR_NO_DEVICE: return "no usable GPU";
        case GPU_ERR_FILE_NOT_FOUND: return "shader file not found";
        case GPU_ERR_FILE_READ: return "shader file cannot be read";
        case GPU_ERR_BAD_SHADER: return "not a valid SPIR-V module";
        case GPU_ERR_SHADER_INTERFACE: return "shader declares what this interface cannot serve";
        case GPU_ERR_PIPELINE: return "shaders cannot be linked into a pipeline";
        case GPU_ERR_DEVICE_LOST: return "the GPU stopped answering";
        case GPU_ERR_BUFFER_BUSY: return "buffer already locked";
        case GPU_ERR_FAULT_INJECTED: return "fault injected";
        case GPU_ERR_DRIVER: return "the driver refused a call";
        case GPU_ERR_TIMEOUT: return "the GPU did not finish in time";
        case GPU_ERR_NOT_SHOWN: return "the window shows none of the frames";
        default: return "unknown error";
    }
}

}  // namespace platform::nova
