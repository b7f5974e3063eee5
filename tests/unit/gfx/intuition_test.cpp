/*
 * Checks the windowing layer from both ends: SDL and an X server of its own on one side, the
 * library interfaces fetched through exec on the other. A typical test opens a window, empties its
 * port, pushes SDL events, then reads the port and compares the messages with what it pushed. The
 * libraries, interfaces and server are shared by the suite, so tests close their windows and take
 * back the hooks and environment variables they set. Messages come from a pool of fixed size, so
 * one taken with GetMsg has to be replied. The first two tests stand outside the fixture: one runs
 * this binary again without a display, the other compares the key table row by row.
 */
#include <gtest/gtest.h>

#include <SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bitmap.h"
#include "exec.h"
#include "graphics.h"
#include "hooks.h"
#include "intuition.h"
#include "keymap.h"
#include "object.h"
#include "rawkeys.h"
#include "settings.h"
#include "test_xvfb.h"
#include "window_state.h"
#include "x_key_events.h"

namespace {

// A null base gives a null interface, so a failed open shows up in SetUp's assertions. The cast is
// unchecked: the caller must name the interface type that belongs to the library.
template <class IFace>
IFace* interfaceOf(Library* base) {
    return base ? static_cast<IFace*>(IExec->GetInterface(base, "main", 1, nullptr)) : nullptr;
}

// The check runs in a fresh copy of this binary with no display named, so it sees
// the library's first open whatever this process has opened already.
TEST(IntuitionNoDisplay, RefusesWithAReason) {
    // Only the re-executed copy comes here, since the parent sets the variable between fork and
    // exec. Without this branch the copy would fork again without end. _Exit leaves at once, with
    // status 0 when the open was refused.
    if (std::getenv("VORTHANE_NO_DISPLAY_CHILD")) {
        std::_Exit(IExec->OpenLibrary("intuition.library", 0) == nullptr ? 0 : 1);
    }
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Descriptors survive exec, so what the new image writes to stderr lands in the pipe. Its
        // stdout goes to /dev/null, which keeps gtest's own report out of the test output.
        dup2(pipeFds[1], 2);
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        // Each of these could give the copy a usable display, and the open would then succeed
        // instead of being refused.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SDL_VIDEODRIVER");
        setenv("VORTHANE_NO_DISPLAY_CHILD", "1", 1);
        // The filter limits the copy to this one test, which then leaves through the branch at its
        // top.
        execl("/proc/self/exe", "unit_gfx", "--gtest_filter=IntuitionNoDisplay.*",
              static_cast<char*>(nullptr));
        // Reached only when exec fails. The status 127 fails the parent's check, and _exit does
        // not flush the stdio buffers copied from the parent.
        _exit(127);
    }
    // The parent's own write end must go first: read reports the end of the pipe only when no
    // writer is left, so the loop below would otherwise never finish.
    close(pipeFds[1]);
    std::string err;
    char chunk[256];
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) err.append(chunk, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    // Waiting comes after the pipe is read to its end, because a child blocked on a full pipe
    // could not exit.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The whole text is compared, so a further line on stderr fails the test as well as a changed
    // one.
    EXPECT_EQ(err,
              "vorthane: intuition: no display: neither DISPLAY nor WAYLAND_DISPLAY is set; run it "
              "on a desktop, under Xvfb (xvfb-run), or with SDL_VIDEODRIVER=offscreen\n");
}

