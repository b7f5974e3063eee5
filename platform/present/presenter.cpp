// The presenters of a window's frames (presenter.h).
#include "presenter.h"

#include <cerrno>

#include "report.h"

namespace platform {

namespace {

// The copy clamped to the source and to what the window offers now; empty when the
// window offers nothing (its sink said why).
CopySpan clampToWindow(RastPortSink* sink, const BitMap* source, const CopySpan& asked) {
    int width = 0, height = 0;
    if (!sink || !sink->extent(sink->owner, &width, &height)) return CopySpan{0, 0, 0, 0, 0, 0};
    return clampCopy(asked, static_cast<int>(source->width), static_cast<int>(source->height),
                     width, height);
}

// The processor's copy of a span already clamped.
bool writePixels(RastPortSink* sink, BitMap* source, const CopySpan& c) {
    if (c.empty()) return true;
    // Waits for any GPU work on the source, so that the copy shows the finished frame.
    const uint8_t* pixels = bitmapPixels(source);
    return sink->write(sink->owner, pixels + size_t(c.sy) * source->bytesPerRow + size_t(c.sx) * 4,
                       source->bytesPerRow, c.dx, c.dy, c.w, c.h);
}

}  // namespace

bool copyPixels(RastPortSink* sink, BitMap* source, const CopySpan& asked) {
    return writePixels(sink, source, clampToWindow(sink, source, asked));
}

bool SwapchainFrames::show(BitMap* source, const CopySpan& asked) {
    if (!source->gpu.owner) {
        // Nothing rendered it: the window's swapchain has nothing to show.
        reportOnce<Report::GRAPHICS_NOT_RENDERED>();
        return true;
    }
    // Only the context whose swapchain the window has shows its frames there.
    const bool ours = device_ && device_->owner() == source->gpu.owner;
    if (device_ && !ours) reportOnce<Report::NOVA_WINDOW_TAKEN>();
    // A frame the swapchain cannot show (none can be made for the window's surface,
    // say, or another context presents here) goes the processor's way where the window
    // has one. The copy counts either way, so that a frame limit ends a run whose
    // window shows nothing, after the reason was said.
    if (!ours || !device_->show(source, asked)) copyPixels(source, asked);
    return true;
}

bool SwapchainFrames::makeSurface(void* instance, uint64_t* surface) {
    return sink_ && sink_->makeSurface && sink_->makeSurface(sink_->owner, instance, surface);
}

bool SwapchainFrames::drawableSize(int* width, int* height) {
    return sink_ && sink_->drawableSize && sink_->drawableSize(sink_->owner, width, height);
}

bool SharedFrames::show(BitMap* source, const CopySpan& asked) {
    const CopySpan c = clampToWindow(sink_, source, asked);
    if (c.empty()) return true;
    if (source->gpu.owner && source->presenter.get() == this && ask(c)) {
        flush(false);
        return true;
    }
    return writePixels(sink_, source, c);
}

SharedFrames::~SharedFrames() {
    readerGone();
    for (uint32_t i = 0; i < count(); ++i) releaseFrameMemory(takeBack(i).base);
}

bool SharedFrames::make(uint32_t count, const Layout& layout) {
    std::vector<Image> made(count);
    for (Image& image : made) {
        if (!makeFrameMemory(layout.bytes, reader_ && reader_->byDescriptor(), &image.memory)) {
            const int why = errno;
            for (Image& undo : made) releaseFrameMemory(undo.memory.base);
            errno = why;
            return false;
        }
    }
    images_ = std::move(made);
    layout_ = layout;
    newest_ = -1;
    asked_ = false;
    askedImage_ = -1;
    return true;
}

void SharedFrames::waitRead(Image& image) {
    if (image.state != State::Reading) return;
    if (reader_) reader_->readOver(image.ticket, true);
    image.state = State::Drawn;
}

int SharedFrames::take() {
    const int index = count() == 2 && newest_ == 0 ? 1 : 0;
    // The image holds the frame of the copy asked for (the only image, or the newest
    // frame went into the other one since): it goes out first.
    if (asked_ && askedImage_ == index) flush(true);
    Image& image = images_[index];
    // Taken already for this frame (the bitmap's pixels went into it first).
    if (image.state == State::Drawing) return index;
    waitRead(image);
    image.before = image.state;
    image.frameBefore = image.frame;
    image.state = State::Drawing;
    if (newest_ == index) newest_ = -1;
    return index;
}

void SharedFrames::submitted(int index, uint64_t frame) {
    Image& image = images_[index];
    image.state = State::Drawn;
    image.frame = frame;
    newest_ = index;
}

void SharedFrames::dropped(int index) {
    Image& image = images_[index];
    if (image.state != State::Drawing) return;
    image.state = image.before == State::Free ? State::Free : State::Drawn;
    image.frame = image.frameBefore;
    if (newest_ < 0 && image.frame) newest_ = index;
}

bool SharedFrames::ask(const CopySpan& span) {
    if (!reader_ || newest_ < 0 || span.empty()) return false;
    // Copies reach the window in the order they were asked for, each with its frame.
    flush(true);
    asked_ = true;
    askedImage_ = newest_;
    askedSpan_ = span;
    return true;
}

void SharedFrames::flush(bool wait) {
    if (!asked_) return;
    if (askedImage_ < 0 || !reader_) {
        asked_ = false;
        return;
    }
    Image& image = images_[askedImage_];
    using Drawn = RingDevice::Drawn;
    const Drawn drawn = device_ ? device_->drawn(image.frame, wait) : Drawn::Yes;
    if (drawn == Drawn::NotYet) return;
    asked_ = false;
    // A frame that will never be drawn is never shown half done.
    if (drawn == Drawn::Never) return;
    // A read of the same image still running is over before the next is asked for.
    waitRead(image);
    const uint64_t ticket =
        reader_->put(image.memory, layout_.offset, layout_.pitch, layout_.height, askedSpan_);
    if (ticket) {
        image.state = State::Reading;
        image.ticket = ticket;
    }
}

void SharedFrames::readerGone() {
    if (!reader_) return;
    flush(true);
    for (Image& image : images_) {
        waitRead(image);
        if (image.memory.base) reader_->forget(image.memory);
    }
    reader_ = nullptr;
}

FrameMemory SharedFrames::takeBack(uint32_t index) {
    Image& image = images_[index];
    if (asked_ && askedImage_ == static_cast<int>(index)) flush(true);
    waitRead(image);
    if (reader_ && image.memory.base) reader_->forget(image.memory);
    const FrameMemory memory = image.memory;
    image = Image{};
    if (newest_ == static_cast<int>(index)) newest_ = -1;
    return memory;
}

}  // namespace platform
