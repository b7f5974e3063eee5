// A window's own way to its X server: MIT-SHM puts of frames in shared memory (the
// window's reader of its SharedFrames, presenter.h), and puts of pixels converted to
// the screen's. Xlib's headers name types Window and Screen of their own, so this
// file keeps apart from the program's types of the same names (as xlib_watch.cpp
// does).
// Before Xlib, whose macros take some of their names.
#include "hooks.h"
#include "presenter.h"
#include "report.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "bitmap.h"
#include "screen_pixels.h"
#include "x11_present.h"

namespace platform::intuition {

namespace {
// A segment the server has attached.
struct Attached {
    XShmSegmentInfo info{};
};
}  // namespace

struct X11Present final : FrameReader {
    bool byDescriptor() const override;
    uint64_t put(const FrameMemory& memory, size_t offset, size_t pitch, uint32_t rows,
                 const CopySpan& span) override;
    bool readOver(uint64_t ticket, bool wait) override;
    void forget(const FrameMemory& memory) override;

    Display* display = nullptr;
    ::Window window = 0;
    GC gc = nullptr;
    Visual* visual = nullptr;
    int depth = 0;
    // The server refused our shared memory once (said then): every frame of the
    // window goes through SDL's surface from then on.
    bool refused = false;
    // The server reads our frame memory as it is: MIT-SHM, and the visual's pixels
    // are our B, G, R, X bytes. Otherwise frames are converted on the way (putPixels).
    bool shares = false;
    int bitsPerPixel = 0;            // of the visual's pixmaps: 16 or 32
    PixelLayout layout;              // each channel's place in a pixel of the visual
    std::vector<uint8_t> converted;  // the rows of the last converted put
    // What the server has attached of this window's frames, by where it is mapped here.
    std::unordered_map<const void*, Attached> attached;
    // The rows of a frame the server cannot read itself go the processor's way.
    PixelsCopier copier{};
    uint64_t puts = 0;
};

namespace {

// What the server of our windows is. One display serves every window.
struct SharedState {
    Display* display = nullptr;
    int completion = -1;        // the event type of a finished put
    int opcode = -1;            // MIT-SHM's major opcode: the requests whose errors are ours
    bool byDescriptor = false;  // MIT-SHM 1.2: memory is passed by descriptor
    // An error the server answered one of our requests with, taken by onXError
    // instead of Xlib's default handler (which would end the process); 0 if none.
    int errorCode = 0;
};
SharedState shared;

int (*otherErrors)(Display*, XErrorEvent*) = nullptr;

// The connection has broken: Xlib's requests on it from now on may write into a
// request buffer it no longer has (and fault), so none is made.
bool broken(Display* display) { return xcb_connection_has_error(XGetXCBConnection(display)) != 0; }

// Errors of our MIT-SHM requests are ours to handle; any other goes to whoever
// handled errors before.
int onXError(Display* display, XErrorEvent* error) {
    if (display == shared.display && error->request_code == shared.opcode) {
        if (!shared.errorCode) shared.errorCode = error->error_code;
        return 0;
    }
    return otherErrors ? otherErrors(display, error) : 0;
}

std::string errorText(Display* display, int code) {
    char text[128] = "";
    XGetErrorText(display, code, text, sizeof text);
    return std::string(text) + " (code " + std::to_string(code) + ")";
}

// The window's frames go through SDL's surface from now on, and why is said once.
void refuse(X11Present* present, const std::string& why) {
    if (present->refused) return;
    present->refused = true;
    report<Report::INTUITION_SHARED_REFUSED>(why.c_str());
}

// The server attaches the memory, read only: by descriptor (which it maps itself,
// whatever IPC namespace it is in) or by segment id; one round trip, once per
// memory, its answer checked. A fault asked of XShmAttach hands the server memory it
// cannot map, so the refusal is the server's own.
Attached* attach(X11Present* present, const FrameMemory& pixels) {
    auto found = present->attached.find(pixels.base);
    if (found != present->attached.end()) return &found->second;
    Display* display = present->display;
    const bool injected = platform::faultAsked("XShmAttach");
    Attached a;
    a.info.shmaddr = const_cast<char*>(reinterpret_cast<const char*>(pixels.base));
    a.info.readOnly = True;
    if (pixels.descriptor >= 0) {
        xcb_connection_t* connection = XGetXCBConnection(display);
        // xcb sends the descriptor and closes it: it gets a copy of ours.
        const int fd = injected ? open("/dev/null", O_RDONLY | O_CLOEXEC)
                                : fcntl(pixels.descriptor, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            refuse(present, "cannot pass the frame's memory to the X server");
            return nullptr;
        }
        const uint32_t segment = xcb_generate_id(connection);
        xcb_generic_error_t* error =
            xcb_request_check(connection, xcb_shm_attach_fd_checked(connection, segment, fd, 1));
        if (broken(display)) {
            std::free(error);
            return nullptr;
        }
        if (error) {
            refuse(present, "the X server refused the frame's memory: " +
                                errorText(display, error->error_code));
            std::free(error);
            return nullptr;
        }
        a.info.shmseg = segment;
        a.info.shmid = -1;
    } else {
        a.info.shmid = injected ? -1 : pixels.segment;
        XSync(display, False);
        shared.errorCode = 0;
        const Status status = XShmAttach(display, &a.info);
        XSync(display, False);
        if (!status || shared.errorCode) {
            refuse(present, "the X server refused the frame's segment: " +
                                errorText(display, shared.errorCode));
            shared.errorCode = 0;
            return nullptr;
        }
    }
    return &present->attached.emplace(pixels.base, a).first->second;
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

// The bits per pixel of the visual's depth in the server's pixmaps, 0 when none.
int pixmapBits(Display* display, int depth) {
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    int bits = 0;
    for (int i = 0; i < count; ++i) {
        if (formats[i].depth == depth) bits = formats[i].bits_per_pixel;
    }
    if (formats) XFree(formats);
    return bits;
}

// Our pixels as X sees them: 32 bits per pixel, red in the third byte, blue in the
// first.
bool sameLayout(Display* display, const X11Present& p) {
    return p.depth == 24 && p.bitsPerPixel == 32 && p.visual->red_mask == 0xff0000 &&
           p.visual->green_mask == 0xff00 && p.visual->blue_mask == 0xff &&
           ImageByteOrder(display) == LSBFirst;
}

// Why frames cannot be shown in a visual of this depth: empty when they can.
std::string visualUnusable(Display* display, const Visual* visual, int depth) {
    const int bits = pixmapBits(display, depth);
    // SDL may give the window a DirectColor visual (for gamma ramps) with ramps that
    // leave the values as they are; its pixels are laid out like TrueColor's.
    const int kind = visual->c_class;
    if ((kind == TrueColor || kind == DirectColor) && (bits == 16 || bits == 32)) return {};
    static const char* const kinds[] = {"StaticGray",  "GrayScale", "StaticColor",
                                        "PseudoColor", "TrueColor", "DirectColor"};
    return "the X screen's visual (depth " + std::to_string(depth) + ", " +
           (kind >= 0 && kind < 6 ? kinds[kind] : "of an unknown class") + ", " +
           std::to_string(bits) +
           " bits a pixel) cannot show the frames; a TrueColor screen of depth 16, 24 or 30 can";
}

// A connection through a socket of this machine's (a Unix socket): only over one can
// the server be handed memory.
bool localConnection(Display* display) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(ConnectionNumber(display), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return true;
    return address.ss_family == AF_UNIX;
}

bool isX11(SDL_Window* window, SDL_SysWMinfo* info) {
    SDL_VERSION(&info->version);
    return SDL_GetWindowWMInfo(window, info) && info->subsystem == SDL_SYSWM_X11;
}

}  // namespace

bool probeXScreen(std::string* unusable) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const int screen = DefaultScreen(display);
    *unusable =
        visualUnusable(display, DefaultVisual(display, screen), DefaultDepth(display, screen));
    XCloseDisplay(display);
    return true;
}

X11Present* openX11Present(SDL_Window* window, bool share, std::string* unusable) {
    SDL_SysWMinfo info;
    if (!isX11(window, &info)) return nullptr;
    Display* display = info.info.x11.display;
    XWindowAttributes attributes{};
    if (broken(display) || !XGetWindowAttributes(display, info.info.x11.window, &attributes) ||
        broken(display))
        return nullptr;
    X11Present probe;
    probe.visual = attributes.visual;
    probe.depth = attributes.depth;
    probe.bitsPerPixel = pixmapBits(display, attributes.depth);
    *unusable = visualUnusable(display, attributes.visual, attributes.depth);
    if (!unusable->empty()) return nullptr;
    auto* present = new (std::nothrow) X11Present(probe);
    if (!present) return nullptr;
    present->display = display;
    present->window = info.info.x11.window;
    present->layout = {channelOfMask(attributes.visual->red_mask),
                       channelOfMask(attributes.visual->green_mask),
                       channelOfMask(attributes.visual->blue_mask)};
    present->shares = share && sameLayout(display, *present);
    // Said once, like a refusal: the frames go through SDL's window surface instead.
    if (present->shares && !XShmQueryExtension(display)) {
        refuse(present, "the X server has no shared memory extension (MIT-SHM)");
        present->shares = false;
    } else if (present->shares && !localConnection(display)) {
        refuse(present, "the X display is reached over the network, where the server cannot "
                        "read the program's memory");
        present->shares = false;
    }
    present->gc = XCreateGC(display, present->window, 0, nullptr);
    if (broken(display)) {
        delete present;
        return nullptr;
    }
    // The copies never need the exposure events a plain copy would ask for.
    XSetGraphicsExposures(display, present->gc, False);
    if (present->shares && !shared.display) {
        shared.display = display;
        shared.completion = XShmGetEventBase(display) + ShmCompletion;
        int event = 0, error = 0;
        XQueryExtension(display, "MIT-SHM", &shared.opcode, &event, &error);
        int major = 0, minor = 0;
        Bool pixmaps = False;
        shared.byDescriptor = XShmQueryVersion(display, &major, &minor, &pixmaps) &&
                              (major > 1 || (major == 1 && minor >= 2));
        otherErrors = XSetErrorHandler(&onXError);
    }
    return present;
}

void closeX11Present(X11Present* present, bool connected) {
    if (!present) return;
    // Its frames are forgotten by then (SharedFrames::readerGone).
    // Nothing is said to a server that has gone; its GC went with the connection.
    if (connected && !broken(present->display)) XFreeGC(present->display, present->gc);
    delete present;
}

bool X11Present::byDescriptor() const { return shared.byDescriptor; }

uint64_t X11Present::put(const FrameMemory& memory, size_t offset, size_t pitch, uint32_t rows,
                         const CopySpan& span) {
    // An error the server answered an earlier put with: the frames go the other way.
    if (shares && !refused && shared.errorCode) {
        refuse(this,
               "the X server refused a put of the frame: " + errorText(display, shared.errorCode));
    }
    Attached* segment = nullptr;
    if (shares && !refused && display == shared.display && !broken(display)) {
        segment = attach(this, memory);
        // The attach's round trip went through xcb, which Xlib does not watch: a break
        // it met is seen here, before Xlib writes into the broken connection.
        if (broken(display)) return 0;
    }
    if (!segment) {
        // The processor copies the rows into the window, and is done with them.
        const uint8_t* from = memory.base + offset + size_t(span.sy) * pitch + size_t(span.sx) * 4;
        if (copier.copy) copier.copy(copier.owner, from, pitch, span.dx, span.dy, span.w, span.h);
        return 0;
    }
    // The server knows rows only by the image's width: an image as wide as the row
    // pitch, of which the rectangle is put.
    XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap,
                                    reinterpret_cast<char*>(memory.base + offset), &segment->info,
                                    static_cast<unsigned>(pitch / 4), rows);
    if (!image) return 0;
    const uint64_t ticket = NextRequest(display);
    XShmPutImage(display, window, gc, image, span.sx, span.sy, span.dx, span.dy,
                 static_cast<unsigned>(span.w), static_cast<unsigned>(span.h), True);
    // The request goes now; its completion is waited for only before the memory is
    // written again.
    XFlush(display);
    image->data = nullptr;
    XDestroyImage(image);
    ++puts;
    return ticket;
}