// Every key of a standard 104/105-key keyboard, found by SDL's name for it, and the
// raw key it must arrive as. The names are SDL's own and the codes rawkeys.h's, so a
// row numbered wrongly in the platform's table shows here.
TEST(IntuitionKeys, EveryScancodeRow) {
    std::vector<std::pair<SDL_Scancode, uint8_t>> expected;
    // A failed assertion leaves only this lambda, not the test. The row is then absent from the
    // list, and the size check below stops the test.
    const auto byName = [&](const std::string& name, int raw) {
        const SDL_Scancode scancode = SDL_GetScancodeFromName(name.c_str());
        ASSERT_NE(scancode, SDL_SCANCODE_UNKNOWN) << name;
        expected.emplace_back(scancode, static_cast<uint8_t>(raw));
    };
    const std::pair<const char*, int> named[] = {
        {"Escape", rawkey::Escape}, {"Return", rawkey::Return},
        {"Backspace", rawkey::Backspace}, {"Tab", rawkey::Tab},
        {"Space", rawkey::Space}, {"-", rawkey::Minus},
        {"=", rawkey::Equals}, {"[", rawkey::LeftBracket},
        {"]", rawkey::RightBracket}, {"\\", rawkey::Backslash},
        // The key beside Return on ISO keyboards is the US backslash key's position.
        {"#", rawkey::Backslash}, {";", rawkey::Semicolon},
        {"'", rawkey::Apostrophe}, {"`", rawkey::Grave},
        {",", rawkey::Comma}, {".", rawkey::Period},
        {"/", rawkey::Slash}, {"Up", rawkey::CursorUp},
        {"Down", rawkey::CursorDown}, {"Right", rawkey::CursorRight},
        {"Left", rawkey::CursorLeft}, {"Insert", rawkey::Insert},
        {"Delete", rawkey::Delete}, {"Home", rawkey::Home},
        {"End", rawkey::End}, {"PageUp", rawkey::PageUp},
        {"PageDown", rawkey::PageDown}, {"PrintScreen", rawkey::PrintScreen},
        {"ScrollLock", rawkey::ScrollLock}, {"Pause", rawkey::Pause},
        // The Menu key of PC keyboards; SDL's "Menu" is a key they do not have.
        {"Application", rawkey::Menu}, {"Numlock", rawkey::NumLock},
        {"Keypad .", rawkey::KeypadPeriod}, {"Keypad /", rawkey::KeypadSlash},
        {"Keypad *", rawkey::KeypadAsterisk}, {"Keypad -", rawkey::KeypadMinus},
        {"Keypad +", rawkey::KeypadPlus}, {"Keypad Enter", rawkey::KeypadEnter},
        {"Keypad =", rawkey::KeypadEquals}, {"Left Shift", rawkey::ShiftLeft},
        {"Right Shift", rawkey::ShiftRight}, {"Left Ctrl", rawkey::ControlLeft},
        {"Right Ctrl", rawkey::ControlRight}, {"Left Alt", rawkey::AltLeft},
        {"Right Alt", rawkey::AltRight}, {"CapsLock", rawkey::CapsLock},
        {"Left GUI", rawkey::MetaLeft}, {"Right GUI", rawkey::MetaRight},
    };
    for (const auto& [name, raw] : named) byName(name, raw);
    // SDL gives the ISO keyboard's extra key (between the left Shift and Z) no name;
    // it is the USB keyboard page's key 0x64.
    expected.emplace_back(static_cast<SDL_Scancode>(0x64), rawkey::IsoExtra);
    // Letters rely on consecutive raw codes: i = 2 pairs "C" with rawkey::A + 2. The digit,
    // function and keypad loops below count on the same.
    for (int i = 0; i < 26; ++i) byName(std::string(1, char('A' + i)), rawkey::A + i);
    // Covers "1" to "9" only, with i = 8 giving "9" and Digit1 + 8; zero has a constant of its
    // own.
    for (int i = 0; i < 9; ++i) byName(std::to_string(i + 1), rawkey::Digit1 + i);
    byName("0", rawkey::Digit0);
    for (int i = 0; i < 12; ++i) byName("F" + std::to_string(i + 1), rawkey::F1 + i);
    for (int i = 0; i < 12; ++i) byName("F" + std::to_string(i + 13), rawkey::F13 + i);
    for (int i = 0; i < 10; ++i) byName("Keypad " + std::to_string(i), rawkey::Keypad0 + i);
    // The rows come to 48 + 1 + 26 + 9 + 1 + 12 + 12 + 10 = 119. Codes 1 to Count - 1 take one row
    // each and Backslash takes a second, which makes exactly Count rows.
    ASSERT_EQ(expected.size(), size_t{rawkey::Count});

    // None doubles as the mark for a scancode that is not listed, which is how both the duplicate
    // check and the loop over all scancodes read it.
    std::vector<int> want(SDL_NUM_SCANCODES, rawkey::None);
    std::vector<int> uses(0x80, 0);
    for (const auto& [scancode, raw] : expected) {
        ASSERT_EQ(want[scancode], rawkey::None) << "scancode " << scancode << " listed twice";
        want[scancode] = raw;
        // The bound is checked before the code is used as an index into uses.
        ASSERT_LT(raw, rawkey::Count);
        ++uses[raw];
    }
    // One code per physical key; only the ISO key beside Return shares the US
    // backslash key's code, being the same key.
    for (int raw = 1; raw < rawkey::Count; ++raw) {
        EXPECT_EQ(uses[size_t(raw)], raw == rawkey::Backslash ? 2 : 1) << "raw key " << raw;
    }
    // Every row; every other key SDL names has an extra code of its own, and only
    // SDL_SCANCODE_UNKNOWN, no key, has none.
    std::vector<int> extraUses(0x10000, 0);
    for (int scancode = 1; scancode < SDL_NUM_SCANCODES; ++scancode) {
        const uint16_t raw = platform::intuition::rawKeyOf(static_cast<SDL_Scancode>(scancode));
        const std::string name = SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
        // A listed scancode must give exactly its listed code; the checks after this block are for
        // the remaining scancodes alone.
        if (want[size_t(scancode)] != rawkey::None) {
            EXPECT_EQ(raw, want[size_t(scancode)]) << name << " (" << scancode << ")";
            continue;
        }
        EXPECT_TRUE(rawkey::isExtra(raw)) << name << " (" << scancode << ")";
        // A release is reported as the code with this bit added, so a code that already held it
        // would make a press look like a release.
        EXPECT_EQ(raw & IECODE_UP_PREFIX, 0) << name;
        // Counts before comparing: the first scancode with a code gives 1, a second one gives 2
        // and fails. The vector has 0x10000 entries, so any uint16_t can index it.
        EXPECT_EQ(++extraUses[raw], 1) << name << " shares its code";
    }
    EXPECT_TRUE(rawkey::isExtra(platform::intuition::rawKeyOf(SDL_SCANCODE_AUDIOMUTE)));
    EXPECT_TRUE(rawkey::isExtra(platform::intuition::rawKeyOf(SDL_SCANCODE_AC_BACK)));
    EXPECT_EQ(platform::intuition::rawKeyOf(SDL_SCANCODE_UNKNOWN), rawkey::None);
    // Values just outside the enum on either side, -1 and the first past the end, must be answered
    // with None too.
    EXPECT_EQ(platform::intuition::rawKeyOf(static_cast<SDL_Scancode>(-1)), rawkey::None);
    EXPECT_EQ(platform::intuition::rawKeyOf(SDL_NUM_SCANCODES), rawkey::None);
}

