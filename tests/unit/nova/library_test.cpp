// The library: error texts, context creation and its refusals, open and close, and
// the device choice.
#include "nova_context.h"
#include "nova_device.h"
#include "nova_library.h"
#include "nova_support.h"
#include "settings.h"

namespace novatest {
namespace {

TEST(NovaLibrary, ErrorTextForEveryCode) {
    std::vector<std::string> seen;
    for (uint32_t code = GPU_OK; code <= GPU_ERR_NOT_SHOWN; ++code) {
        const std::string text = nova::interface()->ErrorText(code);
        EXPECT_NE(text, "unknown error") << code;
        EXPECT_EQ(std::find(seen.begin(), seen.end(), text), seen.end()) << "repeated: " << text;
        seen.push_back(text);
    }
    EXPECT_STREQ(nova::interface()->ErrorText(GPU_ERR_NOT_SHOWN + 1), "unknown error");
    EXPECT_STREQ(nova::interface()->ErrorText(0xFFFFFFFFu), "unknown error");
}

TEST(NovaLibrary, ContextCreationRefusals) {
    // VORTHANE_GPU is read by the settings: a malformed value is said there and
    // ignored, an index past the devices refuses the context.
    struct Case {
        const char* gpu;  // VORTHANE_GPU, or null
        uintptr_t screen;
        uint32_t code;
    } cases[] = {
        {nullptr, 1, GPU_ERR_UNSUPPORTED},
        {"99", 0, GPU_ERR_NO_DEVICE},
        {"x", 0, GPU_OK},
        {"-1", 0, GPU_OK},
        {"0", 0, GPU_OK},
    };
    for (const Case& c : cases) {
        if (c.gpu) setenv("VORTHANE_GPU", c.gpu, 1);
        platform::reloadSettings();
        uint32_t err = 99;
        GpuContext* ctx =
            nova::interface()->CreateContextTags(&err, GPUTAG_Screen, c.screen, TAG_DONE);
        unsetenv("VORTHANE_GPU");
        platform::reloadSettings();
        EXPECT_EQ(err, c.code) << (c.gpu ? c.gpu : "screen");
        EXPECT_EQ(ctx != nullptr, c.code == GPU_OK) << (c.gpu ? c.gpu : "screen");
        if (ctx) {
            EXPECT_EQ(ctx->deviceIndex, 0u);
            ctx->Destroy();
        }
    }
    // An unknown tag is refused too.
    uint32_t err = 0;
    EXPECT_EQ(nova::interface()->CreateContextTags(&err, 0x1234u, 0, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_UNSUPPORTED);
}

// Without a Vulkan driver the library does not open; closing it ends the contexts
// still alive.
TEST(NovaLibrary, OpenWithoutDriverAndCloseWithLiveContext) {
    uint32_t err = 0;
    GpuContext* forgotten = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
    ASSERT_NE(forgotten, nullptr);
    nova::closeLibrary();
    EXPECT_EQ(nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_NO_DEVICE);
    setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
    EXPECT_FALSE(nova::openLibrary());
    unsetenv("VK_ICD_FILENAMES");
    ASSERT_TRUE(nova::openLibrary());
}

// The program closes its libraries from an exit handler it registered before the
// instance existed; the layers and the driver loaded with the instance register their
// exit-time destructors later, so they run before that handler. By then the instance,
// and every context left open, must be ended already, and the close still works.
TEST(NovaLibraryDeathTest, EndsBeforeTheProgramsExitHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            nova::closeLibrary();
            std::atexit([] {
                std::fputs(nova::instance() ? "instance still there\n" : "instance ended\n",
                           stderr);
                nova::closeLibrary();
                std::fputs("closed\n", stderr);
            });
            if (!nova::openLibrary()) std::_Exit(3);
            uint32_t err = 0;
            if (!nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE))
                std::_Exit(4);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "instance ended\n(.*\n)*closed\n");
}

// Prepared ahead, as exec's first open of any library does: the instance serves the
// open and the device the first context, and what making them said is said there,
// not before; a device made under other switches than those in force when the
// context is made is not used.
TEST(NovaLibrary, PreparedDeviceServesTheFirstContextAndSaysItsFailureThere) {
    nova::closeLibrary();
    setenv("VORTHANE_GPU", "99", 1);
    platform::reloadSettings();
    testing::internal::CaptureStderr();
    nova::prepareLibrary();
    ASSERT_TRUE(nova::openLibrary());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    uint32_t err = 0;
    EXPECT_EQ(nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_NO_DEVICE);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("vorthane: nova: VORTHANE_GPU=99 names no device", 0), 0u) << said;
    unsetenv("VORTHANE_GPU");
    platform::reloadSettings();
    nova::closeLibrary();

