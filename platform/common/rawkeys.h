// Our raw key codes: 7 bits, one per physical key, the same for every layout.
// The window system sends them with bit 0x80 set for a release; the key map turns
// them into characters.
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
    Control = 0x48,
    AltLeft = 0x49,
    AltRight = 0x4A,
    CapsLock = 0x4B,
    MetaLeft = 0x4C,
    MetaRight = 0x4D,
    Count = 0x4E,
};
}  // namespace rawkey