// One Xvfb and one opening of the libraries for the suite, as in the program, which
// starts SDL once.
class Intuition : public ::testing::Test {
protected:
    static pid_t xvfb;
    static Library* intuitionBase;
    static Library* graphicsBase;
    static IntuitionIFace* intuition;
    static GraphicsIFace* graphics;

    // Runs once, before the suite's first test. The server has to be up before intuition.library
    // is opened, because that open is refused without a display. If the server does not start, the
    // interfaces stay null and SetUp fails each test.
    static void SetUpTestSuite() {
        xvfb = testsupport::startOwnXvfb("1280x1024x24");
        if (xvfb < 0) return;
        // A driver named in the caller's environment, such as offscreen, would take the place of
        // X, which these tests need for real windows and X key events.
        unsetenv("SDL_VIDEODRIVER");
        intuitionBase = IExec->OpenLibrary("intuition.library", 0);
        graphicsBase = IExec->OpenLibrary("graphics.library", 54);
        intuition = interfaceOf<IntuitionIFace>(intuitionBase);
        graphics = interfaceOf<GraphicsIFace>(graphicsBase);
    }
    // Takes things down in the reverse order: interfaces before their libraries, the server last.
    // It also runs after a set-up that returned early, and the calls then receive null pointers
    // and a negative pid.
    static void TearDownTestSuite() {
        IExec->DropInterface(intuition);
        IExec->DropInterface(graphics);
        IExec->CloseLibrary(intuitionBase);
        IExec->CloseLibrary(graphicsBase);
        testsupport::stopOwnXvfb(xvfb);
    }
    // A fatal failure here makes gtest skip the test body, so the tests can use the interfaces
    // without checking them.
    void SetUp() override {
        ASSERT_GT(xvfb, 0);
        ASSERT_NE(intuition, nullptr);
        ASSERT_NE(graphics, nullptr);
    }

    // The idcmp mask decides which message classes the window gets; events of other classes are
    // dropped. The result is null when the open fails, and otherwise the caller must close the
    // window. The tag list is untyped varargs, so each tag needs its value and TAG_DONE must end
    // it.
    Window* open(uint32_t idcmp, uint32_t width = 400, uint32_t height = 300) {
        return intuition->OpenWindowTags(
            nullptr, WA_Title, "Vorthane", WA_Activate, 1, WA_RMBTrap, 1, WA_DragBar, 1,
            WA_DepthGadget, 1, WA_SimpleRefresh, 1, WA_SizeGadget, 1, WA_CloseGadget, 1, WA_IDCMP,
            idcmp, WA_InnerWidth, width, WA_InnerHeight, height, WA_MinWidth, 100, WA_MinHeight,
            100, WA_MaxWidth, 2048, WA_MaxHeight, 2048, WA_BackFill, LAYERS_NOBACKFILL, TAG_DONE);
    }

    static SDL_Window* sdlOf(Window* window) {
        return platform::intuition::sdlWindowOf(window->RPort);
    }