    for (bool switched : {false, true}) {
        SCOPED_TRACE(switched ? "switched after the preparation" : "as prepared");
        nova::prepareLibrary();
        if (switched) nova::useDepthClipControl(false);
        ASSERT_TRUE(nova::openLibrary());
        GpuContext* first = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
        ASSERT_NE(first, nullptr);
        GpuContext* second = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first->state->device, second->state->device);
        EXPECT_EQ(first->state->depthClipControl, second->state->depthClipControl);
        if (switched) {
            EXPECT_FALSE(first->state->depthClipControl);
        }
        EXPECT_EQ(first->deviceName, std::string(second->deviceName));
        first->Destroy();
        second->Destroy();
        nova::useDepthClipControl(true);
        nova::closeLibrary();
    }
    ASSERT_TRUE(nova::openLibrary());
}

// What a prepared device lacks is said by the context that takes it, once: a device
// prepared and never taken has said nothing, nor kept the context that takes another
// from saying it.
TEST(NovaLibrary, WhatAPreparedDeviceLacksIsSaidByTheContextThatTakesIt) {
    const std::string lacks = "vorthane: nova: the device lacks VK_EXT_depth_clip_control";
    const auto times = [&](const std::string& said) {
        size_t n = 0;
        for (size_t at = said.find(lacks); at != std::string::npos; at = said.find(lacks, at + 1))
            ++n;
        return n;
    };
    uint32_t err = 0;
    nova::closeLibrary();
    for (bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "taken" : "not taken");
        nova::useDepthClipControl(false);
        testing::internal::CaptureStderr();
        nova::prepareLibrary();
        ASSERT_TRUE(nova::openLibrary());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (!taken) nova::useDepthClipControl(true);
        testing::internal::CaptureStderr();
        GpuContext* first = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
        GpuContext* second = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(times(said), taken ? 1u : 0u) << said;
        first->Destroy();
        second->Destroy();
        nova::useDepthClipControl(true);
        nova::closeLibrary();
    }
    ASSERT_TRUE(nova::openLibrary());
}

TEST(NovaLibrary, RasteriserThreadsServeEverySizeWithinTheCores) {
    struct Case {
        uint64_t pixels;
        uint32_t cores;
        uint32_t threads;
    } cases[] = {
        // One count for every size the window is dragged to, up to the cores there are.
        {400 * 400, 15, 6},
        {1, 15, 6},
        {2048 * 2048, 15, 8},
        {1920 * 1080, 15, 6},
        {400 * 400, 6, 6},
        {400 * 400, 3, 3},
        {2048 * 2048, 6, 6},
        {4096 * 4096, 64, 32},
        // Two cores: one thread more than the cores, at any size.
        {400 * 400, 2, 3},
        {2048 * 2048, 2, 3},
        // One core: the program's thread rasterises.
        {400 * 400, 1, 0},
        {2048 * 2048, 1, 0},
        {400 * 400, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nova::rasteriserThreads(c.pixels, c.cores), c.threads)
            << c.pixels << " pixels on " << c.cores << " cores";
    }
}

