/*
 * Asks the keymap library's MapRawKey which bytes a key types, then checks the returned count and
 * the buffer. One interface pointer, opened on first use, serves the tests, mostly through a
 * helper that builds a raw key event from a code and a qualifier. A count of 0 means the key types
 * nothing, -1 that its bytes could not be delivered. The main test runs a table of keys as press
 * and as release; the others cover extra codes, an injected fault and unusable arguments.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exec.h"
#include "hooks.h"
#include "keymap.h"
#include "rawkeys.h"

namespace {

// The static is initialised on the first call and kept for the process, so the library is opened
// once. A failed opening is kept too, as a null pointer.
KeymapIFace* keymap() {
    static KeymapIFace* iface = [] {
        Library* base = IExec->OpenLibrary("keymap.library", 36);
        return base ? static_cast<KeymapIFace*>(IExec->GetInterface(base, "main", 1, nullptr))
                    : nullptr;
    }();
    return iface;
}

// The event lives on the stack for the length of the call. Returns MapRawKey's own count, so
// callers can tell 0 from -1.
int16_t map(uint16_t code, uint16_t qualifier, char* buffer, int16_t length) {
    const InputEvent event{nullptr, IECLASS_RAWKEY, 0, code, qualifier, nullptr};
    return keymap()->MapRawKey(&event, buffer, length, nullptr);
}

constexpr uint16_t SHIFT = QUALIFIER_SHIFT_LEFT;

// The length of bytes is also the expected count, so an empty string stands for a key that types
// nothing.
struct KeyCase {
    uint8_t code;
    uint16_t qualifier;
    std::string bytes;
};

}  // namespace

TEST(Keymap, DefaultMapOnPressAndRelease) {
    ASSERT_NE(keymap(), nullptr);
    // Kept apart from the letters and digits that follow it: a hex escape takes in every hex digit
    // after it, so "\x9bA" in one literal would be read as a single, too large character.
    const std::string csi = "\x9b";
    // Caps Lock and Shift cancel out on letters: the key at A + 6 gives "G" with Caps Lock alone
    // and "g" with both. Function keys send their number less one, so F1 sends 0 and F12 sends 11.
    const KeyCase cases[] = {
        {rawkey::Escape, 0, "\x1b"},
        {rawkey::Escape, SHIFT, "\x1b"},
        {rawkey::CursorUp, 0, csi + "A"},
        {rawkey::CursorDown, 0, csi + "B"},
        {rawkey::CursorRight, 0, csi + "C"},
        {rawkey::CursorLeft, QUALIFIER_SHIFT_RIGHT, csi + "D"},
        {rawkey::A, 0, "a"},
        {rawkey::Z, SHIFT, "Z"},
        {rawkey::Z, QUALIFIER_SHIFT_RIGHT, "Z"},
        {rawkey::A + 6, QUALIFIER_CAPS_LOCK, "G"},
        {rawkey::A + 6, QUALIFIER_CAPS_LOCK | SHIFT, "g"},
        {rawkey::A + 2, QUALIFIER_CONTROL, "\x03"},
        {rawkey::Digit1, 0, "1"},
        {rawkey::Digit1, SHIFT, "!"},
        {rawkey::Digit0, 0, "0"},
        {rawkey::Digit0, SHIFT, ")"},
        {rawkey::Digit1 + 5, SHIFT, "^"},
        {rawkey::Minus, SHIFT, "_"},
        {rawkey::Equals, 0, "="},
        {rawkey::LeftBracket, SHIFT, "{"},
        {rawkey::RightBracket, 0, "]"},
        {rawkey::Backslash, SHIFT, "|"},
        {rawkey::Semicolon, SHIFT, ":"},
        {rawkey::Apostrophe, SHIFT, "\""},
        {rawkey::Grave, SHIFT, "~"},
        {rawkey::Comma, 0, ","},
        {rawkey::Period, SHIFT, ">"},
        {rawkey::Slash, SHIFT, "?"},
        {rawkey::Return, 0, "\r"},
        {rawkey::Backspace, 0, "\b"},
        {rawkey::Tab, 0, "\t"},
        {rawkey::Space, SHIFT, " "},
        {rawkey::Delete, 0, "\x7f"},
        {rawkey::F1, 0, csi + "0~"},
        {rawkey::F1 + 9, 0, csi + "9~"},
        {rawkey::F12, 0, csi + "11~"},
        {rawkey::ShiftLeft, SHIFT, ""},
        {rawkey::ShiftRight, 0, ""},
        {rawkey::ControlLeft, QUALIFIER_CONTROL, ""},
        {rawkey::ControlRight, QUALIFIER_CONTROL, ""},
        {rawkey::AltLeft, 0, ""},
        {rawkey::AltRight, 0, ""},
        {rawkey::CapsLock, QUALIFIER_CAPS_LOCK, ""},
        {rawkey::MetaLeft, 0, ""},
        {rawkey::MetaRight, 0, ""},
        // The keypad types its characters whatever the Shift keys.
        {rawkey::Keypad0, 0, "0"},
        {rawkey::Keypad0 + 7, SHIFT, "7"},
        {rawkey::Keypad9, 0, "9"},
        {rawkey::KeypadPeriod, 0, "."},
        {rawkey::KeypadSlash, 0, "/"},
        {rawkey::KeypadAsterisk, SHIFT, "*"},
        {rawkey::KeypadMinus, 0, "-"},
        {rawkey::KeypadPlus, 0, "+"},
        {rawkey::KeypadEnter, 0, "\r"},
        {rawkey::KeypadEquals, 0, "="},
        // Keys that type nothing.
        {rawkey::Insert, 0, ""},
        {rawkey::Home, 0, ""},
        {rawkey::End, SHIFT, ""},
        {rawkey::PageUp, 0, ""},
        {rawkey::PageDown, 0, ""},
        {rawkey::PrintScreen, 0, ""},
        {rawkey::ScrollLock, 0, ""},
        {rawkey::Pause, 0, ""},
        {rawkey::Menu, 0, ""},
        {rawkey::NumLock, 0, ""},
        {rawkey::IsoExtra, SHIFT, ""},
        {rawkey::F13, 0, ""},
        {rawkey::F24, 0, ""},
        {rawkey::None, 0, ""},
        {rawkey::Count, 0, ""},
        {0x7F, 0, ""},
    };
    for (const KeyCase& c : cases) {
        const int16_t size = static_cast<int16_t>(c.bytes.size());
        // Bit 7 marks a release. MapRawKey is expected to translate both forms alike, so each row
        // runs twice.
        for (const uint16_t code : {uint16_t{c.code}, uint16_t(c.code | 0x80)}) {
            SCOPED_TRACE("code 0x" + std::to_string(code) + " qualifier " +
                         std::to_string(c.qualifier));
            // One byte more than the length of 8 passed on, so that a write past the end would
            // land inside the array.
            char buffer[9];
            std::memset(buffer, '#', sizeof buffer);
            ASSERT_EQ(map(code, c.qualifier, buffer, 8), size);
            EXPECT_EQ(std::string(buffer, size), c.bytes);
            // The byte after the text keeps its filler: the count is the only sign of length, as
            // no terminating zero is written.
            EXPECT_EQ(buffer[size], '#');
            // One byte short: nothing is written.
            if (size > 0) {
                std::memset(buffer, '#', sizeof buffer);
                // For a key of one byte this offers a length of 0, which must give -1 and not the
                // 0 of a key that types nothing.
                EXPECT_EQ(map(code, c.qualifier, buffer, size - 1), -1);
                EXPECT_EQ(buffer[0], '#');
            }
        }
    }
}

// Extra codes (keys beyond the standard keyboard) type nothing: none of them is
// folded onto a standard key, least of all Esc or a cursor key.
TEST(Keymap, ExtraCodesTypeNothing) {
    char buffer[9];
    for (unsigned n = 0; n < rawkey::kExtraKeys; ++n) {
        const uint16_t code = rawkey::extra(n);
        // An extra code with bit 7 set could not be told from a release.
        ASSERT_EQ(code & 0x80, 0) << n;
        ASSERT_EQ(map(code, 0, buffer, 8), 0) << "extra key " << n;
        ASSERT_EQ(map(code, SHIFT | QUALIFIER_CONTROL, buffer, 8), 0) << "extra key " << n;
    }
    EXPECT_EQ(map(rawkey::extraOfScancode(rawkey::Escape), 0, buffer, 8), 0);
    // Cut down to its low byte, this code would be the cursor-up key and type two bytes.
    EXPECT_EQ(map(0x100 | rawkey::CursorUp, 0, buffer, 8), 0);
}

// A fault asked of MapRawKey is a translation that does not fit: a negative count,
// nothing written; the next call translates again.
TEST(Keymap, FaultIsANegativeCount) {
    ASSERT_NE(keymap(), nullptr);
    // Turns tracing on and makes the second MapRawKey call fail. The interface was fetched above,
    // so opening it cannot add to the trace.
    platform::configureHooks(true, "MapRawKey:2");
    char buffer[9];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(map(rawkey::Escape, 0, buffer, 8), 1);
    // The first call left Esc in the buffer; without a refill the check for '#' after the failed
    // call could not hold.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(map(rawkey::Escape, 0, buffer, 8), -1);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(map(rawkey::Escape, 0, buffer, 8), 1);
    // The failed call leaves two lines, its name and then the failure, so three calls make four
    // lines.
    const std::vector<std::string> expected = {"MapRawKey", "MapRawKey", "MapRawKey FAILED",
                                               "MapRawKey"};
    EXPECT_EQ(platform::tracedCalls(), expected);
    // The hooks outlive the test, so they are switched off for those that run later in the same
    // process.
    platform::configureHooks(false, "");
}

TEST(Keymap, NothingButRawKeysAndNoRoomAtAll) {
    char buffer[8] = {};
    // Carries the code of a key that would type "a", so that the event class alone is the reason
    // for a count of 0.
    const InputEvent other{nullptr, 2, 0, rawkey::A, 0, nullptr};
    EXPECT_EQ(keymap()->MapRawKey(&other, buffer, 8, nullptr), 0);
    EXPECT_EQ(keymap()->MapRawKey(nullptr, buffer, 8, nullptr), 0);
    EXPECT_EQ(map(rawkey::A, 0, nullptr, 8), -1);
    EXPECT_EQ(map(rawkey::A, 0, buffer, -1), -1);
    // Zero bytes fit in a buffer of length 0, so a key that types nothing succeeds where a letter
    // would get -1.
    EXPECT_EQ(map(rawkey::ShiftLeft, 0, buffer, 0), 0);
}