    // Takes what the port holds (polling as the program does) and replies it.
    static std::vector<IntuiMessage> drain(Window* window) {
        std::vector<IntuiMessage> seen;
        // signalBit is a bit number, not a mask: bit 5 would give 0x20.
        const uint32_t mask = 1u << window->UserPort->signalBit;
        // SetSignal returns the signals as they were and clears the port's bit. Tests call this
        // right after pushing events, so they count on the bit being shown by this very call; if
        // it is clear, the port is not read.
        if (!(IExec->SetSignal(0, mask) & mask)) return seen;
        // One signal can stand for many messages, so the port is read until it is empty.
        while (auto* message = static_cast<IntuiMessage*>(IExec->GetMsg(window->UserPort))) {
            // Copied before the reply, since a replied message goes back to the pool and may be
            // filled again.
            seen.push_back(*message);
            IExec->ReplyMsg(message);
        }
        return seen;
    }

    // SDL_PushEvent returns 1 only when the event was queued; 0 means a filter took it and a
    // negative value is an error. The assertion ends this helper, not the calling test.
    static void pushWindowEvent(Window* window, Uint8 what) {
        SDL_Event event{};
        event.type = SDL_WINDOWEVENT;
        event.window.event = what;
        event.window.windowID = SDL_GetWindowID(sdlOf(window));
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }

    // The event goes straight into the queue, past SDL's own keyboard tracking, so the modifiers
    // and the repeat mark are exactly those given here and do not follow from earlier pushes.
    static void pushKey(Window* window, bool down, SDL_Scancode scancode, Uint16 mod = 0,
                        bool repeat = false) {
        SDL_Event event{};
        event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        event.key.windowID = SDL_GetWindowID(sdlOf(window));
        event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        event.key.repeat = repeat;
        event.key.keysym.scancode = scancode;
        event.key.keysym.mod = mod;
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }
};
pid_t Intuition::xvfb = -1;
Library* Intuition::intuitionBase = nullptr;
Library* Intuition::graphicsBase = nullptr;
IntuitionIFace* Intuition::intuition = nullptr;
GraphicsIFace* Intuition::graphics = nullptr;

}  // namespace

TEST_F(Intuition, OpensWithInnerSizeTitleAndLimits) {
    Window* window = open(IDCMP_CLOSEWINDOW);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Width, 400);
    EXPECT_EQ(window->Height, 300);
    // With no borders, Width and Height are the inner size itself.
    EXPECT_EQ(window->BorderLeft + window->BorderTop + window->BorderRight + window->BorderBottom,
              0);
    EXPECT_STREQ(SDL_GetWindowTitle(sdlOf(window)), "Vorthane");
    EXPECT_TRUE(SDL_GetWindowFlags(sdlOf(window)) & SDL_WINDOW_RESIZABLE);
    int w = 0, h = 0;
    SDL_GetWindowMinimumSize(sdlOf(window), &w, &h);
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 100);
    SDL_GetWindowMaximumSize(sdlOf(window), &w, &h);
    EXPECT_EQ(w, 2048);
    EXPECT_EQ(h, 2048);
    EXPECT_GT(window->WScreen->ViewPort.refreshHz, 0u);
    ASSERT_NE(window->RPort->BitMap, nullptr);
    EXPECT_EQ(window->RPort->BitMap->width, 400u);

    uint32_t width = 0, height = 0;
    // Zero means that everything asked for was answered. Below, a tag the call does not answer and
    // a null window both give a nonzero result.
    EXPECT_EQ(
        intuition->GetWindowAttrs(window, WA_InnerWidth, &width, WA_InnerHeight, &height, TAG_DONE),
        0u);
    EXPECT_EQ(width, 400u);
    EXPECT_EQ(height, 300u);
    EXPECT_NE(intuition->GetWindowAttrs(window, WA_Title, &width, TAG_DONE), 0u);
    EXPECT_NE(intuition->GetWindowAttrs(nullptr, WA_InnerWidth, &width, TAG_DONE), 0u);

    const char* gpu = "Vorthane: llvmpipe";
    intuition->SetWindowTitles(window, gpu, gpu);
    EXPECT_STREQ(SDL_GetWindowTitle(sdlOf(window)), gpu);
    // This compares addresses, not text: the window keeps the caller's pointer, so the string must
    // live as long as it is in use there.
    EXPECT_EQ(window->screenTitle, gpu);
    // A title of -1 means leave it as it is and must not be read as a string, while null really
    // clears the screen title.
    intuition->SetWindowTitles(window, reinterpret_cast<const char*>(-1), nullptr);
    EXPECT_STREQ(SDL_GetWindowTitle(sdlOf(window)), gpu);
    EXPECT_EQ(window->screenTitle, nullptr);
    intuition->CloseWindow(window);
    intuition->CloseWindow(nullptr);

    // A zero width must be refused with null.
    EXPECT_EQ(intuition->OpenWindowTags(nullptr, WA_InnerWidth, 0, TAG_DONE), nullptr);
}