// Two shared images while a second costs less memory than it pays for (up to
// 1200x1200 and a little more), one above.
TEST(NovaSharedImages, TwoUpToAMillionAndAHalfPixels) {
    const struct {
        uint32_t width, height, images;
    } cases[] = {{100, 100, 2}, {400, 400, 2}, {1200, 1200, 2}, {1500, 1000, 2},
                 {1225, 1225, 1}, {1600, 1600, 1}, {2048, 2048, 1}, {16384, 1, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(nova::sharedImagesFor(c.width, c.height), c.images) << c.width << "x" << c.height;
    }
}

// The choice among devices this machine does not have: the best kind that can serve
// wins, the first of equals, and a device that cannot serve is never taken.
TEST(NovaDeviceChoice, BestKindThatCanServe) {
    using nova::DeviceCandidate;
    using nova::Unfit;
    constexpr auto discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    constexpr auto integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    constexpr auto cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    constexpr auto other = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    struct Case {
        const char* name;
        std::vector<DeviceCandidate> devices;
        int chosen;
    } cases[] = {
        {"none listed", {}, -1},
        {"one processor", {{0, "cpu", cpu, Unfit::None}}, 0},
        {"discrete after processor",
         {{0, "cpu", cpu, Unfit::None}, {1, "gpu", discrete, Unfit::None}},
         1},
        {"integrated before processor",
         {{0, "cpu", cpu, Unfit::None}, {1, "igpu", integrated, Unfit::None}},
         1},
        {"unfit discrete skipped",
         {{0, "gpu", discrete, Unfit::NoGraphicsQueue}, {1, "cpu", cpu, Unfit::None}},
         1},
        {"first of equals", {{0, "a", cpu, Unfit::None}, {1, "b", cpu, Unfit::None}}, 0},
        {"other kinds last", {{0, "odd", other, Unfit::None}, {1, "cpu", cpu, Unfit::None}}, 1},
        {"none can serve",
         {{0, "old", discrete, Unfit::OnlyVulkan10}, {1, "cpu", cpu, Unfit::NoGraphicsQueue}},
         -1},
    };
    for (const Case& c : cases) EXPECT_EQ(nova::chooseDevice(c.devices), c.chosen) << c.name;
}

// What stderr says of the devices: each with its index and kind, and each one skipped
// with its reason.
TEST(NovaDeviceChoice, DevicesNamedWithTheirKindAndReasons) {
    using nova::DeviceCandidate;
    using nova::Unfit;
    const std::vector<DeviceCandidate> devices = {
        {0, "llvmpipe (LLVM 15.0.6, 256 bits)", VK_PHYSICAL_DEVICE_TYPE_CPU, Unfit::None},
        {1, "Old Card", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, Unfit::OnlyVulkan10},
        {2, "Compute Only", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, Unfit::NoGraphicsQueue},
    };
    EXPECT_EQ(nova::deviceList(devices),
              "device 0: llvmpipe (LLVM 15.0.6, 256 bits), CPU; device 1: Old Card, discrete GPU; "
              "device 2: Compute Only, integrated GPU");
    EXPECT_EQ(nova::skippedList(devices),
              "device 1 (Old Card): only Vulkan 1.0; device 2 (Compute Only): no graphics queue");
    EXPECT_EQ(nova::skippedList({devices[0]}), "");
}

// The context's two texts, as the title shows them: the device's name without its
// details, the driver with its version and without what the name says.
TEST(NovaDeviceChoice, DeviceAndDriverTextsSayEachThingOnce) {
    struct Case {
        const char* deviceName;
        const char* driverName;
        const char* driverInfo;
        uint32_t driverVersion;
        const char* device;
        const char* driver;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "llvmpipe", "Mesa 22.3.6 (LLVM 15.0.6)", 1, "llvmpipe",
         "Mesa 22.3.6"},
        // The driver's name is in the device's details.
        {"AMD Radeon RX 6800 (RADV NAVI21)", "radv", "Mesa 22.3.6", 1, "AMD Radeon RX 6800",
         "Mesa 22.3.6"},
        {"NVIDIA GeForce RTX 3080", "NVIDIA", "535.54.03", 1, "NVIDIA GeForce RTX 3080",
         "535.54.03"},
        // A driver name the device does not say stays.
        {"Virtual Card", "venus", "Mesa 23.1", 1, "Virtual Card", "venus Mesa 23.1"},
        // Without driver properties: the packed version.
        {"Some GPU", "", "", VK_MAKE_API_VERSION(0, 2, 5, 7), "Some GPU", "driver 2.5.7"},
        // Details in brackets are all there is: they stay.
        {"(unnamed)", "", "(no info)", 0, "(unnamed)", "(no info)"},
        // Long texts are cut after a whole word, the two within the title's room.
        {"A Very Long Graphics Processor Name Of Many Words", "longdrv",
         "Version 1.2.3 built with every option", 1, "A Very Long Graphics", "longdrv Version"},
        // Or at the end of a version's number, before the packager's part, when the
        // whole version does not fit; a word the room cannot hold is cut inside.
        {"llvmpipe (LLVM 19.1.7, 256 bits)", "llvmpipe", "Mesa 25.0.7-2+deb13u1 (LLVM 19.1.7)", 1,
         "llvmpipe", "Mesa 25.0.7"},
        {"GPU", "", "Mesa 24.2.8.20250101", 1, "GPU", "Mesa"},
        {"GPU", "", "Superlongdriverwordname 1.0", 1, "GPU", "Superlongdriverwor"},
    };
    for (const Case& c : cases) {
        const nova::DeviceTexts texts =
            nova::deviceTexts(c.deviceName, c.driverName, c.driverInfo, c.driverVersion);
        EXPECT_EQ(texts.device, c.device) << c.deviceName;
        EXPECT_EQ(texts.driver, c.driver) << c.deviceName;
        EXPECT_LE(texts.device.size() + texts.driver.size(), nova::kTitleTextRoom) << c.deviceName;
    }
}

}  // namespace
}  // namespace novatest
