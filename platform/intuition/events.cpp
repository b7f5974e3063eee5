// intuition's events: SDL's events become messages on the windows' ports.
//
// SDL's events are turned into messages only when the program polls (SetSignal) or
// drains (GetMsg) a port: exec calls our pump first. Messages come from a pool of
// each window, so an event costs no allocation; when a window's pool is empty, the
// remaining events wait in SDL's own queue until the program replies.
//
// Every key the window system reports is a raw key: SDL's key events, and on X11 the
// keys SDL drops (xlib_watch.h). The releases SDL makes up when the keyboard leaves
// the window (it lets go of every key it holds down, then says the focus is lost) are
// not keys anyone released, and are not passed on: Esc held while the keyboard goes
// to another window does not end the run.
#include <SDL.h>

#include <bitset>

#include "exec_internal.h"
#include "intuition.h"
#include "keymap.h"
#include "rawkeys.h"
#include "window_state.h"
#include "xlib_watch.h"

namespace platform::intuition {
namespace {

namespace ex = platform::exec;

bool poolEmpty(const WindowState* state) { return state->pool.head == nullptr; }

// How far the pump looks behind the event it delivers: SDL's made-up releases are one
// per key held down, and no keyboard holds this many at once.
constexpr int kLookAhead = 64;

// X keys SDL does not report that are held down now, so that their next press is a
// repeat.
std::bitset<256> xKeysDown;

// A release SDL made up: the release is one of a run of releases that ends with the
// loss of the keyboard's focus, all queued in one pump. A user's own release never
// comes in that place: SDL reads the focus change last of its pump (X11, and Wayland
// sends no key after the keyboard has left).
bool madeUpRelease(const SDL_Event* ahead, int count) {
    int i = 1;
    while (i < count && ahead[i].type == SDL_KEYUP) ++i;
    return i < count && ahead[i].type == SDL_WINDOWEVENT &&
           ahead[i].window.event == SDL_WINDOWEVENT_FOCUS_LOST;
}

bool postKey(WindowState* state, uint16_t raw, bool up, uint16_t qualifier) {
    return post(state, IDCMP_RAWKEY, static_cast<uint16_t>(raw | (up ? IECODE_UP_PREFIX : 0)),
                qualifier);
}

// The window a key event belongs to: the one it names, else the one with the keyboard,
// else the first open window.
WindowState* keyTarget(Uint32 id) {
    if (WindowState* state = byId(id)) return state;
    if (SDL_Window* focus = SDL_GetKeyboardFocus()) {
        if (WindowState* state = byId(SDL_GetWindowID(focus))) return state;
    }
    return openWindows().empty() ? nullptr : openWindows().front();
}

// Turns one SDL event, ahead[0], into messages; the rest of `ahead` (count events in
// all) is what SDL queued after it. False when a window it concerns has no free
// message: the event must stay queued.
bool deliver(const SDL_Event* ahead, int count) {
    const SDL_Event& event = ahead[0];
    switch (event.type) {
        case SDL_QUIT:
            // The session ending, or SDL's word that the compositor's connection failed
            // (told here, before the close it becomes): every window is asked to close.
            displayGone();
            for (WindowState* state : openWindows()) {
                if ((state->idcmp & IDCMP_CLOSEWINDOW) && poolEmpty(state)) return false;
            }
            for (WindowState* state : openWindows()) post(state, IDCMP_CLOSEWINDOW, 0, 0);
            return true;
        case SDL_WINDOWEVENT: {
            WindowState* state = byId(event.window.windowID);
            if (!state) return true;
            // The new size is the window's in pixels, whatever SDL's event says (its
            // size in units, or in pixels under SDL 3). A new scale alone (the window
            // on an output of another density) is a new size too, whichever window
            // event comes with it.
            if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || pixelSizeChanged(state)) {
                if ((state->idcmp & IDCMP_NEWSIZE) && poolEmpty(state)) return false;
                setInnerSize(state);
                post(state, IDCMP_NEWSIZE, 0, 0);
            }
            switch (event.window.event) {
                case SDL_WINDOWEVENT_CLOSE: return post(state, IDCMP_CLOSEWINDOW, 0, 0);
                case SDL_WINDOWEVENT_EXPOSED: return post(state, IDCMP_REFRESHWINDOW, 0, 0);
                default: return true;
            }
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const uint16_t raw = rawKeyOf(event.key.keysym.scancode);
            if (raw == rawkey::None) return true;
            const bool up = event.type == SDL_KEYUP;
            if (up && madeUpRelease(ahead, count)) return true;
            WindowState* state = keyTarget(event.key.windowID);
            if (!state) return true;
            uint16_t qualifier = qualifierOf(event.key.keysym.mod);
            if (!up && event.key.repeat) qualifier |= QUALIFIER_REPEAT;
            return postKey(state, raw, up, qualifier);
        }
        case SDL_SYSWMEVENT: {
            XKey key{};
            if (!unreportedXKey(ahead, count, &key)) return true;
            WindowState* state = keyTarget(0);
            if (!state) return true;
            uint16_t qualifier = qualifierOf(static_cast<uint16_t>(SDL_GetModState()));
            if (key.down && xKeysDown[key.keycode]) qualifier |= QUALIFIER_REPEAT;
            if (!postKey(state, rawkey::extraOfXKeycode(key.keycode), !key.down, qualifier))
                return false;
            xKeysDown[key.keycode] = key.down;
            return true;
        }
        default: return true;
    }
}

}  // namespace

void initMessages(WindowState* state) {
    ex::initPort(&state->pool, ex::noSignal);
    for (IntuiMessage& message : state->messages) {
        message.replyPort = &state->pool;
        ex::putMsg(&state->pool, &message);
    }
}

bool post(WindowState* state, uint32_t messageClass, uint16_t code, uint16_t qualifier) {
    if (!(state->idcmp & messageClass)) return true;
    Message* free = state->pool.head;
    if (!free) return false;
    state->pool.head = free->next;
    if (!state->pool.head) state->pool.tail = nullptr;
    auto* message = static_cast<IntuiMessage*>(free);
    message->Class = messageClass;
    message->Code = code;
    message->Qualifier = qualifier;
    message->IAddress = nullptr;
    message->window = &state->window;
    ex::putMsg(&state->userPort, message);
    return true;
}

void pumpEvents(void* /*context*/) {
    // A quit signal (exec took it, perhaps before any window was open) asks every
    // window to close, like SDL_QUIT below.
    if (ex::quitRequested()) {
        for (WindowState* state : openWindows()) state->closePending = true;
        ex::quitDelivered();
    }
    // Every window of a display that has gone is asked once to close.
    const bool lost = displayGone();
    for (WindowState* state : openWindows()) {
        if (lost && !state->lossSeen) state->lossSeen = state->closePending = true;
        if (state->closePending && post(state, IDCMP_CLOSEWINDOW, 0, 0))
            state->closePending = false;
    }
    // Nothing more comes from a display that has gone; SDL would only wait on it.
    if (lost) return;
    if (!whileConnected(
            [](void*) {
                SDL_PumpEvents();
                return true;
            },
            nullptr)) {
        return;
    }
    SDL_Event ahead[kLookAhead];
    // One at a time, so an event that cannot be delivered yet stays first in line.
    int count = 0;
    while ((count = SDL_PeepEvents(ahead, kLookAhead, SDL_PEEKEVENT, SDL_FIRSTEVENT,
                                   SDL_LASTEVENT)) > 0) {
        if (!deliver(ahead, count)) break;
        SDL_PeepEvents(ahead, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
}

}  // namespace platform::intuition
