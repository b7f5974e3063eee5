// What the library does before its open: the choices made before the Vulkan loader
// reads its environment, and, where only the processor's driver will be loaded, the
// preparing thread. Begun at the first open of any library (exec's prepare step), it
// loads the driver, makes the instance and then the device of the first context,
// while the video starts and the window opens on the program's thread. It says
// nothing: what making the instance said is said when the library opens, what making
// the device said when the first context is made, each as if made there (report.h's
// held reports). The dynamic loader serves one load at a time, so the program's
// thread loads what it needs before the thread begins (intuition's prepare step).
#include "nova_prepare.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "file.h"
#include "nova_context.h"
#include "nova_device.h"
#include "nova_internal.h"
#include "nova_library.h"
#include "nova_manifest.h"
#include "settings.h"

namespace platform::nova {
namespace {

// The variable that keeps Mesa's device-selection layer out of an instance.
constexpr const char* kNoDeviceSelect = "NODEVICE_SELECT";

// The manifests of the only driver the instance will load, when the platform chose it.
std::vector<std::string> preloadManifests;

// What the platform chose before the instance, said by VORTHANE_STATS.
std::string threadChoice = "the driver's own";
std::string driverChoice = "every installed driver";
bool userDrivers = false;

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
    const std::vector<std::string> folders = driverManifestFolders();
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


// The preparing thread and what it made. `phase` only grows, under `lock`: the
// program's thread reads what a phase made once it has seen the phase reached.
enum class Phase { Loading, InstanceMade, DeviceMade };
struct Preparation {
    std::thread thread;
    std::mutex lock;
    std::condition_variable reached;
    Phase phase = Phase::Loading;
    // Set by the program's thread: stop after the phase under way.
    std::atomic<bool> stop{false};
    // The driver's shared libraries, kept loaded until the library closes.
    std::vector<void*> handles;
    // The instance phase: whether it ran to its end, and what it said.
    bool instanceBegun = false;  // the library's open has not taken it yet
    bool instanceWhole = false;  // false: it ran out of memory half way
    HeldReports instanceSaid;
    // The device phase, and the switches it is made under (read when it was begun).
    bool deviceBegun = false;
    bool deviceWhole = false;
    PreparedDevice device;
    bool depthClipWanted = true;
    bool pushWanted = true;

