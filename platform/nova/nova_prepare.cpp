// What the library does before its open: the choices made before the Vulkan loader
// reads its environment, and, where only the processor's driver will be loaded, the
// preparing thread. Begun at the first open of any library (exec's prepare step), it
// loads the driver, makes the instance and then the device of the first context,
// while the other libraries open on the program's thread; this library's open waits
// for the instance, the first context for the thread's end (the device). It says nothing: what
// making the instance said is said when the library opens, what making the device
// said when the first context is made, each as if made there (report.h's held
// reports). The dynamic loader serves one load at a time, so the program's
// thread loads what it needs before the thread begins (intuition's prepare step).
#include "nova_prepare.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace

bool hasGpuDeviceNode(const std::string& devices) {
    // The nodes a GPU driver the loader may list opens, by folder and name prefix:
    // render nodes (every Mesa GPU driver, and the proprietary AMD and Intel ones),
    // the NVIDIA driver's own nodes (a container is often given those and no render
    // node), WSL's paravirtual GPU, and the Arm, Vivante and Qualcomm kernel drivers
    // that have no render node. A display controller's card node alone is no GPU
    // (virtual machines and servers have one from their framebuffer driver).
    constexpr struct {
        const char* folder;
        const char* prefix;
    } kNodes[] = {{"/dri", "renderD"}, {"", "nvidia"},  {"", "dxg"},
                  {"", "mali"},        {"", "galcore"}, {"", "kgsl-3d"}};
    for (const auto& node : kNodes) {
        DIR* dir = opendir((devices + node.folder).c_str());
        if (!dir) continue;
        bool found = false;
        const size_t length = std::strlen(node.prefix);
        while (const dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, node.prefix, length) == 0) found = true;
        }
        closedir(dir);
        if (found) return true;
    }
    return false;
}

std::optional<uint32_t> cgroupQuotaCores(const std::string& mount, std::string path) {
    // cpu.max is "max <period>" or "<quota> <period>" in microseconds; a parent's
    // limit binds its children, so the least along the path up to the root counts.
    std::optional<uint32_t> least;
    while (true) {
        const std::string file =
            mount + path + (path.empty() || path.back() != '/' ? "/" : "") + "cpu.max";
        const FileContents text = platform::readWholeFile(file.c_str(), 256);
        if (text.failure == FileFailure::None) {
            const std::string line(reinterpret_cast<const char*>(text.bytes.get()), text.length);
            unsigned long long quota = 0, period = 0;
            if (line.rfind("max", 0) != 0 &&
                std::sscanf(line.c_str(), "%llu %llu", &quota, &period) == 2 && quota > 0 &&
                period > 0) {
                const uint64_t cores = std::max<uint64_t>(1, (quota + period - 1) / period);
                least =
                    static_cast<uint32_t>(std::min<uint64_t>(least.value_or(UINT32_MAX), cores));
            }
        }
        const size_t slash = path.find_last_of('/');
        if (path.empty() || path == "/" || slash == std::string::npos) break;
        path.resize(slash);
    }
    return least;
}

namespace {

// The cgroup v2 folder of this process: the mount point of the unified hierarchy (its
// own under a hybrid set-up) and the path after "0::" in /proc/self/cgroup.
bool ownCgroup(std::string* mount, std::string* path) {
    const FileContents own = platform::readWholeFile("/proc/self/cgroup", 1 << 16);
    if (own.failure != FileFailure::None) return false;
    const std::string_view groups(reinterpret_cast<const char*>(own.bytes.get()), own.length);
    const size_t at = groups.rfind("0::", 0) == 0 ? 0 : groups.find("\n0::");
    if (at == std::string_view::npos) return false;
    const size_t from = groups.find("::", at) + 2;
    *path = std::string(groups.substr(from, groups.find('\n', from) - from));
    const FileContents mounts = platform::readWholeFile("/proc/self/mountinfo", 1 << 20);
    if (mounts.failure != FileFailure::None) return false;
    const std::string text(reinterpret_cast<const char*>(mounts.bytes.get()), mounts.length);
    size_t line = 0;
    while (line < text.size()) {
        const size_t end = std::min(text.find('\n', line), text.size());
        const std::string_view row(text.data() + line, end - line);
        // Fields: id parent major:minor root mount-point options ... - type source ...
        if (const size_t dash = row.find(" - cgroup2 "); dash != std::string_view::npos) {
            size_t field = 0, start = 0;
            for (int i = 0; i < 4 && field != std::string_view::npos; ++i)
                field = row.find(' ', field + 1);
            start = field + 1;
            *mount = std::string(row.substr(start, row.find(' ', start) - start));
            return true;
        }
        line = end + 1;
    }
    return false;
}

}  // namespace

