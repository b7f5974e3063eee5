// Frame memory leaves nothing behind: a memory file's descriptor and mapping go when
// it is let go of, and a System V segment is marked removed from the moment it is
// made, so that no end of the process, however abrupt, leaves one in the system.
#include <gtest/gtest.h>

#include <sys/shm.h>

#include <cerrno>

#include "frame_memory.h"
#include "presenter.h"
#include "test_frame_memory.h"

namespace {

using platform::FrameMemory;
using testsupport::frameMemoryDescriptors;
using testsupport::frameMemoryMappings;

bool segmentExists(int id) {
    shmid_ds status{};
    return shmctl(id, IPC_STAT, &status) == 0;
}

TEST(FrameMemory, LetGoOfItLeavesNothing) {
    for (const bool byDescriptor : {true, false}) {
        SCOPED_TRACE(byDescriptor ? "memory file" : "segment");
        const int descriptors = frameMemoryDescriptors(), mappings = frameMemoryMappings();
        FrameMemory memory;
        ASSERT_TRUE(platform::makeFrameMemory(8192, byDescriptor, &memory)) << errno;
        ASSERT_NE(memory.base, nullptr);
        EXPECT_EQ(memory.bytes, 8192u);
        EXPECT_EQ(memory.base[0] | memory.base[8191], 0);
        memory.base[8191] = 1;
        if (byDescriptor) {
            EXPECT_GE(memory.descriptor, 0);
            EXPECT_EQ(memory.segment, -1);
            EXPECT_EQ(frameMemoryDescriptors(), descriptors + 1);
            EXPECT_EQ(frameMemoryMappings(), mappings + 1);
        } else {
            EXPECT_EQ(memory.descriptor, -1);
            ASSERT_GE(memory.segment, 0);
            // Attached here and already marked removed: it goes with its last attach.
            shmid_ds status{};
            ASSERT_EQ(shmctl(memory.segment, IPC_STAT, &status), 0);
            EXPECT_EQ(status.shm_nattch, 1u);
            EXPECT_NE(status.shm_perm.mode & SHM_DEST, 0u)
                << "segment " << memory.segment << " is not marked removed";
        }
        platform::releaseFrameMemory(memory.base);
        EXPECT_EQ(frameMemoryDescriptors(), descriptors);
        EXPECT_EQ(frameMemoryMappings(), mappings);
        if (!byDescriptor) {
            EXPECT_FALSE(segmentExists(memory.segment));
            // Nothing of ours stays where the test failed.
            shmctl(memory.segment, IPC_RMID, nullptr);
        }
    }
    // Null, and an address that is not frame memory, are nothing to let go of.
    platform::releaseFrameMemory(nullptr);
    int notFrameMemory = 0;
    platform::releaseFrameMemory(&notFrameMemory);
}

// A ring made anew for each new size of its window, as a resize does, holds a memory
// file for each image of now and none of the rings before, and none once it is gone.
TEST(FrameMemory, ARingMadeAnewKeepsOnlyTheImagesOfNow) {
    struct Server : platform::FrameReader {
        bool byDescriptor() const override { return true; }
        uint64_t put(const FrameMemory&, size_t, size_t, uint32_t,
                     const platform::CopySpan&) override {
            return 0;
        }
        bool readOver(uint64_t, bool) override { return true; }
        void forget(const FrameMemory&) override {}
    } server;
    const int before = frameMemoryDescriptors(), mapped = frameMemoryMappings();
    {
        platform::SharedFrames frames(&server, nullptr);
        for (const uint32_t count : {2u, 2u, 1u, 2u}) {
            for (uint32_t i = 0; i < frames.count(); ++i)
                platform::releaseFrameMemory(frames.takeBack(i).base);
            ASSERT_TRUE(frames.make(count, {4096 * count, 0, 64, 16, 64}));
            EXPECT_EQ(frameMemoryDescriptors(), before + int(count));
            EXPECT_EQ(frameMemoryMappings(), mapped + int(count));
        }
    }
    EXPECT_EQ(frameMemoryDescriptors(), before);
    EXPECT_EQ(frameMemoryMappings(), mapped);
}

}  // namespace
