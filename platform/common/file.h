// One bounded read of a whole file. The file is opened without blocking, so a FIFO
// with no writer cannot stall the open, and anything but a regular file is refused
// by fstat before a byte is read; only a regular file of at most `cap` bytes is read.
// The failure comes back as data (what went wrong, at which step, the system's error,
// the file's kind and size) for each caller to word in its own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace platform {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// Bytes from malloc: a decoder may keep them as they are.
using FileBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

enum class FileFailure {
    None,
    NotFound,    // open: no such file (ENOENT, ENOTDIR)
    Unreadable,  // cannot be opened, examined or read, or is not a regular file
    TooLarge,    // more than the cap
    Empty,       // no bytes (at fstat, or none could be read)
    NoMemory,    // no memory for the bytes
};

enum class FileStep { Open, Examine, Read };

enum class FileKind { Regular, Directory, CharacterDevice, BlockDevice, Fifo, Socket, Other };

struct FileContents {
    FileFailure failure = FileFailure::None;
    FileStep step = FileStep::Open;   // where it failed
    int error = 0;                    // errno of the failing call, 0 when none failed
    FileKind kind = FileKind::Other;  // known from Examine on
    uint64_t size = 0;                // the size fstat gave, known from Examine on
    FileBytes bytes;                  // on success: `length` bytes
    size_t length = 0;                // below `size` when the file shrank while being read
};

FileContents readWholeFile(const char* path, uint64_t cap);

// A file the program reads from the folder it was started in (a relative name) is not
// there: said once for the run on stderr, naming that folder and the launcher that
// starts the program where its files are.
void sayRunFileMissing(const char* path);

// "a directory", "a pipe", ...: for messages.
const char* describeKind(FileKind kind);

}  // namespace platform
