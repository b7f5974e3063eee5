// keymap.library: the default (US) key map, from our raw key codes to characters
// and control sequences.
#include <cstring>
#include <string>

#include "hooks.h"
#include "keymap.h"
#include "keymap_internal.h"
#include "rawkeys.h"

namespace {

// The control sequence introducer as one byte.
constexpr char CSI = static_cast<char>(0x9B);

struct Keys {
    char plain;
    char shifted;
};

// Printable keys and the control characters of the US layout; {0, 0} for keys that
// are not in this table.
constexpr Keys printable(uint8_t code) {
    switch (code) {
        case rawkey::Escape: return {0x1B, 0x1B};
        case rawkey::Return: return {0x0D, 0x0D};
        case rawkey::Backspace: return {0x08, 0x08};
        case rawkey::Tab: return {0x09, 0x09};
        case rawkey::Space: return {' ', ' '};
        case rawkey::Delete: return {0x7F, 0x7F};
        case rawkey::Minus: return {'-', '_'};
        case rawkey::Equals: return {'=', '+'};
        case rawkey::LeftBracket: return {'[', '{'};
        case rawkey::RightBracket: return {']', '}'};
        case rawkey::Backslash: return {'\\', '|'};
        case rawkey::Semicolon: return {';', ':'};
        case rawkey::Apostrophe: return {'\'', '"'};
        case rawkey::Grave: return {'`', '~'};
        case rawkey::Comma: return {',', '<'};
        case rawkey::Period: return {'.', '>'};
        case rawkey::Slash: return {'/', '?'};
        // The keypad gives its own characters, Shift or not: the map keeps no Num
        // Lock state, so the keypad always types.
        case rawkey::KeypadPeriod: return {'.', '.'};
        case rawkey::KeypadSlash: return {'/', '/'};
        case rawkey::KeypadAsterisk: return {'*', '*'};
        case rawkey::KeypadMinus: return {'-', '-'};
        case rawkey::KeypadPlus: return {'+', '+'};
        case rawkey::KeypadEnter: return {0x0D, 0x0D};
        case rawkey::KeypadEquals: return {'=', '='};
        default: break;
    }
    if (code >= rawkey::Digit1 && code <= rawkey::Digit0) {
        const int index = code - rawkey::Digit1;
        return {"1234567890"[index], "!@#$%^&*()"[index]};
    }
    if (code >= rawkey::Keypad0 && code <= rawkey::Keypad9) {
        const char digit = static_cast<char>('0' + (code - rawkey::Keypad0));
        return {digit, digit};
    }
    return {0, 0};
}

// Writes the translation into out (at most 4 bytes) and returns its length.
int translate(uint8_t code, uint16_t qualifier, char* out) {
    const bool shift = qualifier & (QUALIFIER_SHIFT_LEFT | QUALIFIER_SHIFT_RIGHT);
    if (code >= rawkey::A && code <= rawkey::Z) {
        const int index = code - rawkey::A;
        // Control gives 0x01..0x1A: never 0x1B, which belongs to Esc alone.
        if (qualifier & QUALIFIER_CONTROL) {
            out[0] = static_cast<char>(index + 1);
        } else {
            const bool upper = shift != static_cast<bool>(qualifier & QUALIFIER_CAPS_LOCK);
            out[0] = static_cast<char>((upper ? 'A' : 'a') + index);
        }
        return 1;
    }
    switch (code) {
        case rawkey::CursorUp:
            out[0] = CSI;
            out[1] = 'A';
            return 2;
        case rawkey::CursorDown:
            out[0] = CSI;
            out[1] = 'B';
            return 2;
        case rawkey::CursorRight:
            out[0] = CSI;
            out[1] = 'C';
            return 2;
        case rawkey::CursorLeft:
            out[0] = CSI;
            out[1] = 'D';
            return 2;
        default: break;
    }
    if (code >= rawkey::F1 && code <= rawkey::F12) {
        // F1..F10 are CSI '0'..'9' '~'; F11 and F12 take two digits, CSI "10~" and "11~".
        const int index = code - rawkey::F1;
        int n = 0;
        out[n++] = CSI;
        if (index >= 10) out[n++] = '1';
        out[n++] = static_cast<char>('0' + index % 10);
        out[n++] = '~';
        return n;
    }
    const Keys keys = printable(code);
    if (keys.plain) {
        out[0] = shift ? keys.shifted : keys.plain;
        return 1;
    }
    // Modifier keys alone, the keys that type nothing (Insert, Home, End, Page Up and
    // Down, Print Screen, Scroll Lock, Pause, Menu, Num Lock, F13 and up, the ISO
    // extra key, which a US map lacks) and codes outside the table give nothing.
    return 0;
}

int16_t mapRawKey(const InputEvent* event, char* buffer, int16_t length, const KeyMap* /*keyMap*/) {
    // Any key map given is served by the default one: it is the only map there is.
    // A fault asked of the translation is a translation that does not fit.
    if (platform::enter("MapRawKey") != platform::Fault::None) return -1;
    if (!event || event->ie_Class != IECLASS_RAWKEY) return 0;
    // The caller has cleared the release bit. Extra codes (0x100 and up) type nothing;
    // they are not folded onto the standard keys' codes.
    const uint16_t code = event->ie_Code & 0xFF7Fu;
    if (code >= 0x80) return 0;
    char text[4];
    const int count = translate(static_cast<uint8_t>(code), event->ie_Qualifier, text);
    if (count == 0) return 0;
    if (!buffer || length < count) return -1;
    std::memcpy(buffer, text, static_cast<size_t>(count));
    return static_cast<int16_t>(count);
}

KeymapIFace keymapInterface = {
    {nullptr, "main", 1},
    platform::noThrow<&mapRawKey, int16_t{-1}>,
};

}  // namespace

KeymapIFace* platform::keymap::interface() { return &keymapInterface; }