TEST_F(Intuition, FaultsFailOpenAndSizeQuery) {
    // Each entry names a call and which one of them fails: here the first open and the first size
    // query, while the second of each goes through. The first argument turns the trace on.
    platform::configureHooks(true, "OpenWindowTags:1,GetWindowAttrs:1");
    EXPECT_EQ(open(IDCMP_CLOSEWINDOW), nullptr);
    Window* window = open(IDCMP_CLOSEWINDOW);
    ASSERT_NE(window, nullptr);
    uint32_t width = 0;
    EXPECT_NE(intuition->GetWindowAttrs(window, WA_InnerWidth, &width, TAG_DONE), 0u);
    EXPECT_EQ(intuition->GetWindowAttrs(window, WA_InnerWidth, &width, TAG_DONE), 0u);
    intuition->SetWindowTitles(window, "Second", "Second");
    intuition->CloseWindow(window);
    // A failed call leaves two lines, its own and then FAILED. Two opens and two queries, one
    // failure in each pair, give six lines; the title change and the close make eight.
    const std::vector<std::string> expected = {
        // A window is named by its title: as asked at the open, as it is at the close.
        "OpenWindowTags \"Vorthane\" 400x300",
        "OpenWindowTags FAILED",
        "OpenWindowTags \"Vorthane\" 400x300",
        "GetWindowAttrs",
        "GetWindowAttrs FAILED",
        "GetWindowAttrs",
        "SetWindowTitles Second",
        "CloseWindow \"Second\"",
    };
    EXPECT_EQ(platform::tracedCalls(), expected);
    // The hooks are global to the process, so left on they would reach into the tests that follow.
    platform::configureHooks(false, "");
}

TEST_F(Intuition, CloseRequestsBecomeCloseMessages) {
    Window* window = open(IDCMP_CLOSEWINDOW | IDCMP_RAWKEY);
    ASSERT_NE(window, nullptr);
    // Takes out anything the open itself caused, so that the count below covers the pushed events
    // only.
    drain(window);
    pushWindowEvent(window, SDL_WINDOWEVENT_CLOSE);
    // A quit event names no window, yet it must arrive as a second close message for this one.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    const auto seen = drain(window);
    ASSERT_EQ(seen.size(), 2u);
    for (const IntuiMessage& message : seen) {
        EXPECT_EQ(message.Class, IDCMP_CLOSEWINDOW);
        EXPECT_EQ(message.window, window);
    }
    intuition->CloseWindow(window);
}

TEST_F(Intuition, KeysBecomeRawKeyMessagesInOrder) {
    Window* window = open(IDCMP_RAWKEY);
    ASSERT_NE(window, nullptr);
    drain(window);
    pushKey(window, true, SDL_SCANCODE_ESCAPE);
    pushKey(window, true, SDL_SCANCODE_ESCAPE, KMOD_LSHIFT | KMOD_LCTRL, true);
    pushKey(window, true, SDL_SCANCODE_MUTE);  // no key of a standard keyboard: an extra code
    pushKey(window, true, SDL_SCANCODE_MUTE, 0, true);
    pushKey(window, true, SDL_SCANCODE_HOME);
    pushKey(window, false, SDL_SCANCODE_HOME);
    pushKey(window, false, SDL_SCANCODE_ESCAPE, KMOD_RALT | KMOD_CAPS);
    // A release without a press before it is still passed on.
    pushKey(window, false, SDL_SCANCODE_UP);
    pushWindowEvent(window, SDL_WINDOWEVENT_CLOSE);  // not asked for: dropped
    const auto seen = drain(window);
    struct Expected {
        uint16_t code, qualifier;
    };
    // Nine events went in and eight messages come out. Each release carries the key's code with
    // IECODE_UP_PREFIX added, and the repeat mark travels as a qualifier beside the modifiers.
    const Expected expected[] = {
        {rawkey::Escape, 0},
        {rawkey::Escape, QUALIFIER_SHIFT_LEFT | QUALIFIER_CONTROL | QUALIFIER_REPEAT},
        {rawkey::extraOfScancode(SDL_SCANCODE_MUTE), 0},
        {rawkey::extraOfScancode(SDL_SCANCODE_MUTE), QUALIFIER_REPEAT},
        {rawkey::Home, 0},
        {rawkey::Home | IECODE_UP_PREFIX, 0},
        {rawkey::Escape | IECODE_UP_PREFIX, QUALIFIER_ALT_RIGHT | QUALIFIER_CAPS_LOCK},
        {rawkey::CursorUp | IECODE_UP_PREFIX, 0},
    };
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].Class, IDCMP_RAWKEY);
        EXPECT_EQ(seen[i].Code, expected[i].code) << i;
        EXPECT_EQ(seen[i].Qualifier, expected[i].qualifier) << i;
        EXPECT_EQ(seen[i].IAddress, nullptr);
    }
    intuition->CloseWindow(window);
}

