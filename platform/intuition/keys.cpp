// intuition's keys: SDL's scancodes (positions on a USB keyboard) to our raw keys.
// Every key of a standard 104/105-key keyboard has a row; every other key SDL names
// (media, browser, language and system keys) has an extra code (rawkeys.h).
#include <SDL.h>

#include <array>

static_assert(SDL_NUM_SCANCODES <= 512, "rawkeys.h numbers SDL's keys 0 to 511");

#include "keymap.h"
#include "rawkeys.h"
#include "window_state.h"

namespace platform::intuition {
namespace {

struct KeyRow {
    SDL_Scancode scancode;
    uint8_t raw;
};

// Keys that are not part of a run below, one row each.
constexpr KeyRow kKeyRows[] = {
    {SDL_SCANCODE_ESCAPE, rawkey::Escape},
    {SDL_SCANCODE_RETURN, rawkey::Return},
    {SDL_SCANCODE_BACKSPACE, rawkey::Backspace},
    {SDL_SCANCODE_TAB, rawkey::Tab},
    {SDL_SCANCODE_SPACE, rawkey::Space},
    {SDL_SCANCODE_MINUS, rawkey::Minus},
    {SDL_SCANCODE_EQUALS, rawkey::Equals},
    {SDL_SCANCODE_LEFTBRACKET, rawkey::LeftBracket},
    {SDL_SCANCODE_RIGHTBRACKET, rawkey::RightBracket},
    {SDL_SCANCODE_BACKSLASH, rawkey::Backslash},
    // The key beside Return on ISO keyboards is the US backslash key's position;
    // SDL may name it either way.
    {SDL_SCANCODE_NONUSHASH, rawkey::Backslash},
    {SDL_SCANCODE_SEMICOLON, rawkey::Semicolon},
    {SDL_SCANCODE_APOSTROPHE, rawkey::Apostrophe},
    {SDL_SCANCODE_GRAVE, rawkey::Grave},
    {SDL_SCANCODE_COMMA, rawkey::Comma},
    {SDL_SCANCODE_PERIOD, rawkey::Period},
    {SDL_SCANCODE_SLASH, rawkey::Slash},
    {SDL_SCANCODE_NONUSBACKSLASH, rawkey::IsoExtra},
    {SDL_SCANCODE_UP, rawkey::CursorUp},
    {SDL_SCANCODE_DOWN, rawkey::CursorDown},
    {SDL_SCANCODE_RIGHT, rawkey::CursorRight},
    {SDL_SCANCODE_LEFT, rawkey::CursorLeft},
    {SDL_SCANCODE_INSERT, rawkey::Insert},
    {SDL_SCANCODE_DELETE, rawkey::Delete},
    {SDL_SCANCODE_HOME, rawkey::Home},
    {SDL_SCANCODE_END, rawkey::End},
    {SDL_SCANCODE_PAGEUP, rawkey::PageUp},
    {SDL_SCANCODE_PAGEDOWN, rawkey::PageDown},
    {SDL_SCANCODE_PRINTSCREEN, rawkey::PrintScreen},
    {SDL_SCANCODE_SCROLLLOCK, rawkey::ScrollLock},
    {SDL_SCANCODE_PAUSE, rawkey::Pause},
    // The Menu key of PC keyboards; SDL_SCANCODE_MENU is a key they do not have.
    {SDL_SCANCODE_APPLICATION, rawkey::Menu},
    {SDL_SCANCODE_NUMLOCKCLEAR, rawkey::NumLock},
    {SDL_SCANCODE_KP_PERIOD, rawkey::KeypadPeriod},
    {SDL_SCANCODE_KP_DIVIDE, rawkey::KeypadSlash},
    {SDL_SCANCODE_KP_MULTIPLY, rawkey::KeypadAsterisk},
    {SDL_SCANCODE_KP_MINUS, rawkey::KeypadMinus},
    {SDL_SCANCODE_KP_PLUS, rawkey::KeypadPlus},
    {SDL_SCANCODE_KP_ENTER, rawkey::KeypadEnter},
    {SDL_SCANCODE_KP_EQUALS, rawkey::KeypadEquals},
    {SDL_SCANCODE_LSHIFT, rawkey::ShiftLeft},
    {SDL_SCANCODE_RSHIFT, rawkey::ShiftRight},
    {SDL_SCANCODE_LCTRL, rawkey::ControlLeft},
    {SDL_SCANCODE_RCTRL, rawkey::ControlRight},
    {SDL_SCANCODE_LALT, rawkey::AltLeft},
    {SDL_SCANCODE_RALT, rawkey::AltRight},
    {SDL_SCANCODE_CAPSLOCK, rawkey::CapsLock},
    {SDL_SCANCODE_LGUI, rawkey::MetaLeft},
    {SDL_SCANCODE_RGUI, rawkey::MetaRight},
};

// Runs of keys that SDL and we both number in the same order.
struct KeyRun {
    SDL_Scancode first;
    uint8_t raw;
    int count;
};
constexpr KeyRun kKeyRuns[] = {
    {SDL_SCANCODE_A, rawkey::A, 26},
    // SDL orders the digit row 1..9, 0 as we do.
    {SDL_SCANCODE_1, rawkey::Digit1, 10},
    {SDL_SCANCODE_F1, rawkey::F1, 12},
    {SDL_SCANCODE_F13, rawkey::F13, 12},
    // SDL orders the keypad digits 1..9, 0; we number them 0..9.
    {SDL_SCANCODE_KP_1, rawkey::Keypad0 + 1, 9},
    {SDL_SCANCODE_KP_0, rawkey::Keypad0, 1},
};

constexpr std::array<uint8_t, SDL_NUM_SCANCODES> kRawKeys = [] {
    std::array<uint8_t, SDL_NUM_SCANCODES> table{};
    for (const KeyRun& run : kKeyRuns) {
        for (int i = 0; i < run.count; ++i)
            table[run.first + i] = static_cast<uint8_t>(run.raw + i);
    }
    for (const KeyRow& row : kKeyRows) table[row.scancode] = row.raw;
    return table;
}();

}  // namespace

uint16_t rawKeyOf(SDL_Scancode scancode) {
    // SDL_SCANCODE_UNKNOWN is no key: SDL sends no event for it.
    if (scancode <= SDL_SCANCODE_UNKNOWN || scancode >= SDL_NUM_SCANCODES) return rawkey::None;
    if (const uint8_t raw = kRawKeys[scancode]) return raw;
    return rawkey::extraOfScancode(static_cast<unsigned>(scancode));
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
