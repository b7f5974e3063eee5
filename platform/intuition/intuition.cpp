// intuition.library on SDL2: windows, the messages they post, the method call.
//
// SDL's events are turned into messages only when the program polls (SetSignal) or
// drains (GetMsg) a port: exec calls our pump first. Messages come from a pool of
// each window, so an event costs no allocation; when a window's pool is empty, the
// remaining events wait in SDL's own queue until the program replies.
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bitmap.h"
#include "exec/exec_internal.h"
#include "hooks.h"
#include "intuition.h"
#include "intuition/intuition_internal.h"
#include "keymap.h"
#include "object.h"
#include "rawkeys.h"

namespace ex = platform::exec;

// Messages a window can have out at once before further events wait in SDL's queue.
constexpr int kPoolSize = 256;

struct WindowState {
    Window window{};
    SDL_Window* sdl = nullptr;
    Uint32 sdlId = 0;
    RastPort rastPort{};
    // The layout of the window's surface; the pixels are SDL's, fetched at copy time.
    BitMap layout{};
    Screen screen{};
    MsgPort userPort{};
    int signalBit = -1;
    // Free messages wait here; it is the reply port of every message of the pool.
    MsgPort pool{};
    IntuiMessage messages[kPoolSize]{};
    uint32_t idcmp = 0;
    // Copies left before the frame limit closes the window; 0 means no limit.
    unsigned long framesLeft = 0;
    bool closePending = false;
};

