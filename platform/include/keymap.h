// keymap: raw key codes to characters and control sequences.
#pragma once

#include <cstdint>

#include "exec.h"

constexpr uint8_t IECLASS_RAWKEY = 1;

struct InputEvent {
    InputEvent* nextEvent;  // null: the event stands alone
    uint8_t ie_Class;
    uint8_t ie_SubClass;
    uint16_t ie_Code;       // raw key code, release bit clear
    uint16_t ie_Qualifier;  // modifier keys held
    void* ie_EventAddress;
};

// Qualifier bits of raw key messages.
constexpr uint16_t QUALIFIER_SHIFT_LEFT = 0x0001;
constexpr uint16_t QUALIFIER_SHIFT_RIGHT = 0x0002;
constexpr uint16_t QUALIFIER_CAPS_LOCK = 0x0004;
constexpr uint16_t QUALIFIER_CONTROL = 0x0008;
constexpr uint16_t QUALIFIER_ALT_LEFT = 0x0010;
constexpr uint16_t QUALIFIER_ALT_RIGHT = 0x0020;
constexpr uint16_t QUALIFIER_REPEAT = 0x0200;

struct KeyMap;  // null selects the default key map

struct KeymapIFace : Interface {
    // Writes the translation of one raw key event into buffer and returns the number
    // of bytes written (0 to length), or -1 when it does not fit.
    int16_t (*MapRawKey)(const InputEvent* event, char* buffer, int16_t length,
                         const KeyMap* keyMap);
};
