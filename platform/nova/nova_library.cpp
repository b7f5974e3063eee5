// The library itself: the Vulkan instance it opens with, the validation layer's
// messenger, the error texts and the interface table exec hands out.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "file.h"
#include "settings.h"

#include "exec_internal.h"
#include "hooks.h"
#include "nova_internal.h"
#include "nova_device.h"
#include "nova_library.h"
#include "report.h"
#include "settings.h"
#include "nova_present.h"
#include "rastport.h"

namespace platform::nova {
namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
// The variable that keeps Mesa's device-selection layer out of an instance.
constexpr const char* kNoDeviceSelect = "NODEVICE_SELECT";

VkInstance theInstance = VK_NULL_HANDLE;
VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
bool validation = false;
bool preferPush = true;
std::atomic<uint32_t> messageCount{0};

VKAPI_ATTR VkBool32 VKAPI_CALL onMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                         VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data,
                                         void*) {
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
    VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    // Warnings and errors; the layer's info and verbose messages only narrate.
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = onMessage;
    return info;
}

const char* vkResultName(VkResult result) {
    switch (result) {
        case VK_ERROR_INCOMPATIBLE_DRIVER: return "no compatible Vulkan driver";
        case VK_ERROR_INITIALIZATION_FAILED: return "the Vulkan loader could not start";
        case VK_ERROR_LAYER_NOT_PRESENT: return "a requested layer is missing";
        case VK_ERROR_EXTENSION_NOT_PRESENT: return "a requested extension is missing";
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of device memory";
        default: return "Vulkan error";
    }
}

GpuContext* ifaceCreateContext(uint32_t* errCode, const TagItem* tags) {
    return enterCreateContext(errCode, tags);
}

const char* ifaceErrorText(uint32_t errCode) {
    // A text is always handed back, since every caller prints it: a fault asked of
    // this call only shows in the trace.
    const char* text = errorText(errCode);
    return guarded("ErrorText", [&] { return "code=" + std::to_string(errCode); },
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

// The manifests of the only driver the instance will load, when the platform chose it.
std::vector<std::string> preloadManifests;

// What the platform chose before the instance, said by VORTHANE_STATS.
std::string threadChoice = "the driver's own";
std::string driverChoice = "every installed driver";

bool hasRenderNode() {
    DIR* dir = opendir("/dev/dri");
    if (!dir) return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "renderD", 7) == 0) found = true;
    }
    closedir(dir);
    return found;
}

// The driver manifests of the processor's driver (lavapipe), in the folders the
// loader searches, first folder first.
std::vector<std::string> processorDriverManifests() {
    std::vector<std::string> folders;
    const auto add = [&](const char* list, const char* fallback) {
        std::string text = list && *list ? list : fallback;
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = std::min(text.find(':', start), text.size());
            if (end > start) folders.push_back(text.substr(start, end - start) + "/vulkan/icd.d");
            start = end + 1;
        }
    };
    add(std::getenv("XDG_CONFIG_DIRS"), "/etc/xdg");
    folders.push_back("/etc/vulkan/icd.d");
    add(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share");
    std::vector<std::string> found;
    for (const std::string& folder : folders) {
        DIR* dir = opendir(folder.c_str());
        if (!dir) continue;
        std::vector<std::string> names;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            const FileContents file = platform::readWholeFile(path.c_str(), 1 << 16);
            if (file.failure != FileFailure::None) continue;
            const std::string_view text(reinterpret_cast<const char*>(file.bytes.get()), file.length);
            if (text.find("libvulkan_lvp") != std::string_view::npos) found.push_back(path);
        }
    }
    return found;
}