uint32_t usableCores() {
    uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cores = std::max(1, CPU_COUNT(&allowed));
    std::string mount, path;
    if (ownCgroup(&mount, &path)) {
        if (const std::optional<uint32_t> quota = cgroupQuotaCores(mount, path))
            cores = std::min(cores, *quota);
    }
    return cores;
}

namespace {

// The driver manifests of the processor's driver (lavapipe), in the folders the
// loader searches, first folder first.
std::vector<std::string> processorDriverManifests() {
    const std::vector<std::string> folders = driverManifestFolders();
    std::vector<std::string> found;
    for (const std::string& folder : folders) {
        for (const std::string& path : manifestsIn(folder)) {
            const FileContents file = platform::readWholeFile(path.c_str(), 1 << 16);
            if (file.failure != FileFailure::None) continue;
            const std::string_view text(reinterpret_cast<const char*>(file.bytes.get()),
                                        file.length);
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
    if (at == std::string_view::npos || (at = text.find(':', at)) == std::string_view::npos)
        return {};
    const size_t open = text.find('"', at);
    const size_t close = open == std::string_view::npos ? open : text.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    std::string path(text.substr(open + 1, close - open - 1));
    if (path.find('/') != std::string::npos && path[0] != '/')
        path = manifest.substr(0, manifest.rfind('/') + 1) + path;
    return path;
}

// The preparing thread and what it made. The program's thread reads the instance once
// the thread has said it is made (at the library's open), and the device only after
// joining the thread: at the first context, at the library's close, or where exec ends
// a preparation that no open took (nova_library.cpp's unprepareLibrary), whichever
// comes first; nothing of the thread outlives those, so the process never ends while
// it runs.
struct Preparation {
    // A plain thread, not a std::thread: one still joinable when the process ends
    // (a forked child's copy, see join) must not end it.
    pthread_t thread{};
    bool running = false;  // begun and not joined
    pid_t owner = 0;       // the process that began it
    std::vector<std::string> manifests;
    // Set by the program's thread: stop after the step under way.
    std::atomic<bool> stop{false};
    // The driver's shared libraries, kept loaded until the library closes.
    std::vector<void*> handles;
    bool begun = false;  // the library's open has not taken it yet
    // The instance: whether making it ran to its end, and what it said. Set once the
    // thread is past the instance (made or not); what it made before is the program's
    // thread's to read then. An atomic's own wait, not a lock: a child forked while the
    // thread ran may find a lock held for ever.
    std::atomic<bool> pastInstance{false};
    bool instanceWhole = false;  // false: it ran out of memory half way
    HeldReports instanceSaid;
    // The device, kept for the first context, and the switches it is made under
    // (read when the thread was begun).
    bool deviceKept = false;
    bool deviceWhole = false;
    PreparedDevice device;
    bool depthClipWanted = true;
    bool pushWanted = true;

    void join() {
        if (!running) return;
        running = false;
        // A child forked while the thread ran has no such thread (fork copies only
        // the thread that called it): the parent's is not the child's to wait for.
        if (getpid() == owner) pthread_join(thread, nullptr);
    }

    void reachInstance() {
        pastInstance.store(true, std::memory_order_release);
        pastInstance.notify_all();
    }
    // Waits until the thread is past the instance; a child forked while it ran has no
    // such thread (see join) and takes what is there.
    void awaitInstance() {
        if (!running || getpid() != owner) return;
        pastInstance.wait(false, std::memory_order_acquire);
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
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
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
    // The library's open goes on while the device is made.
    preparation.reachInstance();
    if (!made || preparation.stop) return;
    PreparedDevice& device = preparation.device;
    device.state = new GpuContextState;
    holdReports(&device.said);
    device.code = makeDevice(device.state, &device.index, false);
    holdReports(nullptr);
    preparation.deviceWhole = true;
}

}  // namespace

// Before the loader reads its environment: with no GPU device nodes only the
// processor's driver can serve, so only it is loaded (unless the user named the
// drivers); and the processor's rasteriser gets a thread count fitted to the frame
// (unless the user set one). The numbers behind the thread rule: bench/choices.md.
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
    } else if (!hasGpuDeviceNode("/dev")) {
        const std::vector<std::string> manifests = processorDriverManifests();
        if (!manifests.empty()) {
            std::string list;
            for (const std::string& m : manifests) list += (list.empty() ? "" : ":") + m;
            ours = list;
            setenv("VK_DRIVER_FILES", list.c_str(), 1);
            setenv("VK_ICD_FILENAMES", list.c_str(), 1);
            driverChoice = "lavapipe only (no GPU device nodes)";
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
        const uint32_t cores = usableCores();
        const uint32_t threads = rasteriserThreads(width * height, cores);
        ourThreads = std::to_string(threads);
        setenv("LP_NUM_THREADS", ourThreads.c_str(), 1);
        const bool bySize = threads > kThreadsAtAnySize;
        threadChoice = std::to_string(threads) + " (" +
                       (bySize ? "for a window opened at " + std::to_string(width) + "x" +
                                     std::to_string(height)
                               : std::string("for any window size")) +
                       ", " + (threads > cores ? "one more than the " : "") +
                       std::to_string(cores) + (cores == 1 ? " usable core)" : " usable cores)");
    }
}

void prepareLibrary() {
    if (instance() || preparation.running || !preparation.handles.empty()) return;
    chooseBeforeInstance();
    if (preloadManifests.empty()) return;
    armExitGuard();
    preparation.stop = false;
    preparation.pastInstance = false;
    preparation.instanceWhole = preparation.deviceWhole = false;
    preparation.begun = preparation.deviceKept = true;
    // The switches the device is made under, as they are now.
    preparation.depthClipWanted = depthClipControlWished();
    preparation.pushWanted = pushDescriptorsPreferred();
    preparation.manifests = preloadManifests;
    preparation.owner = getpid();
    // The thread takes no signal: those go to the program's own thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const auto run = [](void*) -> void* {
        try {
            prepare(preparation.manifests);
        } catch (const std::bad_alloc&) {
            // Out of memory half way: the library's open and the first context make
            // what is missing themselves.
            holdReports(nullptr);
        }
        // Stopped or short of memory before the instance was made: nothing to wait for.
        preparation.reachInstance();
        return nullptr;
    };
    preparation.running = pthread_create(&preparation.thread, nullptr, run, nullptr) == 0;
    // No thread: the library's open makes everything itself.
    if (!preparation.running) preparation.begun = preparation.deviceKept = false;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool awaitPreparation() {
    if (!preparation.begun) return false;
    preparation.begun = false;
    preparation.awaitInstance();
    if (!preparation.instanceWhole) {
        preparation.join();
        preparation.instanceSaid.lines.clear();
        endInstance();
        return false;
    }
    sayHeld(preparation.instanceSaid);
    return true;
}

PreparedDevice takePreparedDevice() {
    if (!preparation.deviceKept) return {};
    preparation.deviceKept = false;
    preparation.join();
    PreparedDevice device = std::move(preparation.device);
    preparation.device = PreparedDevice{};
    // Made only half way, or under other switches than those in force now (tests
    // change them).
    if (!preparation.deviceWhole || preparation.depthClipWanted != depthClipControlWished() ||
        preparation.pushWanted != pushDescriptorsPreferred())
        endDevice(device);
    // What the device lacks is said by the context that takes it, as makeDevice says
    // it for a device made there.
    if (device.state && device.state->device) {
        holdReports(&device.said);
        sayWhatTheDeviceLacks(device.state);
        holdReports(nullptr);
    }
    return device;
}

void endPreparation() {
    preparation.stop = true;
    preparation.join();
    preparation.begun = preparation.deviceKept = false;
    preparation.instanceSaid.lines.clear();
    endDevice(preparation.device);
}

void releasePreparation() {
    endPreparation();
    for (void* handle : preparation.handles) dlclose(handle);
    preparation.handles.clear();
}

uint32_t rasteriserThreads(uint64_t pixels, uint32_t cores) {
    // The driver fixes its thread count when the instance lists its devices, so one
    // count serves every size the window is dragged to: six, a thread per half million
    // pixels for a window opened larger, three on two cores (the program and the X
    // server share them), none on one. Measured: bench/choices.md.
    if (cores <= 1) return 0;
    if (cores == 2) return kThreadsOnTwoCores;
    const uint64_t perHalfMillion = (pixels + (1u << 19) - 1) >> 19;
    const uint64_t wanted = std::max<uint64_t>(kThreadsAtAnySize, perHalfMillion);
    return static_cast<uint32_t>(std::min<uint64_t>(wanted, cores));
}

uint32_t sharedImagesFor(uint32_t width, uint32_t height) {
    // Two up to a million and a half pixels (1200x1200), so that the X server reads one
    // while the next frame is drawn into the other; one above, drawn into once the X
    // server has read it, where a second would take memory past a tenth above vkcube's.
    // Measured: bench/choices.md.
    return uint64_t{width} * height > kTwoSharedImagesUpTo ? 1 : 2;
}

bool driversNamedByUser() { return userDrivers; }

const char* threadsChosen() { return threadChoice.c_str(); }
const char* driversChosen() { return driverChoice.c_str(); }

}  // namespace platform::nova