namespace {

std::vector<WindowState*>& openWindows() {
    static std::vector<WindowState*> windows;
    return windows;
}

WindowState* byId(Uint32 id) {
    for (WindowState* state : openWindows()) {
        if (state->sdlId == id) return state;
    }
    return nullptr;
}

bool poolEmpty(const WindowState* state) { return state->pool.head == nullptr; }

// Posts one message when the window asked for its class; false when the pool is empty
// (the caller leaves the event where it is).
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

void setInnerSize(WindowState* state, int width, int height) {
    state->window.Width = static_cast<int16_t>(std::clamp(width, 0, 32767));
    state->window.Height = static_cast<int16_t>(std::clamp(height, 0, 32767));
    state->layout.width = static_cast<uint32_t>(std::max(width, 0));
    state->layout.height = static_cast<uint32_t>(std::max(height, 0));
    state->layout.bytesPerRow = state->layout.width * 4;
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

// Turns one SDL event into messages. False when a window it concerns has no free
// message: the event must stay queued.
bool deliver(const SDL_Event& event) {
    switch (event.type) {
        case SDL_QUIT:
            // SIGINT and SIGTERM arrive as this: every window is asked to close.
            for (WindowState* state : openWindows()) {
                if ((state->idcmp & IDCMP_CLOSEWINDOW) && poolEmpty(state)) return false;
            }
            for (WindowState* state : openWindows()) post(state, IDCMP_CLOSEWINDOW, 0, 0);
            return true;
        case SDL_WINDOWEVENT: {
            WindowState* state = byId(event.window.windowID);
            if (!state) return true;
            switch (event.window.event) {
                case SDL_WINDOWEVENT_CLOSE:
                    return post(state, IDCMP_CLOSEWINDOW, 0, 0);
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                    if ((state->idcmp & IDCMP_NEWSIZE) && poolEmpty(state)) return false;
                    setInnerSize(state, event.window.data1, event.window.data2);
                    return post(state, IDCMP_NEWSIZE, 0, 0);
                case SDL_WINDOWEVENT_EXPOSED:
                    return post(state, IDCMP_REFRESHWINDOW, 0, 0);
                default:
                    return true;
            }
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const uint8_t raw = platform::intuition::rawKeyOf(event.key.keysym.scancode);
            if (raw == rawkey::None) return true;
            WindowState* state = keyTarget(event.key.windowID);
            if (!state) return true;
            const bool up = event.type == SDL_KEYUP;
            uint16_t qualifier = platform::intuition::qualifierOf(event.key.keysym.mod);
            if (!up && event.key.repeat) qualifier |= QUALIFIER_REPEAT;
            return post(state, IDCMP_RAWKEY, static_cast<uint16_t>(raw | (up ? IECODE_UP_PREFIX : 0)),
                        qualifier);
        }
        default:
            return true;
    }
}

void pumpEvents(void* /*context*/) {
    for (WindowState* state : openWindows()) {
        if (state->closePending && post(state, IDCMP_CLOSEWINDOW, 0, 0)) state->closePending = false;
    }
    SDL_PumpEvents();
    SDL_Event event;
    // One at a time, so an event that cannot be delivered yet stays first in line.
    while (SDL_PeepEvents(&event, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        if (!deliver(event)) break;
        SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
}

bool displayAsked() {
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver && *driver) return true;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

bool openIntuition() {
    if (!displayAsked()) {
        std::fprintf(stderr, "vorthane: intuition: no display: DISPLAY is not set\n");
        return false;
    }
    // A close request is a message like any other, never an SDL_QUIT of its own; only
    // SIGINT and SIGTERM make SDL_QUIT.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // The window surface is the display's own framebuffer (shared memory on X11),
    // not a texture of an OpenGL renderer that SDL would otherwise start for it.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        std::fprintf(stderr, "vorthane: intuition: cannot start the video: %s\n", SDL_GetError());
        return false;
    }
    // Keys reach the program as raw keys only; SDL's text events would be dropped.
    SDL_StopTextInput();
    // A driver without a display is used only when SDL_VIDEODRIVER names it.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    const std::string name = driver ? driver : "";
    if ((name == "offscreen" || name == "dummy") && !(asked && name == asked)) {
        std::fprintf(stderr, "vorthane: intuition: no display: SDL found only \"%s\"\n",
                     name.c_str());
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
        return false;
    }
    return true;
}

void closeIntuition() { SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS); }

// VORTHANE_FRAMES=N: the number of copies after which a window closes; 0 for none.
unsigned long frameLimit() {
    const char* text = std::getenv("VORTHANE_FRAMES");
    if (!text || !*text) return 0;
    char* end = nullptr;
    const unsigned long frames = std::strtoul(text, &end, 10);
    if (*end != '\0' || frames == 0 || text[0] == '-') {
        std::fprintf(stderr, "vorthane: intuition: ignoring VORTHANE_FRAMES=%s\n", text);
        return 0;
    }
    return frames;
}

uint32_t displayRefresh(SDL_Window* window) {
    SDL_DisplayMode mode{};
    const int display = SDL_GetWindowDisplayIndex(window);
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0) {
        return static_cast<uint32_t>(mode.refresh_rate);
    }
    return 60;
}

bool isKeep(const char* title) { return title == reinterpret_cast<const char*>(-1); }

Window* openWindow(NewWindow* newWindow, const TagItem* list) {
    if (platform::enter("OpenWindowTags") != platform::Fault::None) return nullptr;
    if (newWindow) {
        std::fprintf(stderr, "vorthane: intuition: only tag lists describe a window\n");
        return nullptr;
    }
    const auto value = [&](Tag tag, uintptr_t fallback) { return tags::value(list, tag, fallback); };
    const uintptr_t innerW = value(WA_InnerWidth, 640);
    const uintptr_t innerH = value(WA_InnerHeight, 480);
    if (innerW == 0 || innerH == 0 || innerW > 16384 || innerH > 16384) {
        std::fprintf(stderr, "vorthane: intuition: no window of %lux%lu (each side 1 to 16384)\n",
                     static_cast<unsigned long>(innerW), static_cast<unsigned long>(innerH));
        return nullptr;
    }
    auto* state = new (std::nothrow) WindowState;
    if (!state) return nullptr;
    state->signalBit = ex::allocSignal();
    if (state->signalBit < 0) {
        std::fprintf(stderr, "vorthane: intuition: no free signal for the window\n");
        delete state;
        return nullptr;
    }
    const char* title = reinterpret_cast<const char*>(value(WA_Title, 0));
    if (isKeep(title)) title = nullptr;
    Uint32 flags = SDL_WINDOW_SHOWN;
    if (value(WA_SizeGadget, 0)) flags |= SDL_WINDOW_RESIZABLE;
    // The window manager draws the frame; a window with no gadget of its own has none.
    const bool decorated = value(WA_DragBar, 0) || value(WA_DepthGadget, 0) ||
                           value(WA_CloseGadget, 0) || value(WA_SizeGadget, 0);
    if (!decorated) flags |= SDL_WINDOW_BORDERLESS;
    state->sdl = SDL_CreateWindow(title ? title : "", SDL_WINDOWPOS_UNDEFINED,
                                  SDL_WINDOWPOS_UNDEFINED, static_cast<int>(innerW),
                                  static_cast<int>(innerH), flags);
    if (!state->sdl) {
        std::fprintf(stderr, "vorthane: intuition: cannot open a window: %s\n", SDL_GetError());
        ex::freeSignal(state->signalBit);
        delete state;
        return nullptr;
    }
    state->sdlId = SDL_GetWindowID(state->sdl);

    const int minW = static_cast<int>(std::min<uintptr_t>(value(WA_MinWidth, 0), 16384));
    const int minH = static_cast<int>(std::min<uintptr_t>(value(WA_MinHeight, 0), 16384));
    if (minW > 0 || minH > 0) SDL_SetWindowMinimumSize(state->sdl, std::max(minW, 1), std::max(minH, 1));
    const int maxW = static_cast<int>(std::min<uintptr_t>(value(WA_MaxWidth, 0), 16384));
    const int maxH = static_cast<int>(std::min<uintptr_t>(value(WA_MaxHeight, 0), 16384));
    if (maxW > 0 || maxH > 0) {
        SDL_SetWindowMaximumSize(state->sdl, maxW > 0 ? std::max(maxW, minW) : 16384,
                                 maxH > 0 ? std::max(maxH, minH) : 16384);
    }
    // WA_RMBTrap, WA_SimpleRefresh and WA_BackFill ask for what SDL does anyway: no
    // menus on the right button, no saved copy of hidden parts, no clearing of newly
    // shown parts.
    if (value(WA_Activate, 0)) {
        SDL_RaiseWindow(state->sdl);
        // Without a window manager the focus may be refused; the window works all the same.
        SDL_SetWindowInputFocus(state->sdl);
    }

    state->idcmp = static_cast<uint32_t>(value(WA_IDCMP, 0));
    state->framesLeft = frameLimit();
    state->screen.ViewPort.refreshHz = displayRefresh(state->sdl);
    state->rastPort.BitMap = &state->layout;
    ex::initPort(&state->userPort, static_cast<uint32_t>(state->signalBit));
    ex::initPort(&state->pool, ex::noSignal);
    for (IntuiMessage& message : state->messages) {
        message.replyPort = &state->pool;
        ex::putMsg(&state->pool, &message);
    }
    int w = 0, h = 0;
    SDL_GetWindowSize(state->sdl, &w, &h);
    setInnerSize(state, w, h);
    Window& window = state->window;
    window.BorderLeft = window.BorderTop = window.BorderRight = window.BorderBottom = 0;
    window.RPort = &state->rastPort;
    window.WScreen = &state->screen;
    window.UserPort = &state->userPort;
    window.title = title;
    window.screenTitle = nullptr;
    window.state = state;
    if (openWindows().empty()) ex::addEventPump(&pumpEvents, nullptr);
    openWindows().push_back(state);
    return &window;
}

void setWindowTitles(Window* window, const char* windowTitle, const char* screenTitle) {
    platform::enter("SetWindowTitles", [&] {
        return std::string(windowTitle && !isKeep(windowTitle) ? windowTitle : "(kept)");
    });
    if (!window || !window->state) return;
    if (windowTitle && !isKeep(windowTitle)) {
        window->title = windowTitle;
        SDL_SetWindowTitle(window->state->sdl, windowTitle);
    }
    // Linux shows no screen bar; the text is kept for whoever asks.
    if (!isKeep(screenTitle)) window->screenTitle = screenTitle;
}

uint32_t getWindowAttrs(Window* window, const TagItem* list) {
    if (platform::enter("GetWindowAttrs") != platform::Fault::None) return 1;
    if (!window || !window->state) return 1;
    int w = 0, h = 0;
    SDL_GetWindowSize(window->state->sdl, &w, &h);
    uint32_t result = 0;
    tags::forEach(list, [&](Tag tag, uintptr_t data) {
        auto* out = reinterpret_cast<uint32_t*>(data);
        if (!out || (tag != WA_InnerWidth && tag != WA_InnerHeight)) {
            result = 1;
            return;
        }
        *out = static_cast<uint32_t>(tag == WA_InnerWidth ? w : h);
    });
    return result;
}

void closeWindow(Window* window) {
    platform::enter("CloseWindow");
    if (!window || !window->state) return;
    WindowState* state = window->state;
    auto& windows = openWindows();
    windows.erase(std::remove(windows.begin(), windows.end(), state), windows.end());
    if (windows.empty()) ex::removeEventPump(&pumpEvents, nullptr);
    // Queued messages nobody has taken go with the window.
    state->userPort.head = state->userPort.tail = nullptr;
    SDL_DestroyWindow(state->sdl);
    ex::freeSignal(state->signalBit);
    delete state;
}

uintptr_t doMethod(Object* object, const uintptr_t* msg) {
    platform::enter("IDoMethod");
    if (!object || !object->dispatch || !msg) return 0;
    return object->dispatch(object, msg);
}

IntuitionIFace intuitionInterface = {
    {nullptr, "main", 1}, &openWindow, &setWindowTitles, &getWindowAttrs, &closeWindow, &doMethod,
};

const LibraryDef intuitionLibrary = {"intuition.library", 54, &openIntuition, &closeIntuition,
                                     &intuitionInterface};

const struct Registrar {
    Registrar() { ex::registerLibrary(&intuitionLibrary); }
} registrar;

}  // namespace

