#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "datatypes/datatypes_internal.h"

namespace platform::datatypes {
namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool readFile(const char* name, Bytes& data, size_t& size, std::string& why) {
    // Non-blocking, so that opening a FIFO with no writer returns at once; it is
    // then refused by the check below without ever being read.
    Fd file{::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        why = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        why = std::string("cannot examine: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        why = S_ISDIR(info.st_mode) ? "is a directory" : "is not a regular file";
        return false;
    }
    if (info.st_size == 0) {
        why = "is empty";
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > maxFileBytes) {
        why = "is larger than " + std::to_string(maxFileBytes >> 20) + " MiB";
        return false;
    }
    const size_t expected = static_cast<size_t>(info.st_size);
    Bytes buffer(static_cast<uint8_t*>(std::malloc(expected)));
    if (!buffer) {
        why = "out of memory reading the file";
        return false;
    }
    size_t got = 0;
    while (got < expected) {
        const ssize_t n = ::read(file.fd, buffer.get() + got, expected - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::string("cannot read: ") + std::strerror(errno);
            return false;
        }
        // The file shrank while being read: what there is, is the file.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) {
        why = "is empty";
        return false;
    }
    data = std::move(buffer);
    size = got;
    return true;
}

std::string checkSides(uint64_t width, uint64_t height) {
    if (width == 0 || height == 0) return "has a side of zero pixels";
    if (width > maxSide || height > maxSide) {
        return "is " + std::to_string(width) + "x" + std::to_string(height) +
               ", a side is over " + std::to_string(maxSide) + " pixels";
    }
    if (width * height > maxPixels) {
        return "is " + std::to_string(width) + "x" + std::to_string(height) + ", over " +
               std::to_string(maxPixels) + " pixels";
    }
    return {};
}

}  // namespace platform::datatypes
