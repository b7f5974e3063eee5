/*
 * Reads a regular file into one malloc'd block and reports every outcome through the returned
 * FileContents. The path is opened, examined through the open descriptor and then read, so the
 * kind and size checked belong to the same file that is read. Each failure leaves through one
 * helper that records the step, while the descriptor closes itself on return. The remaining
 * functions word a file kind and report a missing relative path.
 */
#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "report.h"

namespace platform {
namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

FileKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISCHR(mode)) return FileKind::CharacterDevice;
    if (S_ISBLK(mode)) return FileKind::BlockDevice;
    if (S_ISFIFO(mode)) return FileKind::Fifo;
    if (S_ISSOCK(mode)) return FileKind::Socket;
    return FileKind::Other;
}

// Moves out of the caller's `out`, so it must be returned at once. An `error` of 0 marks a refusal
// where no system call failed.
FileContents failed(FileContents& out, FileFailure failure, FileStep step, int error = 0) {
    out.failure = failure;
    out.step = step;
    out.error = error;
    return std::move(out);
}

}  // namespace

FileContents readWholeFile(const char* path, uint64_t cap) {
    FileContents out;
    Fd file{::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        const int error = errno;
        const bool missing = error == ENOENT || error == ENOTDIR;
        return failed(out, missing ? FileFailure::NotFound : FileFailure::Unreadable,
                      FileStep::Open, error);
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return failed(out, FileFailure::Unreadable, FileStep::Examine, errno);
    out.kind = kindOf(info.st_mode);
    out.size = static_cast<uint64_t>(info.st_size);
    if (out.kind != FileKind::Regular)
        return failed(out, FileFailure::Unreadable, FileStep::Examine);
    // Tested before the allocation, since malloc(0) may return null and would pass for NoMemory.
    if (out.size == 0) return failed(out, FileFailure::Empty, FileStep::Examine);
    if (out.size > cap) return failed(out, FileFailure::TooLarge, FileStep::Examine);

    const size_t expected = static_cast<size_t>(out.size);
    FileBytes buffer(static_cast<uint8_t*>(std::malloc(expected)));
    if (!buffer) return failed(out, FileFailure::NoMemory, FileStep::Read);
    size_t got = 0;
    // One read may deliver less than asked: with 10 bytes expected, 6 and then 4 end the loop.
    // Bytes appended after fstat are not read.
    while (got < expected) {
        const ssize_t n = ::read(file.fd, buffer.get() + got, expected - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(out, FileFailure::Unreadable, FileStep::Read, errno);
        }
        // The file shrank while being read: the caller sees length below size.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) return failed(out, FileFailure::Empty, FileStep::Read);
    // Attached only here, so a failed result has null `bytes` and zero `length`, even when `size`
    // is set.
    out.bytes = std::move(buffer);
    out.length = got;
    return out;
}

const char* describeKind(FileKind kind) {
    switch (kind) {
        case FileKind::Regular: return "a regular file";
        case FileKind::Directory: return "a directory";
        case FileKind::CharacterDevice: return "a character device";
        case FileKind::BlockDevice: return "a block device";
        case FileKind::Fifo: return "a pipe";
        case FileKind::Socket: return "a socket";
        case FileKind::Other: break;
    }
    return "not a regular file";
}

void sayRunFileMissing(const char* path) {
    // An absolute path does not depend on the starting folder.
    if (!path || path[0] == '/') return;
    char folder[4096];
    reportOnce<Report::RUN_FILE_MISSING>(path, ::getcwd(folder, sizeof folder) ? folder : "(unknown)");
}

}  // namespace platform
