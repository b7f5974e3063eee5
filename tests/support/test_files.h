// What the unit tests of every library share for files: a temporary directory that is
// removed with everything in it, and GLSL compiled to SPIR-V by glslangValidator.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testsupport {

// A directory of its own under $TMPDIR, removed at the end of its scope, also when the
// test failed. VORTHANE_KEEP_TEST_DIRS=1 keeps the folder of a failed test and says where.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vorthane-test-") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        const char* keep = std::getenv("VORTHANE_KEEP_TEST_DIRS");
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        if (keep && std::string(keep) == "1" && test && test->result()->Failed()) {
            std::fprintf(stderr, "kept the failed test's folder %s\n", path_.c_str());
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// One directory for the whole test binary, removed when it exits.
inline const TempDir& runDir() {
    static const TempDir dir;
    return dir;
}

// Compiles `source` for Vulkan 1.1 into dir/name.spv and returns that path;
// `stage` is glslang's stage name (vert, frag, comp, geom). A failed compile fails the
// test, with glslang's output in dir/name.<stage>.log.
inline std::filesystem::path compileGlsl(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& stage, const std::string& source,
                                         const std::string& options = "") {
    const std::filesystem::path glsl = dir / (name + "." + stage);
    const std::filesystem::path spv = dir / (name + ".spv");
    std::ofstream(glsl) << source;
    const std::string command = "glslangValidator -V --target-env vulkan1.1 " + options + " -o '" +
                                spv.string() + "' '" + glsl.string() + "' > '" + glsl.string() +
                                ".log' 2>&1";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "glslangValidator failed on " << name;
    return spv;
}

}  // namespace testsupport
