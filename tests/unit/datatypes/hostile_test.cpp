// Files the loader must refuse, quickly, with a reason on stderr and no picture.
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "hooks.h"
#include "picture_files.h"

// Without the sanitizer's own allocator, the largest single request the
// decoders make is watched directly: a pixel buffer taken for a bomb shows here
// even when its pages are never touched (and so never count as resident).
#if !defined(__SANITIZE_ADDRESS__)
#define VT_WATCH_ALLOCATIONS 1
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* old, size_t size);
namespace {
bool watching = false;
size_t largestRequest = 0;
void note(size_t size) {
    if (watching && size > largestRequest) largestRequest = size;
}
}  // namespace
extern "C" void* malloc(size_t size) noexcept {
    note(size);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) noexcept {
    note(count * size);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* old, size_t size) noexcept {
    note(size);
    return __libc_realloc(old, size);
}
#endif

namespace {

using namespace dtfiles;

Bytes smallJpeg() {
    Bytes rgb;
    for (int i = 0; i < 32 * 32; ++i)
        rgb.insert(rgb.end(), {uint8_t(i), uint8_t(i * 7), uint8_t(i * 13)});
    return jpeg(rgb, 32, 32, TJPF_RGB, TJSAMP_420, 0, 90);
}

Bytes smallPng() {
    Bytes rgb;
    for (int i = 0; i < 8 * 8; ++i)
        rgb.insert(rgb.end(), {uint8_t(i * 3), uint8_t(i * 5), uint8_t(i * 11)});
    return png(rgb, 8, 8, PNG_FORMAT_RGB);
}

struct Hostile {
    const char* name;
    // Makes whatever is at `path` (or nothing).
    std::function<void(const std::string& path)> make;
    // The report, as the trace names it (null: either refusal of what the file holds,
    // its size or its decoding), and part of the reason printed.
    const char* report;
    const char* reason;
};

void bytes(const std::string& path, const Bytes& b) { writeFile(path, b); }

Bytes truncated(Bytes b) {
    b.resize(b.size() / 2);
    return b;
}

Bytes pngWithDamagedIdat() {
    Bytes b = smallPng();
    b[find(b, {'I', 'D', 'A', 'T'}) + 6] ^= 0x5A;
    return b;
}

const Hostile kHostile[] = {
    {"missing", [](const std::string&) {}, "Report DATATYPES_FILE", "cannot open"},
    {"empty", [](const std::string& p) { bytes(p, {}); }, "Report DATATYPES_FILE", "is empty"},
    {"text",
     [](const std::string& p) {
         bytes(p, {'h', 'e', 'l', 'l', 'o', '\n'});
     },
     "Report DATATYPES_NOT_PICTURE", "not a picture"},
    // Older decoders read no header as a picture of no size, newer ones fail the header:
    // refused either way.
    {"jpegSignatureOnly",
     [](const std::string& p) {
         bytes(p, {0xFF, 0xD8, 0xFF});
     },
     nullptr, "JPEG"},
    {"truncatedJpeg", [](const std::string& p) { bytes(p, truncated(smallJpeg())); },
     "Report DATATYPES_DECODE", "JPEG data"},
    {"jpegClaiming65500",
     [](const std::string& p) { bytes(p, withJpegSides(smallJpeg(), 65500, 65500)); },
     "Report DATATYPES_SIZE", "over 16384"},
    {"jpegZeroHeight", [](const std::string& p) { bytes(p, withJpegSides(smallJpeg(), 32, 0)); },
     "Report DATATYPES_DECODE", "JPEG"},
    {"pngClaiming30000",
     [](const std::string& p) { bytes(p, withPngSides(smallPng(), 30000, 30000)); },
     "Report DATATYPES_SIZE", "over 16384"},
    // Each side allowed, the product one row over the pixel limit.
    {"pngOverPixelLimit",
     [](const std::string& p) { bytes(p, withPngSides(smallPng(), 16384, 4097)); },
     "Report DATATYPES_SIZE", "over 67108864 pixels"},
    {"pngZeroWidth", [](const std::string& p) { bytes(p, withPngSides(smallPng(), 0, 8)); },
     "Report DATATYPES_DECODE", "PNG"},
    {"pngBrokenChecksum", [](const std::string& p) { bytes(p, pngWithDamagedIdat()); },
     "Report DATATYPES_DECODE", "broken checksum"},
    {"truncatedPng", [](const std::string& p) { bytes(p, truncated(smallPng())); },
     "Report DATATYPES_DECODE", "truncated"},
    {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
     "Report DATATYPES_FILE", "directory"},
    {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "Report DATATYPES_FILE", "not a regular file"},
};

// A case prints as its name: in the test list that ctest reads and in failures.
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

class HostileFiles : public testing::TestWithParam<Hostile> {};

TEST_P(HostileFiles, AreRefusedWithAReason) {
    const Hostile& h = GetParam();
    TempDir dir;
    const std::string path = dir.file(h.name);
    h.make(path);
    platform::configureHooks(true, "");
    testing::internal::CaptureStderr();
    Picture picture = load(path);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> trace = platform::tracedCalls();
    platform::configureHooks(false, "");
    EXPECT_FALSE(picture);
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0], "NewDTObject " + path);
    if (h.report) {
        EXPECT_EQ(trace[1], h.report);
    } else {
        EXPECT_THAT(trace[1], testing::AnyOf("Report DATATYPES_SIZE", "Report DATATYPES_DECODE"));
    }
    EXPECT_EQ(err.rfind("vorthane: datatypes: " + path + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(h.reason), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(Loader, HostileFiles, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<Hostile>& c) {
                             return std::string(c.param.name);
                         });

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A forked child starts its peak at its size when forked, so the growth it sees
// is the refusal's alone.
TEST(Loader, RefusedBombsStaySmall) {
    TempDir dir;
    const std::string jpg = dir.file("bomb.jpg"), pngPath = dir.file("bomb.png");
    writeFile(jpg, withJpegSides(smallJpeg(), 65500, 65500));
    writeFile(pngPath, withPngSides(smallPng(), 30000, 30000));
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
        (void)quiet;
        const long before = peakKiB();
#ifdef VT_WATCH_ALLOCATIONS
        watching = true;
#endif
        const bool refused = !load(jpg) && !load(pngPath);
#ifdef VT_WATCH_ALLOCATIONS
        watching = false;
        if (largestRequest > (size_t{16} << 20)) _exit(4);
#endif
        const long grown = peakKiB() - before;
        _exit(!refused ? 2 : grown > 16 * 1024 ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2: a bomb was loaded, 3: memory grew over 16 MiB, 4: over 16 MiB was asked for at once";
}

}  // namespace