// An X key SDL does not report, held down, repeats (SDL marks its own keys' repeats,
// its media keys too: KeysBecomeRawKeyMessagesInOrder). Xlib's autorepeat sends a
// release and a press at the same moment between the presses, which is no release
// of the key; a release at another moment is, and the next press is new.
TEST_F(Intuition, HeldXKeysBeyondTheStandardBoardRepeat) {
    Window* window = open(IDCMP_RAWKEY);
    ASSERT_NE(window, nullptr);
    drain(window);
    constexpr unsigned kHeld = 201, kOther = 202;
    const uint16_t held = rawkey::extraOfXKeycode(kHeld), other = rawkey::extraOfXKeycode(kOther);
    // This is the first press of the sequence as well as the probe, so it is not pushed again
    // below. The window is closed here because GTEST_SKIP returns from the test.
    if (!testsupport::pushXKey(true, kHeld, 1000)) {
        intuition->CloseWindow(window);
        GTEST_SKIP() << "this SDL takes no window-system events pushed to its queue";
    }
    const auto x = [](bool down, unsigned keycode, unsigned long time) {
        ASSERT_TRUE(testsupport::pushXKey(down, keycode, time));
    };
    x(false, kHeld, 1500);  // autorepeat
    x(true, kHeld, 1500);
    x(true, kOther, 1550);
    x(false, kHeld, 1600);  // autorepeat, with the other key held too
    x(true, kHeld, 1600);
    x(false, kOther, 1700);
    // The next press comes at 3000, not 2000, so this is a true release and that press carries no
    // repeat mark.
    x(false, kHeld, 2000);
    x(true, kHeld, 3000);
    x(false, kHeld, 3100);
    const auto seen = drain(window);
    struct Expected {
        uint16_t code, qualifier;
    };
    // Ten events give eight messages: the releases at 1500 and 1600 vanish, and the presses at
    // those same times become repeats.
    const Expected expected[] = {
        {held, 0},
        {held, QUALIFIER_REPEAT},
        {other, 0},
        {held, QUALIFIER_REPEAT},
        {uint16_t(other | IECODE_UP_PREFIX), 0},
        {uint16_t(held | IECODE_UP_PREFIX), 0},
        {held, 0},
        {uint16_t(held | IECODE_UP_PREFIX), 0},
    };
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].Code, expected[i].code) << i;
        EXPECT_EQ(seen[i].Qualifier, expected[i].qualifier) << i;
    }
    intuition->CloseWindow(window);
}

// When the keyboard leaves the window, SDL releases every key it holds down and then
// says the focus is lost; those releases are nobody's and are not passed on. A
// release with anything else behind it is the user's.
TEST_F(Intuition, ReleasesMadeUpAtTheFocusLossAreNotPassedOn) {
    Window* window = open(IDCMP_RAWKEY);
    ASSERT_NE(window, nullptr);
    drain(window);
    pushKey(window, true, SDL_SCANCODE_ESCAPE);
    pushKey(window, true, SDL_SCANCODE_LEFT);
    pushKey(window, false, SDL_SCANCODE_ESCAPE);
    pushKey(window, false, SDL_SCANCODE_LEFT);
    pushWindowEvent(window, SDL_WINDOWEVENT_FOCUS_LOST);
    // Followed by a focus gain, not a loss, so it is passed on; the last release, with nothing
    // behind it, is too.
    pushKey(window, false, SDL_SCANCODE_UP);
    pushWindowEvent(window, SDL_WINDOWEVENT_FOCUS_GAINED);
    pushKey(window, false, SDL_SCANCODE_DOWN);
    const auto seen = drain(window);
    const uint16_t expected[] = {rawkey::Escape, rawkey::CursorLeft,
                                 rawkey::CursorUp | IECODE_UP_PREFIX,
                                 rawkey::CursorDown | IECODE_UP_PREFIX};
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].Code, expected[i]) << i;
    intuition->CloseWindow(window);
}

