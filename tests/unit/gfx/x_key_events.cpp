// Xlib's headers name types Window and Screen of their own: they stay in this file.
#include "x_key_events.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>

namespace testsupport {

bool pushXKey(bool down, unsigned keycode, unsigned long time) {
    // SDL copies the message into its queue.
    SDL_SysWMmsg message{};
    SDL_VERSION(&message.version);
    message.subsystem = SDL_SYSWM_X11;
    XKeyEvent& key = message.msg.x11.event.xkey;
    key.type = down ? KeyPress : KeyRelease;
    key.keycode = keycode;
    key.time = time;
    key.same_screen = True;
    SDL_Event event{};
    event.type = SDL_SYSWMEVENT;
    event.syswm.msg = &message;
    return SDL_PushEvent(&event) == 1;
}

}  // namespace testsupport
