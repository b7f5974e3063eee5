// The choices made before the instance from what the machine has: the drivers loaded
// (from a folder of device nodes made here) and the cores a cgroup's quota leaves
// (from a cgroup tree made here).
#include <fstream>

#include "nova_prepare.h"
#include "nova_support.h"

namespace novatest {
namespace {

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file).put('\n');
}

TEST(NovaChoices, AnyGpuNodeKeepsEveryDriver) {
    struct Case {
        std::vector<const char*> nodes;  // under the fake /dev
        bool gpu;
    } cases[] = {
        {{}, false},
        {{"null", "tty0", "fb0"}, false},
        // A display controller's node without a render node is no GPU.
        {{"dri/card0"}, false},
        {{"dri/card0", "dri/renderD128"}, true},
        {{"dri/renderD129"}, true},
        // A container given the NVIDIA driver's nodes only.
        {{"nvidiactl", "nvidia0", "nvidia-uvm"}, true},
        {{"dxg"}, true},
        {{"mali0"}, true},
        {{"kgsl-3d0"}, true},
        // A name under the wrong folder is not that node.
        {{"renderD128"}, false},
        {{"dri/nvidia0"}, false},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dev;
        std::string listed;
        for (const char* node : c.nodes) {
            touch(dev.path() / node);
            listed += std::string(node) + " ";
        }
        EXPECT_EQ(nova::hasGpuDeviceNode(dev.path().string()), c.gpu) << "nodes: " << listed;
    }
    EXPECT_FALSE(nova::hasGpuDeviceNode("/nonexistent"));
}

TEST(NovaChoices, CgroupQuotaIsTheTightestAlongThePath) {
    testsupport::TempDir root;
    const auto limit = [&](const std::string& group, const char* text) {
        fs::create_directories(root.path() / group);
        std::ofstream(root.path() / group / "cpu.max") << text;
    };
    limit("", "max 100000\n");
    limit("a", "250000 100000\n");  // 2.5 cores: 3 whole ones
    limit("a/b", "max 100000\n");
    limit("a/b/c", "100000 100000\n");
    limit("d", "50000 100000\n");  // half a core still runs one thread
    limit("e", "garbage\n");
    limit("f", "0 100000\n");
    const std::string mount = root.path().string();
    struct Case {
        const char* path;
        std::optional<uint32_t> cores;
    } cases[] = {
        {"/", std::nullopt},
        {"/a", 3},
        {"/a/b", 3},
        {"/a/b/c", 1},
        {"/d", 1},
        {"/e", std::nullopt},
        {"/f", std::nullopt},
        // A group whose folder is gone still has its parents' limits.
        {"/a/gone", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nova::cgroupQuotaCores(mount, c.path), c.cores) << c.path;
    }
}

TEST(NovaChoices, UsableCoresFollowTheAffinity) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const uint32_t all = nova::usableCores();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, static_cast<uint32_t>(CPU_COUNT(&before)));
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const uint32_t pinned = nova::usableCores();
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace novatest