TEST_F(Intuition, NewSizeIsPostedAndReported) {
    Window* window = open(IDCMP_NEWSIZE);
    ASSERT_NE(window, nullptr);
    SDL_SetWindowSize(sdlOf(window), 320, 200);
    bool newSize = false;
    // The new size comes back through the X server in its own time, so the port is polled up to
    // 100 times with 20 ms between, about two seconds in all.
    for (int i = 0; i < 100 && !newSize; ++i) {
        for (const IntuiMessage& message : drain(window)) newSize |= message.Class == IDCMP_NEWSIZE;
        if (!newSize) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(newSize);
    EXPECT_EQ(window->Width, 320);
    EXPECT_EQ(window->Height, 200);
    uint32_t width = 0, height = 0;
    EXPECT_EQ(
        intuition->GetWindowAttrs(window, WA_InnerWidth, &width, WA_InnerHeight, &height, TAG_DONE),
        0u);
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 200u);
    intuition->CloseWindow(window);
}

TEST_F(Intuition, EmptyPoolLosesNoEvent) {
    Window* window = open(IDCMP_RAWKEY);
    ASSERT_NE(window, nullptr);
    drain(window);
    constexpr int total = 300;
    for (int i = 0; i < total; ++i) {
        // Events go in press and release pairs through the alphabet: 0 and 1 are A down and up, 2
        // and 3 are B, and 52 starts again at A.
        pushKey(window, i % 2 == 0, static_cast<SDL_Scancode>(SDL_SCANCODE_A + (i / 2) % 26));
    }
    // Hold every message: the pool runs dry and the rest wait in SDL's queue.
    std::vector<IntuiMessage*> held;
    while (auto* message = static_cast<IntuiMessage*>(IExec->GetMsg(window->UserPort))) {
        held.push_back(message);
    }
    ASSERT_GT(held.size(), 0u);
    // Guards the test itself: if all 300 messages fitted in the pool, nothing would have had to
    // wait.
    ASSERT_LT(held.size(), size_t(total));
    std::vector<uint16_t> codes;
    for (IntuiMessage* message : held) {
        // The code is read before the reply gives the message back.
        codes.push_back(message->Code);
        IExec->ReplyMsg(message);
    }
    while (auto* message = static_cast<IntuiMessage*>(IExec->GetMsg(window->UserPort))) {
        codes.push_back(message->Code);
        IExec->ReplyMsg(message);
    }
    ASSERT_EQ(codes.size(), size_t(total));
    for (int i = 0; i < total; ++i) {
        // The same sequence worked out in raw codes: i = 53 gives 26 % 26 = 0 and is odd, so A
        // with the up prefix. This proves order as well as number, across the point where the pool
        // ran dry.
        const uint16_t code = uint16_t(rawkey::A + (i / 2) % 26) | (i % 2 ? IECODE_UP_PREFIX : 0);
        ASSERT_EQ(codes[size_t(i)], code) << i;
    }
    intuition->CloseWindow(window);
}

// A close request that comes while the program holds every message of the pool (a
// burst of input it has not replied yet): none can be posted then, and the request is
// kept and posted once, when a message comes back. Asked by a quit signal (exec's
// handler counts it; this binary takes the signals at its start, as the program
// does) and by the frame limit.
TEST_F(Intuition, CloseRequestWithThePoolEmptyComesOnceThereIsRoom) {
    struct sigaction taken {};
    // With no new action given, sigaction only reports the current one. Raising SIGTERM under the
    // default action would kill the whole test binary.
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &taken), 0);
    ASSERT_NE(taken.sa_handler, SIG_DFL) << "SIGTERM is not taken: raising it would end the test";
    const struct Case {
        const char* name;
        bool frameLimit;
    } cases[] = {{"quit signal", false}, {"frame limit", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit has to be set and reloaded before the open. It is taken away again right
        // after, so that it does not reach later windows, while this window still acts on it.
        if (c.frameLimit) setenv("VORTHANE_FRAMES", "1", 1);
        platform::reloadSettings();
        Window* window = open(IDCMP_CLOSEWINDOW | IDCMP_RAWKEY, 64, 48);
        unsetenv("VORTHANE_FRAMES");
        platform::reloadSettings();
        ASSERT_NE(window, nullptr);
        drain(window);
        for (int i = 0; i < 300; ++i) pushKey(window, i % 2 == 0, SDL_SCANCODE_A);
        std::vector<IntuiMessage*> held;
        while (auto* message = static_cast<IntuiMessage*>(IExec->GetMsg(window->UserPort))) {
            held.push_back(message);
        }
        // All 300 key events exceed the pool, so exactly the whole pool is now in the test's
        // hands.
        ASSERT_EQ(held.size(), size_t(platform::intuition::kPoolSize));
        BitMap* frame = nullptr;
        if (c.frameLimit) {
            frame = graphics->AllocBitMapTags(64, 48, 0, BMATags_Friend, window->RPort->BitMap,
                                              BMATags_Displayable, 1, TAG_DONE);
            ASSERT_NE(frame, nullptr);
            // With a limit of one, this single copy is enough to ask for the close.
            graphics->BltBitMapRastPort(frame, 0, 0, window->RPort, 0, 0, 64, 48, 0xC0);
        } else {
            ASSERT_EQ(raise(SIGTERM), 0);
        }
        // Polled with nothing to post it with: the request waits.
        const uint32_t mask = 1u << window->UserPort->signalBit;
        // This poll gives the layer its chance to post the request; the empty port afterwards
        // shows that it could not.
        IExec->SetSignal(0, mask);
        EXPECT_EQ(IExec->GetMsg(window->UserPort), nullptr);
        for (IntuiMessage* message : held) IExec->ReplyMsg(message);
        int closes = 0, keys = 0;
        while (auto* message = static_cast<IntuiMessage*>(IExec->GetMsg(window->UserPort))) {
            closes += message->Class == IDCMP_CLOSEWINDOW;
            keys += message->Class == IDCMP_RAWKEY;
            IExec->ReplyMsg(message);
        }
        EXPECT_EQ(closes, 1);
        // The held messages were keys too and are not counted here, so the remainder must be
        // complete: the close message takes no key's place.
        EXPECT_EQ(keys, 300 - platform::intuition::kPoolSize);
        if (frame) graphics->FreeBitMap(frame);
        intuition->CloseWindow(window);
    }
}

