// How a window's frames reach its screen: one presenter for each window, chosen once
// when the window opens, and the one place that knows each of its images and their
// states. A GPU context joins it when its target binds a bitmap the window shows
// (`join`), and from then on asks the side it joined (the ring, or its swapchain) for
// the image to draw the next frame into (`take`) and says when that frame is
// submitted; graphics' copy into the window hands the presenter the span asked for
// (`show`); the display wait has the copy asked for go out (`flush`); the window's
// close ends what the window system holds (`windowGone`).
//   - ReadbackFrames: the window holds no image of the frames; the device draws into
//     its own, and the copy takes the bitmap's pixels (read back) into the window;
//   - SharedFrames: a ring of images in memory the window system reads itself (X11
//     shared memory), drawn into straight by the device;
//   - SwapchainFrames: the device's swapchain on the window's surface, whose images
//     it draws into straight, or copies the frame into (SwapchainDevice).
//
// SharedFrames' invariants:
//   - an image is Free (holds nothing to show), Drawing (the device's until its frame
//     is submitted), Drawn (holds frame `frame`, nobody reads it) or Reading (the
//     window system reads frame `frame` from it until read `ticket` is over);
//   - `newest` is the image of the newest frame submitted; it is never taken for
//     drawing while another image can be (with one image, only once its read is over);
//   - no image is taken for drawing while the window system reads it, and no memory
//     is let go of before the window system has forgotten it;
//   - a copy asked for (`show`) always puts the newest frame submitted when it was
//     asked, once the device has drawn it, never a later or an earlier one; until then
//     it waits in `asked` (with its image) and goes out at the next copy, the display
//     wait, or before its image is drawn into or let go of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "frame_memory.h"
#include "rastport.h"
#include "settings.h"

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

// A GPU context's side of a ring it draws into (SharedFrames::attach): whether a
// frame it submitted has been drawn.
class RingDevice {
public:
    // NotYet only when not asked to wait; Never when its batch failed (said by the
    // device), so that the frame is never shown half drawn.
    enum class Drawn { Yes, NotYet, Never };
    virtual Drawn drawn(uint64_t frame, bool wait) = 0;

protected:
    ~RingDevice() = default;
};

// The processor's copy of the source's pixels (read back when a device draws it)
// through a window's sink, clamped to both; false when the sink's write failed.
bool copyPixels(RastPortSink* sink, BitMap* source, const CopySpan& asked);

// What `take` answers when the frame is drawn into the device's own image, not one
// of the window's (readback, or a swapchain that cannot be drawn into straight).
constexpr int kOwnImage = -1;

class SharedFrames;
class SwapchainFrames;

// A GPU context binding a bitmap of a window offers itself to the window's presenter
// (FramePresenter::join), which asks it for the device side that its images need:
// memory of the ring to draw into, or a swapchain on the window. A readback window
// asks for nothing.
class DeviceSides {
public:
    virtual void joinRing(SharedFrames& ring) = 0;
    virtual void joinSwapchain(SwapchainFrames& window) = 0;

protected:
    ~DeviceSides() = default;
};

class FramePresenter {
public:
    // `sink`: the window's processor copy, for frames that are not in an image here.
    explicit FramePresenter(RastPortSink* sink) : sink_(sink) {}
    virtual ~FramePresenter() = default;
    FramePresenter(const FramePresenter&) = delete;
    FramePresenter& operator=(const FramePresenter&) = delete;

    // A GPU context's target binds a bitmap whose frames this shows.
    virtual void join(DeviceSides& /*device*/) {}

    // graphics' copy of `source` into the window, `asked` as the program asked it:
    // clamped to the source and to what the window shows, then shown (or asked for,
    // to go out once drawn). The caller counts the copy, unless this is false: the
    // window's processor write failed (the sink said why).
    virtual bool show(BitMap* source, const CopySpan& asked) = 0;
    // The copy asked for goes out once its frame is drawn; `wait` waits for that.
    virtual void flush(bool /*wait*/) {}
    // The window is closing: what was asked for goes out, and the window system lets go
    // of every image. Nothing is shown after it.
    virtual void windowGone() { sink_ = nullptr; }
    // The window was given up on: it showed none of its last frames (rastport.h).
    bool showsNothing() const { return sink_ && sink_->blind; }

protected:
    bool copyPixels(BitMap* source, const CopySpan& asked) {
        return platform::copyPixels(sink_, source, asked);
    }
    RastPortSink* sink_;
};

// The window holds no image of the frames: each copy reads the bitmap's pixels.
class ReadbackFrames final : public FramePresenter {
public:
    using FramePresenter::FramePresenter;
    bool show(BitMap* source, const CopySpan& asked) override { return copyPixels(source, asked); }
};

