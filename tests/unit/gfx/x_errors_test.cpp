// An error the X server answers a request with, once intuition is open: said once for
// each request and error, by the request's name, and the process goes on. Xlib's own
// handler would end it with exit(1). Xlib's types (Window, Screen) live in this file
// apart from the platform's of the same names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "exec.h"
#include "test_xvfb.h"

namespace {

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(XRequestErrors, AreSaidOnceByNameAndTheRunGoesOn) {
    pid_t xvfb = testsupport::startOwnXvfb("640x480x24");
    ASSERT_GT(xvfb, 0);
    unsetenv("SDL_VIDEODRIVER");
    Library* intuition = IExec->OpenLibrary("intuition.library", 0);
    ASSERT_NE(intuition, nullptr);
    // A connection of the test's own: the handler is the process's, for every display.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const ::Window unmapped =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    testing::internal::CaptureStderr();
    // The focus on a window that is not viewable: the server refuses it (BadMatch), as
    // it does under a window manager that has not shown the window's frame yet.
    for (int i = 0; i < 3; ++i) {
        XSetInputFocus(display, unmapped, RevertToNone, CurrentTime);
        XSync(display, False);
    }
    // An extension's request, named by the extension's own table.
    XShapeCombineMask(display, unmapped + 1000, ShapeBounding, 0, 0, None, ShapeSet);
    XSync(display, False);
    // Another error of the same request is said too.
    XSetInputFocus(display, unmapped + 1000, RevertToNone, CurrentTime);
    XSync(display, False);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(said, "the X server refused X_SetInputFocus: BadMatch"), 1u) << said;
    EXPECT_EQ(count(said, "the X server refused X_SetInputFocus: BadWindow"), 1u) << said;
    EXPECT_EQ(count(said, "the X server refused X_ShapeMask: BadWindow"), 1u) << said;
    EXPECT_EQ(count(said, "vorthane: intuition: "), 3u) << said;
    XDestroyWindow(display, unmapped);
    XCloseDisplay(display);
    IExec->CloseLibrary(intuition);
    testsupport::stopOwnXvfb(xvfb);
}

}  // namespace
