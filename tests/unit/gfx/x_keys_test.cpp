// Which X key events in SDL's queue are keys SDL did not report, for the queues SDL 2
// and SDL 3 (under the SDL 2 interface) make of the same keys.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <deque>
#include <string>
#include <vector>

#include "xlib_watch.h"

namespace {

using platform::intuition::unreportedXKey;
using platform::intuition::XKey;

// One event of a queue: an X key event passed on (x), or SDL's own key event.
struct Queued {
    enum Kind { XPress, XRelease, SdlDown, SdlUp } kind;
    unsigned keycode;    // X events: the key code; SDL's: the scancode
    unsigned long time;  // X events: the server's time of the event
};

struct Case {
    const char* name;
    std::vector<Queued> queue;
    bool unreported;  // of the first event
    bool down;
};

constexpr unsigned kF13 = 8;  // a key code that xdotool lends a key the map lacks

const Case kCases[] = {
    // SDL 2 sends nothing for a key code it could not name at its start.
    {"sdl2NothingAfterIt", {{Queued::XPress, kF13, 100}}, true, true},
    {"sdl2ReleaseThenAnotherKey",
     {{Queued::XRelease, kF13, 100},
      {Queued::XPress, 38, 300},
      {Queued::SdlDown, SDL_SCANCODE_A, 0}},
     true,
     false},
    // A key SDL names is SDL's to report.
    {"namedBySdl", {{Queued::XPress, 202, 100}, {Queued::SdlDown, SDL_SCANCODE_F24, 0}}, false},
    // SDL 3 sends one of its own for every key, with no scancode where it has no name.
    {"sdl3NoScancode",
     {{Queued::XPress, kF13, 100}, {Queued::SdlDown, SDL_SCANCODE_UNKNOWN, 0}},
     true,
     true},
    {"sdl3ReleaseNoScancode",
     {{Queued::XRelease, 166, 100}, {Queued::SdlUp, SDL_SCANCODE_UNKNOWN, 0}},
     true,
     false},
    // Xlib's autorepeat, a release and a press of the same key at the same time, is no
    // release, behind SDL 3's nameless event as well.
    {"sdl2Autorepeat", {{Queued::XRelease, kF13, 100}, {Queued::XPress, kF13, 100}}, false},
    {"sdl3Autorepeat",
     {{Queued::XRelease, kF13, 100},
      {Queued::SdlUp, SDL_SCANCODE_UNKNOWN, 0},
      {Queued::XPress, kF13, 100},
      {Queued::SdlDown, SDL_SCANCODE_UNKNOWN, 0}},
     false},
    {"sdl3ReleaseThenLaterPress",
     {{Queued::XRelease, kF13, 100},
      {Queued::SdlUp, SDL_SCANCODE_UNKNOWN, 0},
      {Queued::XPress, kF13, 400}},
     true,
     false},
    // SDL's own key event is not an X one.
    {"sdlEventItself", {{Queued::SdlDown, SDL_SCANCODE_UNKNOWN, 0}}, false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UnreportedXKeys : public testing::TestWithParam<Case> {};

TEST_P(UnreportedXKeys, AreTheKeysNoSdlEventNames) {
    const Case& c = GetParam();
    std::deque<SDL_SysWMmsg> messages;  // stable addresses for the events to point at
    std::vector<SDL_Event> events;
    for (const Queued& q : c.queue) {
        SDL_Event event{};
        if (q.kind == Queued::XPress || q.kind == Queued::XRelease) {
            SDL_SysWMmsg& message = messages.emplace_back();
            message.subsystem = SDL_SYSWM_X11;
            message.msg.x11.event.type = q.kind == Queued::XPress ? KeyPress : KeyRelease;
            message.msg.x11.event.xkey.keycode = q.keycode;
            message.msg.x11.event.xkey.time = q.time;
            event.type = SDL_SYSWMEVENT;
            event.syswm.msg = &message;
        } else {
            event.type = q.kind == Queued::SdlDown ? SDL_KEYDOWN : SDL_KEYUP;
            event.key.keysym.scancode = static_cast<SDL_Scancode>(q.keycode);
        }
        events.push_back(event);
    }
    XKey key{};
    ASSERT_EQ(unreportedXKey(events.data(), static_cast<int>(events.size()), &key), c.unreported);
    if (c.unreported) {
        EXPECT_EQ(key.keycode, c.queue[0].keycode);
        EXPECT_EQ(key.down, c.down);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, UnreportedXKeys, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& c) {
                             return std::string(c.param.name);
                         });

}  // namespace