// A GPU context's swapchain on a window: its images and each image's state. The
// window's SwapchainFrames owns it; it ends (its swapchain, then its surface) when the
// window closes or the context ends, whichever comes first.
class SwapchainDevice {
public:
    virtual ~SwapchainDevice() = default;
    // The context it belongs to, which alone draws into its images.
    virtual const void* owner() const = 0;
    // Shows the newest frame of `source`; false when nothing could be shown (said).
    virtual bool show(BitMap* source, const CopySpan& asked) = 0;
};

class SwapchainFrames final : public FramePresenter {
public:
    // `way`: Swapchain, or SwapchainCopy (no frame is drawn straight into its images).
    SwapchainFrames(RastPortSink* sink, FrameWay way) : FramePresenter(sink), way_(way) {}
    ~SwapchainFrames() override { device_.reset(); }
    void join(DeviceSides& device) override { device.joinSwapchain(*this); }
    // The frame through the swapchain of the GPU context that rendered it; a frame the
    // swapchain cannot show goes the processor's way.
    bool show(BitMap* source, const CopySpan& asked) override;
    void windowGone() override {
        device_.reset();
        FramePresenter::windowGone();
    }
    // The window's side of the swapchain: a Vulkan surface on it (`instance` a
    // VkInstance, `surface` a VkSurfaceKHR), and the size it shows now (false: it
    // shows nothing, the frame is skipped).
    bool makeSurface(void* instance, uint64_t* surface);
    bool drawableSize(int* width, int* height);
    SwapchainDevice* device() const { return device_.get(); }
    void attach(std::unique_ptr<SwapchainDevice> device) { device_ = std::move(device); }
    // The device's swapchain goes (its context ends).
    void detach() { device_.reset(); }
    // Frames may be drawn straight into the swapchain's images.
    bool drawnStraightIn() const { return way_ == FrameWay::Swapchain; }

private:
    FrameWay way_;
    std::unique_ptr<SwapchainDevice> device_;
};

class SharedFrames final : public FramePresenter {
public:
    enum class State { Free, Drawing, Drawn, Reading };
    struct Image {
        FrameMemory memory;
        State state = State::Free;
        uint64_t frame = 0;   // what it holds (Drawn, Reading); 0: nothing
        uint64_t ticket = 0;  // the window system's last read of it (Reading)
        // While Drawing: what it held before it was taken, for a batch dropped.
        State before = State::Free;
        uint64_t frameBefore = 0;
    };
    // Where the rows of each image lie.
    struct Layout {
        size_t bytes = 0, offset = 0, pitch = 0;
        uint32_t width = 0, height = 0;
    };

    SharedFrames(FrameReader* reader, RastPortSink* sink) : FramePresenter(sink), reader_(reader) {}
    ~SharedFrames() override;
    void join(DeviceSides& device) override { device.joinRing(*this); }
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
    // The image of the newest frame submitted, or -1.
    int newest() const { return newest_; }

    // The image the next frame is drawn into, now the device's: of two, the one that
    // does not hold the newest frame; of one, that one. Once the copy of its frame
    // asked for went out and the window system has read it.
    int take();
    // The frame drawn into `index` is submitted as `frame`: the newest from now on.
    void submitted(int index, uint64_t frame);
    // The device that draws the frames submitted here; null for none (they count as
    // drawn when submitted).
    void attach(RingDevice* device) { device_ = device; }
    // The batch that drew into `index` was dropped before the device ran it: the image
    // holds what it held before it was taken.
    void dropped(int index);
    // A frame drawn here by a device is asked for (ask) and goes out at once if it is
    // drawn (issuing it wakes the X server, which may then run its copy on this
    // thread's core first); any other source is copied by the processor.
    bool show(BitMap* source, const CopySpan& asked) override;
    // Asks for `span` of the newest frame in the window, put by the next flush that
    // finds it drawn. A copy asked for before goes first. False when there is no frame
    // here to show (the caller copies the bitmap's pixels).
    bool ask(const CopySpan& span);
    // The copy asked for goes out once its frame is drawn; `wait` waits for that.
    void flush(bool wait) override;
    // The window system reads no more (its window closes): what was asked for goes
    // out, every read is waited for and every memory forgotten by it.
    void readerGone();
    void windowGone() override {
        readerGone();
        FramePresenter::windowGone();
    }
    // Image `index` is the holder's to let go of (releaseFrameMemory), after the
    // window system's reads of it and its forgetting it; the image is gone from here.
    FrameMemory takeBack(uint32_t index);

private:
    void waitRead(Image& image);

    FrameReader* reader_;
    std::vector<Image> images_;
    Layout layout_;
    int newest_ = -1;
    RingDevice* device_ = nullptr;
    bool asked_ = false;
    int askedImage_ = -1;  // the image of the frame asked for
    CopySpan askedSpan_{};
};

}  // namespace platform
