// The library: error texts, context creation and its refusals, open and close, and
// the device choice.
#include "nova_device.h"
#include "nova_library.h"
#include "nova_support.h"

namespace novatest {
namespace {

TEST(NovaLibrary, ErrorTextForEveryCode) {
    std::vector<std::string> seen;
    for (uint32_t code = GPU_OK; code <= GPU_ERR_DRIVER; ++code) {
        const std::string text = nova::interface()->ErrorText(code);
        EXPECT_NE(text, "unknown error") << code;
        EXPECT_EQ(std::find(seen.begin(), seen.end(), text), seen.end()) << "repeated: " << text;
        seen.push_back(text);
    }
    EXPECT_STREQ(nova::interface()->ErrorText(GPU_ERR_DRIVER + 1), "unknown error");
    EXPECT_STREQ(nova::interface()->ErrorText(0xFFFFFFFFu), "unknown error");
}

TEST(NovaLibrary, ContextCreationRefusals) {
    struct Case {
        const char* gpu;  // VORTHANE_GPU, or null
        uintptr_t screen;
        uint32_t code;
    } cases[] = {
        {nullptr, 1, GPU_ERR_UNSUPPORTED},
        {"99", 0, GPU_ERR_NO_DEVICE},
        {"x", 0, GPU_ERR_NO_DEVICE},
        {"-1", 0, GPU_ERR_NO_DEVICE},
    };
    for (const Case& c : cases) {
        if (c.gpu) setenv("VORTHANE_GPU", c.gpu, 1);
        uint32_t err = 0;
        GpuContext* ctx = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, c.screen, TAG_DONE);
        unsetenv("VORTHANE_GPU");
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(err, c.code) << (c.gpu ? c.gpu : "screen");
        if (ctx) ctx->Destroy();
    }
    // An unknown tag is refused too.
    uint32_t err = 0;
    EXPECT_EQ(nova::interface()->CreateContextTags(&err, 0x1234u, 0, TAG_DONE), nullptr);
    EXPECT_EQ(err, GPU_ERR_UNSUPPORTED);
    // Index 0 names a device.
    setenv("VORTHANE_GPU", "0", 1);
    GpuContext* ctx = nova::interface()->CreateContextTags(&err, GPUTAG_Screen, 0, TAG_DONE);
    unsetenv("VORTHANE_GPU");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->deviceIndex, 0u);
    ctx->Destroy();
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

TEST(NovaLibrary, RasteriserThreadsFollowTheFrameAndTheCores) {
    struct Case {
        uint64_t pixels;
        uint32_t cores;
        uint32_t threads;
    } cases[] = {
        {400 * 400, 15, 4},   {1, 15, 4},          {640 * 480, 15, 4},  {1024 * 1024, 15, 4},
        {1280 * 1024, 15, 5}, {2048 * 2048, 15, 15}, {2048 * 2048, 64, 16}, {400 * 400, 2, 2},
        {400 * 400, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nova::rasteriserThreads(c.pixels, c.cores), c.threads)
            << c.pixels << " pixels on " << c.cores << " cores";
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
         {{0, "cpu", cpu, Unfit::None}, {1, "gpu", discrete, Unfit::None}}, 1},
        {"integrated before processor",
         {{0, "cpu", cpu, Unfit::None}, {1, "igpu", integrated, Unfit::None}}, 1},
        {"unfit discrete skipped",
         {{0, "gpu", discrete, Unfit::NoGraphicsQueue}, {1, "cpu", cpu, Unfit::None}}, 1},
        {"first of equals", {{0, "a", cpu, Unfit::None}, {1, "b", cpu, Unfit::None}}, 0},
        {"other kinds last",
         {{0, "odd", other, Unfit::None}, {1, "cpu", cpu, Unfit::None}}, 1},
        {"none can serve",
         {{0, "old", discrete, Unfit::OnlyVulkan10}, {1, "cpu", cpu, Unfit::NoDepthClipControl}},
         -1},
    };
    for (const Case& c : cases) EXPECT_EQ(nova::chooseDevice(c.devices), c.chosen) << c.name;
}

}  // namespace
}  // namespace novatest
