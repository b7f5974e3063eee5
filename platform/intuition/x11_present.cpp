// MIT-SHM puts into X windows, and the platform's reader of shared segments. Xlib's
// headers name types Window and Screen of their own, so this file keeps apart from
// the program's types of the same names (as xlib_watch.cpp does).
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <time.h>

#include <cstdint>
#include <new>
#include <unordered_map>

#include "bitmap.h"
#include "x11_present.h"

namespace platform::intuition {

struct X11Present {
    Display* display = nullptr;
    ::Window window = 0;
    GC gc = nullptr;
    Visual* visual = nullptr;
    int depth = 0;
};

namespace {

// A segment the server has attached, and the last put that reads it.
struct Attached {
    XShmSegmentInfo info{};
    unsigned long lastPut = 0;
};

// What the server of our windows has attached. One display serves every window.
struct SharedState {
    Display* display = nullptr;
    int completion = -1;  // the event type of a finished put
    std::unordered_map<int, Attached> segments;
};
SharedState shared;

bool attachFailed = false;
int trapError(Display*, XErrorEvent*) {
    attachFailed = true;
    return 0;
}

// The server attaches the segment (read only): one round trip, once per segment.
Attached* attach(Display* display, const SharedPixels& pixels) {
    auto found = shared.segments.find(pixels.segment);
    if (found != shared.segments.end()) return &found->second;
    Attached a;
    a.info.shmid = pixels.segment;
    a.info.shmaddr = const_cast<char*>(reinterpret_cast<const char*>(pixels.base));
    a.info.readOnly = True;
    XSync(display, False);
    attachFailed = false;
    int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(&trapError);
    const Status status = XShmAttach(display, &a.info);
    XSync(display, False);
    XSetErrorHandler(previous);
    if (!status || attachFailed) return nullptr;
    return &shared.segments.emplace(pixels.segment, a).first->second;
}

int64_t nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Until the server has processed the request `serial`: the completion events of our
// puts are taken off the queue as they come (nobody else wants them), which also
// tells Xlib how far the server got. Gives up after a second, or when the
// connection has broken.
void waitProcessed(Display* display, unsigned long serial) {
    const int64_t deadline = nowMs() + 1000;
    while (LastKnownRequestProcessed(display) < serial) {
        XEvent event;
        bool took = false;
        while (XCheckTypedEvent(display, shared.completion, &event)) took = true;
        if (took || LastKnownRequestProcessed(display) >= serial) continue;
        const int64_t left = deadline - nowMs();
        if (left <= 0) return;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left)) < 0 || (fd.revents & (POLLERR | POLLHUP))) return;
    }
}

void waitSegment(void* /*owner*/, int segment) {
    auto found = shared.segments.find(segment);
    if (!shared.display || found == shared.segments.end()) return;
    waitProcessed(shared.display, found->second.lastPut);
}

void forgetSegment(void* /*owner*/, int segment) {
    auto found = shared.segments.find(segment);
    if (!shared.display || found == shared.segments.end()) return;
    // Requests are processed in order: the detach comes after the puts that read it.
    XShmDetach(shared.display, &found->second.info);
    XFlush(shared.display);
    shared.segments.erase(found);
}

const SharedPixelsReader reader{nullptr, &waitSegment, &forgetSegment};

// Our pixels as X sees them: 32 bits per pixel, red in the third byte, blue in the
// first. SDL may give the window a DirectColor visual (for gamma ramps) with ramps
// that leave the values as they are; its pixels are laid out like TrueColor's.
bool sameLayout(Display* display, Visual* visual, int depth) {
    if (depth != 24 || (visual->c_class != TrueColor && visual->c_class != DirectColor) || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff || ImageByteOrder(display) != LSBFirst)
        return false;
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool fits = false;
    for (int i = 0; i < count; ++i) {
        if (formats[i].depth == 24) fits = formats[i].bits_per_pixel == 32;
    }
    if (formats) XFree(formats);
    return fits;
}

}  // namespace

X11Present* openX11Present(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
    Display* display = info.info.x11.display;
    if (!XShmQueryExtension(display)) return nullptr;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, info.info.x11.window, &attributes)) return nullptr;
    if (!sameLayout(display, attributes.visual, attributes.depth)) return nullptr;
    auto* present = new (std::nothrow) X11Present;
    if (!present) return nullptr;
    present->display = display;
    present->window = info.info.x11.window;
    present->visual = attributes.visual;
    present->depth = attributes.depth;
    present->gc = XCreateGC(display, present->window, 0, nullptr);
    // The copies never need the exposure events a plain copy would ask for.
    XSetGraphicsExposures(display, present->gc, False);
    if (!shared.display) {
        shared.display = display;
        shared.completion = XShmGetEventBase(display) + ShmCompletion;
    }
    return present;
}

void closeX11Present(X11Present* present) {
    if (!present) return;
    // On a broken connection Xlib frees the GC here and sends nothing.
    XFreeGC(present->display, present->gc);
    delete present;
}

bool putShared(X11Present* present, const SharedPixels& pixels, int sourceX, int sourceY, int x,
               int y, int width, int height) {
    if (present->display != shared.display) return false;
    Attached* segment = attach(present->display, pixels);
    if (!segment) return false;
    // The server knows rows only by the image's width: an image as wide as the row
    // pitch, of which the rectangle is put.
    const int rows = static_cast<int>((pixels.segmentBytes - pixels.offset) / pixels.bytesPerRow);
    XImage* image = XShmCreateImage(present->display, present->visual, present->depth, ZPixmap,
                                    const_cast<char*>(reinterpret_cast<const char*>(
                                        pixels.base + pixels.offset)),
                                    &segment->info, static_cast<unsigned>(pixels.bytesPerRow / 4),
                                    static_cast<unsigned>(rows));
    if (!image) return false;
    segment->lastPut = NextRequest(present->display);
    XShmPutImage(present->display, present->window, present->gc, image, sourceX, sourceY, x, y,
                 static_cast<unsigned>(width), static_cast<unsigned>(height), True);
    // The request goes now; the completion is waited for only before the segment is
    // written again.
    XFlush(present->display);
    image->data = nullptr;
    XDestroyImage(image);
    return true;
}

void startSharedReader() { platform::sharedPixelsReader() = &reader; }

void stopSharedReader() {
    platform::sharedPixelsReader() = nullptr;
    shared = SharedState{};
}

}  // namespace platform::intuition
