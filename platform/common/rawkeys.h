// Our raw key codes: one per physical key, the same for every layout. The window
// system sends them with bit 0x80 set for a release; the key map turns them into
// characters. Every key of a standard (104/105-key) keyboard has a 7-bit code below;
// every other key the window system reports has an extra code (after the table).
#pragma once

#include <cstdint>

namespace rawkey {
enum : uint8_t {
    None = 0x00,
    // Letters A..Z are 0x01..0x1A.
    A = 0x01,
    Z = 0x1A,
    // Digits 1..9 then 0 are 0x1B..0x24, in keyboard order.
    Digit1 = 0x1B,
    Digit0 = 0x24,
    Escape = 0x25,
    Return = 0x26,
    Backspace = 0x27,
    Tab = 0x28,
    Space = 0x29,
    Minus = 0x2A,
    Equals = 0x2B,
    LeftBracket = 0x2C,
    RightBracket = 0x2D,
    Backslash = 0x2E,
    Semicolon = 0x2F,
    Apostrophe = 0x30,
    Grave = 0x31,
    Comma = 0x32,
    Period = 0x33,
    Slash = 0x34,
    CursorUp = 0x35,
    CursorDown = 0x36,
    CursorRight = 0x37,
    CursorLeft = 0x38,
    Delete = 0x39,
    // Function keys F1..F12 are 0x3A..0x45.
    F1 = 0x3A,
    F12 = 0x45,
    ShiftLeft = 0x46,
    ShiftRight = 0x47,
    ControlLeft = 0x48,
    AltLeft = 0x49,
    AltRight = 0x4A,
    CapsLock = 0x4B,
    MetaLeft = 0x4C,
    MetaRight = 0x4D,
    ControlRight = 0x4E,
    Insert = 0x4F,
    Home = 0x50,
    End = 0x51,
    PageUp = 0x52,
    PageDown = 0x53,
    PrintScreen = 0x54,
    ScrollLock = 0x55,
    Pause = 0x56,
    Menu = 0x57,
    NumLock = 0x58,
    // The extra key of ISO keyboards, between the left Shift and Z.
    IsoExtra = 0x59,
    // Keypad digits 0..9 are 0x5A..0x63, in numeric order.
    Keypad0 = 0x5A,
    Keypad9 = 0x63,
    KeypadPeriod = 0x64,
    KeypadSlash = 0x65,
    KeypadAsterisk = 0x66,
    KeypadMinus = 0x67,
    KeypadPlus = 0x68,
    KeypadEnter = 0x69,
    KeypadEquals = 0x6A,
    // Function keys F13..F24 are 0x6B..0x76.
    F13 = 0x6B,
    F24 = 0x76,
    Count = 0x77,
};
static_assert(Count <= 0x80, "raw key codes keep bit 0x80 for the release");

// Extra codes, for the keys a standard keyboard lacks: media, browser, language and
// system keys, and keys the window system reports under no name it knows. They are
// 16-bit, from 0x100 up, and never have bit 0x80 set, so that a release is told the
// same way; the key map translates none of them, so no extra key can type Esc or a
// cursor sequence.
//   0x100 + n  (n from 0 to 511, bit 7 of n moved to bit 9): the key SDL numbers n
//              (its scancode, the USB usage for keys of the keyboard page);
//   0x100 + (512 + k), spread the same way: the X key code k (8 to 255) of a key SDL
//              does not know at all.
constexpr uint16_t kFirstExtra = 0x100;
constexpr unsigned kExtraKeys = 512 + 256;
constexpr uint16_t extra(unsigned n) {
    return static_cast<uint16_t>(kFirstExtra + (n & 0x7Fu) + ((n & ~0x7Fu) << 1));
}
constexpr uint16_t extraOfScancode(unsigned scancode) { return extra(scancode); }
constexpr uint16_t extraOfXKeycode(unsigned keycode) { return extra(512 + keycode); }
constexpr bool isExtra(uint16_t code) { return code >= kFirstExtra; }
static_assert((extra(kExtraKeys - 1) & 0x80) == 0 && (extra(127) & 0x80) == 0 &&
                  (extra(128) & 0x80) == 0,
              "extra codes keep bit 0x80 for the release");
}  // namespace rawkey
