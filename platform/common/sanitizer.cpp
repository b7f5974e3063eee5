// What the leak check of a sanitizer build is told to leave alone: allocations that
// system libraries keep on purpose or never give back. Every leak of ours still counts.
#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>

#include <initializer_list>

namespace {

// The Vulkan loader unloads the driver and the validation layer with the instance,
// and what they kept could then not even be named in a leak report. Loaded here once
// more and never unloaded, they stay mapped, so their leaks can be told apart.
struct KeepVulkanModules {
    KeepVulkanModules() {
        for (const char* name : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"}) {
            dlopen(name, RTLD_LAZY | RTLD_NODELETE);
        }
    }
};
const KeepVulkanModules keepVulkanModules;

}  // namespace

// The leak check's runtime calls it by this name.
extern "C" const char* __lsan_default_suppressions();
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return
        // libdbus, which SDL's video starts, keeps one allocation for the life of the
        // process.
        "leak:libdbus-1.so\n"
        // SDL's Wayland video keeps its window decorations (libdecor), the proxies
        // behind them and its own lists of them after the window and the video are
        // gone.
        "leak:libdecor-0.so\n"
        "leak:libwayland-client.so\n"
        "leak:libSDL2-2.0.so\n"
        // The decorations' drawing plugin draws the title with fontconfig, whose
        // configuration stays loaded for the life of the process.
        "leak:libfontconfig.so\n"
        // A connection to an X server that went away is never closed (closing it would
        // speak to the dead server): what Xlib, xcb and the X extensions SDL asks for
        // hold for it stays.
        "leak:libX11.so\n"
        "leak:libxcb.so\n"
        "leak:libXrandr.so\n"
        "leak:libXext.so\n"
        "leak:libXi.so\n"
        // The software Vulkan driver and its compiler keep what they made for every
        // instance and pipeline.
        "leak:libvulkan_lvp.so\n"
        "leak:libLLVM-15.so\n"
        "leak:libVkLayer_khronos_validation.so\n";
}
#endif