namespace platform::intuition {

SDL_Window* sdlWindowOf(const RastPort* rastPort) {
    for (WindowState* state : openWindows()) {
        if (&state->rastPort == rastPort) return state->sdl;
    }
    return nullptr;
}

void frameCopied(const RastPort* rastPort) {
    for (WindowState* state : openWindows()) {
        if (&state->rastPort != rastPort || state->framesLeft == 0) continue;
        if (--state->framesLeft == 0 && !post(state, IDCMP_CLOSEWINDOW, 0, 0)) {
            state->closePending = true;
        }
        return;
    }
}

uint8_t rawKeyOf(SDL_Scancode scancode) {
    if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) {
        return static_cast<uint8_t>(rawkey::A + (scancode - SDL_SCANCODE_A));
    }
    // SDL orders the digit row 1..9, 0 as we do.
    if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_0) {
        return static_cast<uint8_t>(rawkey::Digit1 + (scancode - SDL_SCANCODE_1));
    }
    if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12) {
        return static_cast<uint8_t>(rawkey::F1 + (scancode - SDL_SCANCODE_F1));
    }
    switch (scancode) {
        case SDL_SCANCODE_ESCAPE: return rawkey::Escape;
        case SDL_SCANCODE_RETURN: return rawkey::Return;
        case SDL_SCANCODE_KP_ENTER: return rawkey::Return;
        case SDL_SCANCODE_BACKSPACE: return rawkey::Backspace;
        case SDL_SCANCODE_TAB: return rawkey::Tab;
        case SDL_SCANCODE_SPACE: return rawkey::Space;
        case SDL_SCANCODE_MINUS: return rawkey::Minus;
        case SDL_SCANCODE_EQUALS: return rawkey::Equals;
        case SDL_SCANCODE_LEFTBRACKET: return rawkey::LeftBracket;
        case SDL_SCANCODE_RIGHTBRACKET: return rawkey::RightBracket;
        case SDL_SCANCODE_BACKSLASH: return rawkey::Backslash;
        case SDL_SCANCODE_SEMICOLON: return rawkey::Semicolon;
        case SDL_SCANCODE_APOSTROPHE: return rawkey::Apostrophe;
        case SDL_SCANCODE_GRAVE: return rawkey::Grave;
        case SDL_SCANCODE_COMMA: return rawkey::Comma;
        case SDL_SCANCODE_PERIOD: return rawkey::Period;
        case SDL_SCANCODE_SLASH: return rawkey::Slash;
        case SDL_SCANCODE_UP: return rawkey::CursorUp;
        case SDL_SCANCODE_DOWN: return rawkey::CursorDown;
        case SDL_SCANCODE_RIGHT: return rawkey::CursorRight;
        case SDL_SCANCODE_LEFT: return rawkey::CursorLeft;
        case SDL_SCANCODE_DELETE: return rawkey::Delete;
        case SDL_SCANCODE_LSHIFT: return rawkey::ShiftLeft;
        case SDL_SCANCODE_RSHIFT: return rawkey::ShiftRight;
        case SDL_SCANCODE_LCTRL: return rawkey::Control;
        case SDL_SCANCODE_RCTRL: return rawkey::Control;
        case SDL_SCANCODE_LALT: return rawkey::AltLeft;
        case SDL_SCANCODE_RALT: return rawkey::AltRight;
        case SDL_SCANCODE_CAPSLOCK: return rawkey::CapsLock;
        case SDL_SCANCODE_LGUI: return rawkey::MetaLeft;
        case SDL_SCANCODE_RGUI: return rawkey::MetaRight;
        default: return rawkey::None;
    }
}

uint16_t qualifierOf(uint16_t sdlModifiers) {
    uint16_t qualifier = 0;
    if (sdlModifiers & KMOD_LSHIFT) qualifier |= QUALIFIER_SHIFT_LEFT;
    if (sdlModifiers & KMOD_RSHIFT) qualifier |= QUALIFIER_SHIFT_RIGHT;
    if (sdlModifiers & KMOD_CAPS) qualifier |= QUALIFIER_CAPS_LOCK;
    if (sdlModifiers & KMOD_CTRL) qualifier |= QUALIFIER_CONTROL;
    if (sdlModifiers & KMOD_LALT) qualifier |= QUALIFIER_ALT_LEFT;
    if (sdlModifiers & KMOD_RALT) qualifier |= QUALIFIER_ALT_RIGHT;
    return qualifier;
}

}  // namespace platform::intuition
