// The first two steps: the file, read whole without blocking on what is not a
// regular file; then the five words of the module's header, each as the SPIR-V
// format requires. SPIRV-Tools checks some header words but lets others pass (the
// schema word, which drivers refuse), so all five are checked here, before it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "module_checks.h"

namespace spirv::detail {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

// Reads the whole file into `words`, or returns the failure. The file is opened
// without blocking, so a FIFO with no writer cannot stall the open, and it is refused
// by fstat before any read; only a regular file of an acceptable size is read.
}  // namespace

LoadedModule readWords(const char* path, std::vector<uint32_t>& words) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return failed(Failure::FileNotFound, prefixed(path, "no such file"));
        return failed(Failure::FileRead,
                      prefixed(path, std::string("cannot be opened: ") + std::strerror(error)));
    }
    FileDescriptor file(fd);

    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return failed(Failure::FileRead,
                      prefixed(path, std::string("cannot be examined: ") + std::strerror(errno)));
    }
    if (!S_ISREG(status.st_mode)) {
        return failed(Failure::FileRead,
                      prefixed(path, std::string("is ") + fileKind(status.st_mode) +
                                         ", not a shader file"));
    }
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    if (size == 0) return failed(Failure::FileRead, prefixed(path, "is empty"));
    if (size > kMaxShaderFileBytes) {
        return failed(Failure::FileRead,
                      prefixed(path, std::to_string(size) + " bytes, more than the limit of " +
                                         std::to_string(kMaxShaderFileBytes) + " bytes"));
    }
    if (size % 4 != 0) {
        return failed(Failure::FileRead,
                      prefixed(path, std::to_string(size) +
                                         " bytes, not a whole number of 32-bit words"));
    }

    words.assign(size / 4, 0);
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    uint64_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(file.get(), bytes + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed(Failure::FileRead,
                          prefixed(path, std::string("read failed: ") + std::strerror(errno)));
        }
        // The file shrank between fstat and read.
        if (got == 0) {
            return failed(Failure::FileRead,
                          prefixed(path, "ended after " + std::to_string(done) + " of " +
                                             std::to_string(size) + " bytes"));
        }
        done += static_cast<uint64_t>(got);
    }
    return {};
}

namespace {

constexpr uint32_t kMagic = 0x07230203;
constexpr uint32_t kMagicSwapped = 0x03022307;
constexpr size_t kHeaderWords = 5;
// Vulkan 1.1 takes SPIR-V 1.0 to 1.3.
constexpr uint32_t kNewestMinor = 3;

std::string hex(uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", word);
    return text;
}

}  // namespace

// Past the magic number, a bad header is refused as invalid SPIR-V, the same first
// line SPIRV-Tools' refusals get, followed by the word at fault.
LoadedModule checkHeader(const char* path, const std::vector<uint32_t>& words) {
    if (words.empty()) return failed(Failure::FileRead, prefixed(path, "is empty"));
    if (words.size() * 4 > kMaxShaderFileBytes) {
        return failed(Failure::FileRead,
                      prefixed(path, std::to_string(words.size() * 4) +
                                         " bytes, more than the limit of " +
                                         std::to_string(kMaxShaderFileBytes) + " bytes"));
    }
    if (words[0] == kMagicSwapped) {
        return failed(Failure::NotSpirv,
                      prefixed(path, "is a SPIR-V module of the other byte order"));
    }
    if (words[0] != kMagic) {
        return failed(Failure::NotSpirv,
                      prefixed(path, "is not a SPIR-V module (first word " + hex(words[0]) +
                                         ", not " + hex(kMagic) + ")"));
    }
    auto bad = [path](const std::string& why) {
        return failed(Failure::NotSpirv, prefixed(path, "invalid SPIR-V for Vulkan 1.1\n") +
                                             prefixed(path, why));
    };
    if (words.size() < kHeaderWords) {
        return bad(std::to_string(words.size()) + " words, shorter than the " +
                   std::to_string(kHeaderWords) + "-word header");
    }
    // The version word is 0, major, minor, 0, from the high byte down.
    const uint32_t version = words[1];
    const uint32_t major = (version >> 16) & 0xFF, minor = (version >> 8) & 0xFF;
    if ((version & 0xFF0000FFu) != 0) {
        return bad("header word 1, the version, is " + hex(version) +
                   ", not of the form 0x00MMmm00");
    }
    if (major != 1 || minor > kNewestMinor) {
        return bad("header word 1: version " + std::to_string(major) + "." +
                   std::to_string(minor) + "; Vulkan 1.1 takes SPIR-V 1.0 to 1." +
                   std::to_string(kNewestMinor));
    }
    // Word 2, the generator, may be anything. Every id used is below the bound, which
    // SPIRV-Tools checks once the bound itself is sane.
    if (words[3] == 0) return bad("header word 3, the id bound, is 0");
    if (words[4] != 0) {
        return bad("header word 4, the schema, is " + std::to_string(words[4]) + ", not 0");
    }
    return {};
}

}  // namespace spirv::detail