bool X11Present::readOver(uint64_t ticket, bool wait) {
    if (broken(display) || LastKnownRequestProcessed(display) >= ticket) return true;
    if (!wait) return false;
    waitProcessed(display, ticket);
    return true;
}

void X11Present::forget(const FrameMemory& memory) {
    auto found = attached.find(memory.base);
    if (found == attached.end()) return;
    // Requests are processed in order: the detach comes after the puts that read it.
    if (!broken(display)) {
        XShmDetach(display, &found->second.info);
        XFlush(display);
    }
    attached.erase(found);
}

void setCopier(X11Present* present, PixelsCopier copier) { present->copier = copier; }
uint64_t sharedPuts(const X11Present* present) { return present ? present->puts : 0; }
FrameReader* readerOf(X11Present* present) { return sharesFrames(present) ? present : nullptr; }

void stopSharedReader() {
    if (shared.display) {
        int (*now)(Display*, XErrorEvent*) = XSetErrorHandler(otherErrors);
        // Someone took errors over after us and hands ours on: theirs stays.
        if (now != &onXError) XSetErrorHandler(now);
    }
    shared = SharedState{};
}

}  // namespace platform::intuition

namespace platform::intuition {

bool putPixels(X11Present* present, const uint8_t* pixels, size_t bytesPerRow, int x, int y,
               int width, int height) {
    if (broken(present->display)) return false;
    const size_t bytesPerPixel = size_t(present->bitsPerPixel) / 8;
    const size_t stride = (size_t(width) * bytesPerPixel + 3) / 4 * 4;
    present->converted.resize(stride * size_t(height));
    for (int row = 0; row < height; ++row) {
        const uint8_t* from = pixels + size_t(row) * bytesPerRow;
        uint8_t* to = present->converted.data() + size_t(row) * stride;
        for (int column = 0; column < width; ++column, from += 4) {
            const uint32_t value = screenPixel(from, present->layout);
            // Written in this machine's order; the image says which that is.
            if (bytesPerPixel == 4) {
                std::memcpy(to + size_t(column) * 4, &value, 4);
            } else {
                const uint16_t half = static_cast<uint16_t>(value);
                std::memcpy(to + size_t(column) * 2, &half, 2);
            }
        }
    }
    XImage* image = XCreateImage(
        present->display, present->visual, static_cast<unsigned>(present->depth), ZPixmap, 0,
        reinterpret_cast<char*>(present->converted.data()), static_cast<unsigned>(width),
        static_cast<unsigned>(height), 32, static_cast<int>(stride));
    if (!image) return false;
    image->byte_order = LSBFirst;
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) image->byte_order = MSBFirst;
    XPutImage(present->display, present->window, present->gc, image, 0, 0, x, y,
              static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(present->display);
    image->data = nullptr;
    XDestroyImage(image);
    return true;
}

bool hasOurBytes(const X11Present* present) { return sameLayout(present->display, *present); }

bool sharesFrames(const X11Present* present) {
    return present && present->shares && !present->refused;
}

}  // namespace platform::intuition
