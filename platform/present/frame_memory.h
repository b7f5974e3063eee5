// Memory for frames that the window system reads itself: a memory file (memfd) whose
// descriptor is passed to the X server, or, for a server that cannot take
// descriptors, a System V shared-memory segment known by its id. A descriptor needs
// no IPC namespace in common with the server and leaves nothing behind when the
// process ends; a segment is marked removed as soon as it is attached here, so that
// it goes with the last process that has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct FrameMemory {
    uint8_t* base = nullptr;  // mapped here, zeroed
    size_t bytes = 0;
    int descriptor = -1;  // the memory file's, or -1
    int segment = -1;     // the System V segment's id, or -1
};

// `bytes` of fresh memory, by descriptor when `byDescriptor`. False when none can be
// had (the system's limits); errno says why.
bool makeFrameMemory(size_t bytes, bool byDescriptor, FrameMemory* out);
// Lets the memory mapped at `base` go: unmapped, its descriptor closed. Null does
// nothing.
void releaseFrameMemory(void* base);
// How many memory files made here are not released yet (each holds a descriptor).
size_t frameMemoryFilesInUse();

}  // namespace platform
