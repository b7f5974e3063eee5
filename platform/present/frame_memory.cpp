// Frame memory by descriptor or by segment id (frame_memory.h). What was made is
// kept here by address, so that whoever lets it go needs only the address.
#include "frame_memory.h"

#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

// Makes shared memory for frames in one of two ways and records it in a table, from which
// releaseFrameMemory learns how to undo it. makeFrameMemory picks the way and enters the result;
// this lock guards the table, so made() is called with it held. The system calls themselves run
// outside the lock.
std::mutex madeLock;
std::unordered_map<void*, FrameMemory>& made() {
    static std::unordered_map<void*, FrameMemory> all;
    return all;
}

bool byMemoryFile(size_t bytes, FrameMemory* out) {
    const int fd = memfd_create("vorthane-frame", MFD_CLOEXEC);
    if (fd < 0) return false;
    void* base = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(bytes)) == 0)
        base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        // close may change errno, and the caller is to see why the sizing or mapping failed.
        const int why = errno;
        close(fd);
        errno = why;
        return false;
    }
    *out = FrameMemory{static_cast<uint8_t*>(base), bytes, fd, -1};
    return true;
}

bool bySegment(size_t bytes, FrameMemory* out) {
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* base = shmat(id, nullptr, 0);
    const int why = errno;
    // Marked removed whether or not the attach worked, so a failed attach leaves no segment
    // behind. errno was saved first because this call may overwrite it.
    shmctl(id, IPC_RMID, nullptr);
    if (base == reinterpret_cast<void*>(-1)) {
        errno = why;
        return false;
    }
    *out = FrameMemory{static_cast<uint8_t*>(base), bytes, -1, id};
    return true;
}

}  // namespace

bool makeFrameMemory(size_t bytes, bool byDescriptor, FrameMemory* out) {
    if (bytes == 0) {
        errno = EINVAL;
        return false;
    }
    if (!(byDescriptor ? byMemoryFile(bytes, out) : bySegment(bytes, out))) return false;
    std::lock_guard<std::mutex> hold(madeLock);
    made().emplace(out->base, *out);
    return true;
}

size_t frameMemoryFilesInUse() {
    std::lock_guard<std::mutex> hold(madeLock);
    size_t files = 0;
    for (const auto& [base, memory] : made()) files += memory.descriptor >= 0 ? 1 : 0;
    return files;
}

void releaseFrameMemory(void* base) {
    if (!base) return;
    FrameMemory memory;
    {
        std::lock_guard<std::mutex> hold(madeLock);
        auto found = made().find(base);
        if (found == made().end()) return;
        memory = found->second;
        // Erased before the unmapping: once unmapped, the address may be given to another thread's
        // new memory, whose emplace would fail on a leftover entry.
        made().erase(found);
    }
    if (memory.descriptor >= 0) {
        munmap(memory.base, memory.bytes);
        close(memory.descriptor);
    } else {
        shmdt(memory.base);
    }
}

}  // namespace platform