// Before the loader reads its environment: with no GPU device nodes only the
// processor's driver can serve, so only it is loaded (unless the user named the
// drivers); and the processor's rasteriser gets a thread count fitted to the frame
// (unless the user set one). The numbers behind the thread rule are in the README.
void chooseBeforeInstance() {
    // What an earlier open set is not the user's: chosen again.
    static std::string ours;
    for (const char* name : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) {
        const char* value = std::getenv(name);
        if (value && !ours.empty() && ours == value) unsetenv(name);
    }
    static bool ourLayerSwitch = false;
    if (ourLayerSwitch) unsetenv(kNoDeviceSelect);
    ourLayerSwitch = false;
    driverChoice = "every installed driver";
    preloadManifests.clear();
    if (std::getenv("VK_DRIVER_FILES") || std::getenv("VK_ICD_FILENAMES")) {
        driverChoice = "the user's VK_DRIVER_FILES / VK_ICD_FILENAMES";
    } else if (!hasRenderNode()) {
        const std::vector<std::string> manifests = processorDriverManifests();
        if (!manifests.empty()) {
            std::string list;
            for (const std::string& m : manifests) list += (list.empty() ? "" : ":") + m;
            ours = list;
            setenv("VK_DRIVER_FILES", list.c_str(), 1);
            setenv("VK_ICD_FILENAMES", list.c_str(), 1);
            driverChoice = "lavapipe only (no render nodes)";
            preloadManifests = manifests;
            // Mesa's device-selection layer (loaded into every instance unless this
            // is set) has one device to choose from here, and asks the Wayland and X
            // servers which one is theirs on every enumeration of the devices.
            if (!std::getenv(kNoDeviceSelect)) {
                setenv(kNoDeviceSelect, "1", 1);
                ourLayerSwitch = true;
            }
        }
    }
    static std::string ourThreads;
    if (const char* value = std::getenv("LP_NUM_THREADS"); value && ourThreads == value)
        unsetenv("LP_NUM_THREADS");
    const Settings& set = platform::settings();
    if (set.threads) {
        ourThreads = std::to_string(*set.threads);
        setenv("LP_NUM_THREADS", ourThreads.c_str(), 1);
        threadChoice = std::to_string(*set.threads) + " (VORTHANE_THREADS)";
    } else if (const char* user = std::getenv("LP_NUM_THREADS")) {
        threadChoice = std::string(user) + " (the user's LP_NUM_THREADS)";
    } else {
        const uint64_t width = set.innerWidth.value_or(kLikelySide);
        const uint64_t height = set.innerHeight.value_or(kLikelySide);
        const uint32_t threads = rasteriserThreads(width * height, std::thread::hardware_concurrency());
        ourThreads = std::to_string(threads);
        setenv("LP_NUM_THREADS", ourThreads.c_str(), 1);
        threadChoice = std::to_string(threads) + " (for " + std::to_string(width) + "x" +
                       std::to_string(height) + ")";
    }
}

// The driver's shared library named by a manifest ("library_path"), as the loader
// would find it: beside the manifest when the path is relative.
std::string libraryOf(const std::string& manifest) {
    const FileContents file = platform::readWholeFile(manifest.c_str(), 1 << 16);
    if (file.failure != FileFailure::None) return {};
    const std::string_view text(reinterpret_cast<const char*>(file.bytes.get()), file.length);
    size_t at = text.find("\"library_path\"");
    if (at == std::string_view::npos || (at = text.find(':', at)) == std::string_view::npos) return {};
    const size_t open = text.find('"', at);
    const size_t close = open == std::string_view::npos ? open : text.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    std::string path(text.substr(open + 1, close - open - 1));
    if (path.find('/') != std::string::npos && path[0] != '/')
        path = manifest.substr(0, manifest.rfind('/') + 1) + path;
    return path;
}

// The driver loaded ahead of the instance, kept loaded until the library closes.
struct Preload {
    std::thread thread;
    std::vector<void*> handles;
    void finish() {
        if (thread.joinable()) thread.join();
    }
    void release() {
        finish();
        for (void* handle : handles) dlclose(handle);
        handles.clear();
    }
    ~Preload() { release(); }
};
Preload preload;

}  // namespace