TEST_F(Intuition, CopyReachesTheWindowAndTheFrameLimitCloses) {
    setenv("VORTHANE_FRAMES", "3", 1);
    platform::reloadSettings();
    Window* window = open(IDCMP_CLOSEWINDOW, 64, 48);
    unsetenv("VORTHANE_FRAMES");
    platform::reloadSettings();
    ASSERT_NE(window, nullptr);
    drain(window);
    BitMap* frame = graphics->AllocBitMapTags(64, 48, 0, BMATags_Friend, window->RPort->BitMap,
                                              BMATags_Displayable, 1, TAG_DONE);
    ASSERT_NE(frame, nullptr);
    // Blue, green, red in memory: a pure red pixel.
    for (size_t i = 0; i < size_t(64) * 48; ++i) frame->pixels[i * 4 + 2] = 0xFF;
    for (int copy = 1; copy <= 3; ++copy) {
        // Oversized on purpose: the copy stays inside the window surface.
        graphics->BltBitMapRastPort(frame, 0, 0, window->RPort, 8, 8, 200, 200, 0xC0);
        const auto seen = drain(window);
        // Copies one and two must leave the port empty; the third reaches the limit and brings
        // exactly one close message.
        if (copy < 3) {
            EXPECT_TRUE(seen.empty()) << copy;
        } else {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].Class, IDCMP_CLOSEWINDOW);
        }
    }
    SDL_Surface* surface = SDL_GetWindowSurface(sdlOf(window));
    ASSERT_NE(surface, nullptr);
    // A surface may need locking before its pixels can be read directly.
    SDL_LockSurface(surface);
    const auto at = [&](int x, int y) {
        Uint8 r = 0, g = 0, b = 0;
        Uint32 value = 0;
        // Only BytesPerPixel bytes are copied into a zeroed value, so two-, three- and four-byte
        // pixels can all be read; SDL_GetRGB then turns them into 8-bit channels whatever the
        // layout.
        std::memcpy(&value,
                    static_cast<uint8_t*>(surface->pixels) + y * surface->pitch +
                        x * surface->format->BytesPerPixel,
                    surface->format->BytesPerPixel);
        SDL_GetRGB(value, surface->format, &r, &g, &b);
        return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
    };
    // Copied to 8, 8, the picture has 64 - 8 = 56 columns and 48 - 8 = 40 rows of room, so it runs
    // from this pixel to 63, 47, the window's last. The pixel at 7, 7 lies just outside it.
    EXPECT_EQ(at(8, 8), 0xFF0000u);
    EXPECT_EQ(at(63, 47), 0xFF0000u);
    EXPECT_NE(at(7, 7), 0xFF0000u);
    SDL_UnlockSurface(surface);
    graphics->FreeBitMap(frame);
    intuition->CloseWindow(window);
}

TEST_F(Intuition, MethodsGoToTheObject) {
    struct Adder : Object {
        // The arguments after the object arrive as an array, here msg[0] = 40 and msg[1] = 2,
        // which gives 42. A null object has no dispatch to call and must answer 0.
        static uintptr_t add(Object*, const uintptr_t* msg) { return msg[0] + msg[1]; }
    } adder;
    adder.dispatch = &Adder::add;
    EXPECT_EQ(intuition->IDoMethod(&adder, 40, 2), 42u);
    EXPECT_EQ(intuition->IDoMethod(nullptr, 40, 2), 0u);
}