    void reach(Phase next) {
        std::lock_guard<std::mutex> guard(lock);
        phase = next;
        reached.notify_all();
    }
    void await(Phase wanted) {
        std::unique_lock<std::mutex> guard(lock);
        reached.wait(guard, [&] { return phase >= wanted; });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
    ~Preparation() {
        stop = true;
        join();
    }
};
Preparation preparation;

// The end of the process waits for the thread and ends the GPU library's work before
// anything else: the destructors of the first thread's thread-local objects run first
// in exit(), before the exit handlers and the static objects. The driver and the
// layers are loaded with the instance, after the program registered the exit handler
// that closes its libraries, so their exit-time destructors run before that handler:
// the validation layer's (1.4 and later) are gone by then, and ending the instance
// from there faults inside the layer. What the program printed goes out first, so
// that nothing at exit can lose it.
struct ExitGuard {
    ~ExitGuard() {
        std::fflush(stdout);
        preparation.stop = true;
        preparation.join();
        endBeforeExit();
    }
};

}  // namespace

void armExitGuard() {
    // A guard of another thread would end the instance when that thread ends.
    if (gettid() != getpid()) return;
    static thread_local ExitGuard guard;
    (void)guard;
}

namespace {

// Ends a device the preparing thread made that no context took.
void endDevice(PreparedDevice& device) {
    if (!device.state) return;
    // What it said is never said: nor is it said to have been.
    for (const HeldReports::Line& line : device.said.lines) {
        if (std::strcmp(line.id, "NOVA_NO_DEPTH_CLIP_CONTROL") == 0) forgetNoDepthClipSaid();
    }
    freeDevice(device.state);
    delete device.state;
    device = PreparedDevice{};
}

// The driver and LLVM look their symbols up in their own libraries first. Their twenty
// thousand symbol relocations otherwise walk the whole process's scope, SDL's fifty-odd
// libraries first: 3 to 4 ms of a 20 ms load. Not where something interposes: a
// sanitizer's runtime (which refuses deep binding) or a preloaded library, whose
// functions the driver would then pass by.
int driverOpenFlags() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool interposed = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    constexpr bool interposed = true;
#else
    constexpr bool interposed = false;
#endif
#else
    constexpr bool interposed = false;
#endif
    const char* preload = std::getenv("LD_PRELOAD");
    const bool deep = !interposed && (!preload || !*preload);
    return RTLD_NOW | RTLD_LOCAL | (deep ? RTLD_DEEPBIND : 0);
}

void prepare(const std::vector<std::string>& manifests) {
    const int flags = driverOpenFlags();
    for (const std::string& manifest : manifests) {
        const std::string library = libraryOf(manifest);
        if (void* handle = library.empty() ? nullptr : dlopen(library.c_str(), flags))
            preparation.handles.push_back(handle);
    }
    if (preparation.stop) return;
    holdReports(&preparation.instanceSaid);
    const bool made = makeInstance();
    // Asked by the window's open while the device is being made: answered now.
    if (made) chosenDeviceIsGpu();
    holdReports(nullptr);
    preparation.instanceWhole = true;
    preparation.reach(Phase::InstanceMade);
    if (!made || preparation.stop) return;
    PreparedDevice& device = preparation.device;
    device.state = new GpuContextState;
    holdReports(&device.said);
    device.code = makeDevice(device.state, &device.index);
    holdReports(nullptr);
    preparation.deviceWhole = true;
}

}  // namespace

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
    userDrivers = std::getenv("VK_DRIVER_FILES") || std::getenv("VK_ICD_FILENAMES");
    if (userDrivers) {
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

void prepareLibrary() {
    if (instance() || preparation.thread.joinable() || !preparation.handles.empty()) return;
    chooseBeforeInstance();
    if (preloadManifests.empty()) return;
    armExitGuard();
    preparation.phase = Phase::Loading;
    preparation.stop = false;
    preparation.instanceWhole = preparation.deviceWhole = false;
    preparation.instanceBegun = preparation.deviceBegun = true;
    // The switches the device is made under, as they are now.
    preparation.depthClipWanted = depthClipControlWished();
    preparation.pushWanted = pushDescriptorsPreferred();
    // The thread takes no signal: those go to the program's own thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        preparation.thread = std::thread([manifests = preloadManifests] {
            try {
                prepare(manifests);
            } catch (const std::bad_alloc&) {
                // Out of memory half way: the library's open and the first context
                // make what is missing themselves.
                holdReports(nullptr);
            }
            preparation.reach(Phase::DeviceMade);
        });
    } catch (const std::system_error&) {
        // No thread: the library's open makes everything itself.
        preparation.instanceBegun = preparation.deviceBegun = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool awaitPreparedInstance() {
    if (!preparation.instanceBegun) return false;
    preparation.instanceBegun = false;
    preparation.await(Phase::InstanceMade);
    if (!preparation.instanceWhole) {
        preparation.instanceSaid.lines.clear();
        endInstance();
        return false;
    }
    sayHeld(preparation.instanceSaid);
    return true;
}

PreparedDevice takePreparedDevice() {
    if (!preparation.deviceBegun) return {};
    preparation.deviceBegun = false;
    preparation.join();
    PreparedDevice device = std::move(preparation.device);
    preparation.device = PreparedDevice{};
    // Made only half way, or under other switches than those in force now (tests
    // change them).
    if (!preparation.deviceWhole || preparation.depthClipWanted != depthClipControlWished() ||
        preparation.pushWanted != pushDescriptorsPreferred())
        endDevice(device);
    return device;
}

void endPreparation() {
    preparation.stop = true;
    preparation.join();
    preparation.instanceBegun = preparation.deviceBegun = false;
    preparation.instanceSaid.lines.clear();
    endDevice(preparation.device);
}

void releasePreparation() {
    endPreparation();
    for (void* handle : preparation.handles) dlclose(handle);
    preparation.handles.clear();
}

uint32_t rasteriserThreads(uint64_t pixels, uint32_t cores) {
    // One thread per half million pixels, at least 4 (below that, small frames lose
    // more to the hand-offs than they gain), at most the cores there are. More threads
    // than that share the cores' caches and memory for little: at 2048x2048, 8 threads
    // drew 1.1 times the frames of 15 for 0.93 of the CPU per frame.
    const uint64_t wanted = std::max<uint64_t>(4, (pixels + (1u << 19) - 1) >> 19);
    return static_cast<uint32_t>(std::min<uint64_t>(wanted, std::max(cores, 1u)));
}

bool driversNamedByUser() { return userDrivers; }

const char* threadsChosen() { return threadChoice.c_str(); }
const char* driversChosen() { return driverChoice.c_str(); }

}  // namespace platform::nova