void prepareLibrary() {
    if (theInstance || preload.thread.joinable() || !preload.handles.empty()) return;
    chooseBeforeInstance();
    if (preloadManifests.empty()) return;
    // The thread takes no signal: those go to the program's own thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        preload.thread = std::thread([manifests = preloadManifests] {
            std::vector<void*> handles;
            for (const std::string& manifest : manifests) {
                const std::string library = libraryOf(manifest);
                if (void* handle = library.empty() ? nullptr : dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL))
                    handles.push_back(handle);
            }
            preload.handles = std::move(handles);
        });
    } catch (const std::system_error&) {
        // No thread: the instance loads the driver itself.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

uint32_t rasteriserThreads(uint64_t pixels, uint32_t cores) {
    // One thread per quarter million pixels, at least 4 (below that, small frames
    // lose more to the hand-offs than they gain), at most the cores there are.
    const uint64_t wanted = std::max<uint64_t>(4, (pixels + (1u << 18) - 1) >> 18);
    return static_cast<uint32_t>(std::min<uint64_t>(wanted, std::max(cores, 1u)));
}

const char* threadsChosen() { return threadChoice.c_str(); }
const char* driversChosen() { return driverChoice.c_str(); }

bool openLibrary() {
    if (theInstance) return true;
    // Prepared at the first open of any library, or now: the same choices either way.
    if (preload.thread.joinable() || !preload.handles.empty()) {
        preload.finish();
    } else {
        chooseBeforeInstance();
    }
    validation = settings().validation;
    bool withLayer = false;
    bool withMessenger = false;
    if (validation) {
        withLayer = layerPresent(kValidationLayer);
        if (!withLayer) {
            report<Report::NOVA_NO_VALIDATION_LAYER>(kValidationLayer);
        }
        withMessenger = instanceExtensionPresent(nullptr, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) ||
                        (withLayer &&
                         instanceExtensionPresent(kValidationLayer, VK_EXT_DEBUG_UTILS_EXTENSION_NAME));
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
    // Surfaces on windows, for those that show their frames through a swapchain.
    const std::vector<const char*> surfaces = surfaceExtensions();
    extensions.insert(extensions.end(), surfaces.begin(), surfaces.end());

    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    // Chained in, the messenger also hears what instance creation and destruction say.
    VkDebugUtilsMessengerCreateInfoEXT chained = messengerInfo();
    if (withMessenger) info.pNext = &chained;

    const VkResult result = vkCreateInstance(&info, nullptr, &theInstance);
    if (result != VK_SUCCESS) {
        theInstance = VK_NULL_HANDLE;
        // The loader answers so when it finds no driver at all: say where one comes from.
        if (result == VK_ERROR_INCOMPATIBLE_DRIVER)
            report<Report::NOVA_NO_DRIVER>("cannot create a Vulkan instance");
        else
            report<Report::NOVA_NO_INSTANCE>(vkResultName(result), static_cast<int>(result));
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
    platform::gpuPrefersSwapchain = &chosenDeviceIsGpu;
    return true;
}

void closeLibrary() {
    if (!theInstance) return;
    platform::gpuPrefersSwapchain = nullptr;
    destroyAllContexts();
    if (messenger) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(theInstance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(theInstance, messenger, nullptr);
        messenger = VK_NULL_HANDLE;
    }
    vkDestroyInstance(theInstance, nullptr);
    theInstance = VK_NULL_HANDLE;
    preload.release();
    if (validation) {
        report<Report::VALIDATION_COUNT>(messageCount.load());
    }
}

GpuIFace* interface() { return &mainTable; }

uint32_t validationMessageCount() { return messageCount.load(); }

void preferPushDescriptors(bool prefer) { preferPush = prefer; }

VkInstance instance() { return theInstance; }
bool validationOn() { return validation; }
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
        default: return "unknown error";
    }
}

}  // namespace platform::nova
