// The bounded whole-file read: each failure named with its step, error and kind, and
// a file at the cap read whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "file.h"
#include "test_files.h"

namespace {

using platform::FileFailure;
using platform::FileKind;
using platform::FileStep;
using platform::readWholeFile;

// Small enough to test both sides of the limit cheaply: 64 bytes must be read, 65 refused.
constexpr uint64_t kCap = 64;

void write(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the test reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(WholeFile, EachFailureIsNamed) {
    testsupport::TempDir dir;
    write(dir.file("plain"), "x");
    write(dir.file("empty"), "");
    write(dir.file("large"), std::string(kCap + 1, 'a'));
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Error 0 goes with the Examine step: there the file did open, and it is refused for its size
    // or kind, not for a failed system call. A path that runs through a plain file gives ENOTDIR,
    // yet counts as NotFound just like ENOENT.
    struct Case {
        std::string path;
        FileFailure failure;
        FileStep step;
        int error;
        FileKind kind;
    } cases[] = {
        {dir.file("missing"), FileFailure::NotFound, FileStep::Open, ENOENT, FileKind::Other},
        {dir.file("plain") + "/inside", FileFailure::NotFound, FileStep::Open, ENOTDIR,
         FileKind::Other},
        {dir.file("empty"), FileFailure::Empty, FileStep::Examine, 0, FileKind::Regular},
        {dir.file("large"), FileFailure::TooLarge, FileStep::Examine, 0, FileKind::Regular},
        {dir.file("folder"), FileFailure::Unreadable, FileStep::Examine, 0, FileKind::Directory},
        // Opened without blocking though nobody writes to it, and never read.
        {dir.file("fifo"), FileFailure::Unreadable, FileStep::Examine, 0, FileKind::Fifo},
        {"/dev/zero", FileFailure::Unreadable, FileStep::Examine, 0, FileKind::CharacterDevice},
    };
    for (const Case& c : cases) {
        const platform::FileContents got = readWholeFile(c.path.c_str(), kCap);
        EXPECT_EQ(got.failure, c.failure) << c.path;
        EXPECT_EQ(got.step, c.step) << c.path;
        EXPECT_EQ(got.error, c.error) << c.path << ": " << std::strerror(got.error);
        // When the open fails there is no file whose kind could be examined, so the table's Other
        // is not compared.
        if (c.step != FileStep::Open) {
            EXPECT_EQ(got.kind, c.kind) << c.path;
        }
        EXPECT_FALSE(got.bytes) << c.path;
    }
    // The refusal still carries the real size, 65, although no bytes come back.
    EXPECT_EQ(readWholeFile(dir.file("large").c_str(), kCap).size, kCap + 1);
    EXPECT_STREQ(platform::describeKind(FileKind::Fifo), "a pipe");
}

TEST(WholeFile, UnreadableWhenThePermissionsSaySo) {
    // Root passes the permission check even at mode 0, so the expected EACCES would not occur.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    testsupport::TempDir dir;
    write(dir.file("secret"), "x");
    ASSERT_EQ(::chmod(dir.file("secret").c_str(), 0), 0);
    const platform::FileContents got = readWholeFile(dir.file("secret").c_str(), kCap);
    EXPECT_EQ(got.failure, FileFailure::Unreadable);
    // The folder above is Unreadable too; the step and the error tell the two apart.
    EXPECT_EQ(got.step, FileStep::Open);
    EXPECT_EQ(got.error, EACCES);
}

TEST(WholeFile, AFileAtTheCapIsReadWhole) {
    testsupport::TempDir dir;
    std::string bytes(kCap, '\0');
    // Byte 0 is a NUL and byte 38 a newline (38 * 7 = 266, stored as 10), so a read that treats
    // the content as text shows up. The 64 values all differ, which exposes misplaced bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
    write(dir.file("full"), bytes);
    const platform::FileContents got = readWholeFile(dir.file("full").c_str(), kCap);
    ASSERT_EQ(got.failure, FileFailure::None);
    EXPECT_EQ(got.size, kCap);
    // Fatal, because the memcmp below reads kCap bytes from the result.
    ASSERT_EQ(got.length, kCap);
    EXPECT_EQ(std::memcmp(got.bytes.get(), bytes.data(), kCap), 0);
}

}  // namespace
