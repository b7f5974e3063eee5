// A window's frames in memory that its window system reads itself (X11 shared
// memory): the one place that knows which image holds which frame and who may touch
// it. The device asks it for the image to draw the next frame into and says when
// that frame is submitted; graphics' copy into the window asks it to show the
// newest frame; the window system reads what it is told to put.
//
// Invariants:
//   - an image is Free (holds nothing to show), Drawing (the device's until its frame
//     is submitted), Drawn (holds frame `frame`, nobody reads it) or Reading (the
//     window system reads frame `frame` from it until read `ticket` is over);
//   - `newest` is the image of the newest frame submitted; it is never taken for
//     drawing while another image can be (with one image, only once its read is over);
//   - no image is taken for drawing while the window system reads it, and no memory
//     is let go of before the window system has forgotten it;
//   - a copy asked for (`show`) always puts the newest frame submitted, once the device
//     has drawn it, never a later or an earlier one; until then it waits in `asked`
//     and goes out at the next copy, the display wait, or before its image changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_memory.h"
#include "rastport.h"

namespace platform {

// The window system's side of frames in shared memory.
class FrameReader {
public:
    virtual ~FrameReader() = default;
    // The window system takes memory by descriptor (frame_memory.h); otherwise only
    // System V segments.
    virtual bool byDescriptor() const = 0;
    // Shows `span` of the frame in `memory` (rows `pitch` bytes apart from `offset`,
    // `rows` of them) in the window and returns at once: the ticket of the read still
    // running, or 0 when it is over already (the rows were copied another way).
    virtual uint64_t put(const FrameMemory& memory, size_t offset, size_t pitch, uint32_t rows,
                         const CopySpan& span) = 0;
    // Whether read `ticket` is over; with `wait`, once it is (bounded: a server that
    // does not answer is given up on).
    virtual bool readOver(uint64_t ticket, bool wait) = 0;
    // The memory is read no more: the window system lets go of it.
    virtual void forget(const FrameMemory& memory) = 0;
};

// The device's word on a submitted frame: 1 drawn, 0 not yet (never when waiting), -1
// it will never be (the device has said why).
struct FrameDevice {
    void* owner = nullptr;
    int (*drawn)(void* owner, uint64_t frame, bool wait) = nullptr;
};

class SharedFrames {
public:
    enum class State { Free, Drawing, Drawn, Reading };
    struct Image {
        FrameMemory memory;
        State state = State::Free;
        uint64_t frame = 0;   // what it holds (Drawn, Reading); 0: nothing
        uint64_t ticket = 0;  // the window system's last read of it (Reading)
    };
    // Where the rows of each image lie.
    struct Layout {
        size_t bytes = 0, offset = 0, pitch = 0;
        uint32_t width = 0, height = 0;
    };

    explicit SharedFrames(FrameReader* reader) : reader_(reader) {}
    ~SharedFrames();
    SharedFrames(const SharedFrames&) = delete;
    SharedFrames& operator=(const SharedFrames&) = delete;

    // The window system still reads these frames (its window is open).
    bool reading() const { return reader_ != nullptr; }
    // Fresh images, `count` of them (1 or 2), laid out as `layout`; those there were are
    // to be let go of by their holder first (takeBack). False when no memory could be
    // had (errno says why); none is kept then.
    bool make(uint32_t count, const Layout& layout);
    uint32_t count() const { return static_cast<uint32_t>(images_.size()); }
    const Image& image(uint32_t index) const { return images_[index]; }
    const Layout& layout() const { return layout_; }
    // The image of the newest frame submitted, or -1.
    int newest() const { return newest_; }

    // The image the next frame is drawn into, now the device's: of two, the one that
    // does not hold the newest frame, once the window system has read it; of one, once
    // the window system has read it, after the copy of its frame asked for went out.
    uint32_t take();
    // The frame drawn into `index` is submitted as `frame`: the newest from now on.
    void submitted(uint32_t index, uint64_t frame, FrameDevice device);
    // The batch that drew into `index` was dropped before the device ran it: the image
    // holds what it held before it was taken.
    void dropped(uint32_t index);
    // Asks for `span` of the newest frame in the window, put by the next flush that
    // finds it drawn. A copy asked for before goes first. False when there is no frame
    // here to show (the caller copies the bitmap's pixels).
    bool ask(const CopySpan& span);
    // The copy asked for goes out once its frame is drawn; `wait` waits for that.
    void flush(bool wait);
    // The window system reads no more (its window closes): what was asked for goes
    // out, every read is waited for and every memory forgotten by it.
    void readerGone();
    // Image `index` is the holder's to let go of (releaseFrameMemory), after the
    // window system's reads of it and its forgetting it; the image is gone from here.
    FrameMemory takeBack(uint32_t index);

private:
    void waitRead(Image& image);

    FrameReader* reader_;
    std::vector<Image> images_;
    std::vector<State> before_;  // each image's state before it was taken
    std::vector<uint64_t> frameBefore_;
    Layout layout_;
    int newest_ = -1;
    FrameDevice device_;
    bool asked_ = false;
    CopySpan askedSpan_{};
};

}  // namespace platform
