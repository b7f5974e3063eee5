// The ring of a window's frames in shared memory against a stand-in window system
// whose reads end when the test says so, and a stand-in device whose frames are drawn
// when the test says so.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "presenter.h"

namespace {

using platform::CopySpan;
using platform::FrameMemory;
using platform::SharedFrames;
using State = SharedFrames::State;

// Each put records the frame number written into the image's first row; its read runs
// until `over` reaches its ticket, or until it is waited for.
struct StandInServer : platform::FrameReader {
    std::vector<int> shown;
    std::vector<int> widths;  // of each put's span
    std::vector<const void*> forgotten;
    uint64_t tickets = 0, over = 0;
    std::vector<uint64_t> waitedFor;
    bool byDescriptor() const override { return true; }
    uint64_t put(const FrameMemory& memory, size_t offset, size_t, uint32_t,
                 const CopySpan& span) override {
        shown.push_back(memory.base[offset]);
        widths.push_back(span.w);
        return ++tickets;
    }
    bool readOver(uint64_t ticket, bool wait) override {
        if (wait && ticket > over) {
            waitedFor.push_back(ticket);
            over = ticket;
        }
        return ticket <= over;
    }
    void forget(const FrameMemory& memory) override { forgotten.push_back(memory.base); }
};

struct StandInDevice : platform::RingDevice {
    uint64_t drawnUpTo = 0;
    uint64_t never = 0;  // a frame that will never be drawn
    Drawn drawn(uint64_t frame, bool wait) override {
        if (frame == never) return wait ? Drawn::Never : Drawn::NotYet;
        if (wait && frame > drawnUpTo) drawnUpTo = frame;
        return frame <= drawnUpTo ? Drawn::Yes : Drawn::NotYet;
    }
};

constexpr SharedFrames::Layout kLayout{4096, 64, 128, 16, 8};
const CopySpan kAll{0, 0, 0, 0, 16, 8};

struct Ring {
    StandInServer server;
    StandInDevice device;
    SharedFrames frames{&server, nullptr};
    uint64_t submitted = 0;
    explicit Ring(uint32_t count) {
        EXPECT_TRUE(frames.make(count, kLayout));
        frames.attach(&device);
    }
    // Takes an image, draws frame n+1 into it (its number in the first row), submits.
    uint32_t drawNext() {
        const int index = frames.take();
        EXPECT_EQ(frames.image(index).state, State::Drawing);
        frames.image(index).memory.base[kLayout.offset] = static_cast<uint8_t>(++submitted);
        frames.submitted(index, submitted);
        return index;
    }
    void copy() {
        EXPECT_TRUE(frames.ask(kAll));
        frames.flush(false);
    }
};

TEST(SharedFrames, AFrameIsShownOnlyOnceDrawnAndAlwaysTheNewest) {
    for (uint32_t count : {1u, 2u}) {
        SCOPED_TRACE(count);
        Ring r(count);
        // Nothing submitted: nothing of the frames to show.
        EXPECT_FALSE(r.frames.ask(kAll));
        r.drawNext();
        r.copy();  // frame 1 is still being drawn
        EXPECT_TRUE(r.server.shown.empty());
        r.device.drawnUpTo = 1;
        r.frames.flush(false);
        EXPECT_EQ(r.server.shown, (std::vector<int>{1}));
        // Asked for and not yet drawn: the next copy waits for it and puts it first;
        // every copy shows its own frame, never a later one.
        r.server.over = r.server.tickets;
        r.drawNext();
        r.copy();
        EXPECT_EQ(r.server.shown, (std::vector<int>{1}));
        r.frames.flush(true);  // the display wait
        EXPECT_EQ(r.server.shown, (std::vector<int>{1, 2}));
        // A frame that will never be drawn is never shown half done.
        r.server.over = r.server.tickets;
        r.device.never = 3;
        r.drawNext();
        r.copy();
        r.frames.flush(true);
        EXPECT_EQ(r.server.shown, (std::vector<int>{1, 2}));
    }
}

TEST(SharedFrames, AnImageBeingReadIsNeverDrawnInto) {
    // Two images: the one holding the newest frame stays shown; the other is taken
    // once the server's read of it is over, waited for if need be.
    Ring two(2);
    two.device.drawnUpTo = 100;
    const uint32_t first = two.drawNext();
    two.copy();
    const uint32_t second = two.drawNext();
    EXPECT_NE(first, second);
    two.copy();
    EXPECT_EQ(two.frames.image(first).state, State::Reading);
    EXPECT_EQ(two.frames.image(second).state, State::Reading);
    EXPECT_EQ(two.drawNext(), first);
    EXPECT_EQ(two.server.waitedFor, (std::vector<uint64_t>{1}));
    EXPECT_EQ(two.frames.image(second).state, State::Reading);

    // One image: it is drawn into once the copy asked for is out and read.
    Ring one(1);
    one.drawNext();
    one.copy();  // not drawn yet: the take puts it first, then waits for the read
    EXPECT_EQ(one.drawNext(), 0u);
    EXPECT_EQ(one.server.shown, (std::vector<int>{1}));
    EXPECT_EQ(one.server.waitedFor, (std::vector<uint64_t>{1}));
}

// The image being drawn holds no frame to show: a copy asked meanwhile puts the
// newest frame of another image, or (the only image) none, and never the rows the
// device is writing. With one image (windows of over a million and a half pixels) the taken
// image is the one that held the newest frame.
TEST(SharedFrames, TheImageBeingDrawnIsNeverShown) {
    constexpr uint8_t kHalfDrawn = 0xEE;
    for (uint32_t count : {1u, 2u}) {
        SCOPED_TRACE(count);
        Ring r(count);
        r.device.drawnUpTo = 100;
        r.drawNext();
        r.copy();
        r.server.over = r.server.tickets;
        const int taken = r.frames.take();
        r.frames.image(taken).memory.base[kLayout.offset] = kHalfDrawn;
        EXPECT_NE(r.frames.newest(), taken);
        // Of two, frame 1 is shown again; of one, there is nothing here to show.
        EXPECT_EQ(r.frames.ask(kAll), count == 2);
        r.frames.flush(true);
        const std::vector<int> shown = count == 2 ? std::vector<int>{1, 1} : std::vector<int>{1};
        EXPECT_EQ(r.server.shown, shown);
        // Submitted, the frame is shown whole.
        r.frames.image(taken).memory.base[kLayout.offset] = 2;
        r.frames.submitted(taken, ++r.submitted);
        r.copy();
        EXPECT_EQ(r.server.shown.back(), 2);
    }
}

// A dropped batch never ran: the image it was to draw into holds what it held, and
// the newest frame is the one before, also when it was in that very image (one image).
TEST(SharedFrames, ADroppedBatchLeavesTheImageAsItWas) {
    for (uint32_t count : {1u, 2u}) {
        SCOPED_TRACE(count);
        Ring r(count);
        r.device.drawnUpTo = 100;
        const uint32_t drawn = r.drawNext();
        r.copy();
        r.server.over = r.server.tickets;
        const int taken = r.frames.take();
        r.frames.dropped(taken);
        EXPECT_EQ(r.frames.image(taken).state, count == 2 ? State::Free : State::Drawn);
        EXPECT_EQ(r.frames.newest(), static_cast<int>(drawn));
        EXPECT_EQ(r.frames.image(drawn).frame, 1u);
        r.copy();
        EXPECT_EQ(r.server.shown, (std::vector<int>{1, 1}));
        // The next frame is drawn and shown as if nothing had been dropped.
        r.drawNext();
        r.copy();
        EXPECT_EQ(r.server.shown, (std::vector<int>{1, 1, 2}));
    }
}

// A copy asked for while an earlier one waits for its frame does not replace it:
// every copy reaches the window, in the order asked, each with its own span and frame.
TEST(SharedFrames, EveryCopyAskedReachesTheWindowInOrder) {
    const CopySpan left{0, 0, 0, 0, 8, 8};
    for (uint32_t count : {1u, 2u}) {
        SCOPED_TRACE(count);
        Ring r(count);
        r.drawNext();
        // Two copies of frame 1, neither drawn yet when asked.
        EXPECT_TRUE(r.frames.ask(left));
        r.frames.flush(false);
        EXPECT_TRUE(r.frames.ask(kAll));
        r.frames.flush(false);
        r.device.drawnUpTo = 1;
        r.frames.flush(false);
        EXPECT_EQ(r.server.shown, (std::vector<int>{1, 1}));
        EXPECT_EQ(r.server.widths, (std::vector<int>{8, 16}));
    }
    // Of two images, the frame of a copy that waits is drawn into one while the next
    // frame is drawn into the other: that copy still puts its own frame, first, and
    // before its image is drawn into again.
    Ring r(2);
    r.device.drawnUpTo = 1;
    r.drawNext();
    r.copy();
    r.server.over = r.server.tickets;
    r.drawNext();
    r.copy();  // frame 2 waits
    r.drawNext();
    r.copy();  // frame 2 goes; frame 3 waits
    r.frames.flush(true);
    EXPECT_EQ(r.server.shown, (std::vector<int>{1, 2, 3}));
    r.server.over = r.server.tickets;
    r.drawNext();
    r.copy();      // frame 4 waits
    r.drawNext();  // frame 5 is submitted with no copy of it asked
    r.drawNext();  // frame 6 goes into frame 4's image
    EXPECT_EQ(r.server.shown, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SharedFrames, NoMemoryGoesBeforeTheServerHasLetGoOfIt) {
    Ring r(2);
    r.device.drawnUpTo = 100;
    const uint32_t index = r.drawNext();
    r.copy();
    const void* base = r.frames.image(index).memory.base;
    // Taken back: the read is waited for, the server forgets the memory, then it is
    // the caller's.
    const FrameMemory memory = r.frames.takeBack(index);
    EXPECT_EQ(memory.base, base);
    EXPECT_EQ(r.server.waitedFor, (std::vector<uint64_t>{1}));
    EXPECT_EQ(r.server.forgotten, (std::vector<const void*>{base}));
    EXPECT_EQ(r.frames.newest(), -1);
    platform::releaseFrameMemory(memory.base);

    // The window closes: what was asked goes out, every read ends, the server forgets
    // every memory; the device may go on drawing into them, unseen.
    Ring closing(2);
    closing.drawNext();
    closing.copy();
    closing.frames.readerGone();
    EXPECT_EQ(closing.server.shown, (std::vector<int>{1}));
    EXPECT_EQ(closing.server.forgotten.size(), 2u);
    EXPECT_FALSE(closing.frames.reading());
    EXPECT_FALSE(closing.frames.ask(kAll));
    EXPECT_EQ(closing.drawNext(), 1u);
}

}  // namespace
