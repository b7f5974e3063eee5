// Entries of the exec, graphics, intuition and keymap tables with no memory to be had
// (the trace's line of the call cannot be made, nor anything after it): none lets an
// exception out to the program, and those that make something answer as a failure.
// A call whose line fits a string's own room takes no memory and simply runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "bitmap.h"
#include "exec.h"
#include "graphics.h"
#include "hooks.h"
#include "intuition_internal.h"
#include "keymap.h"

namespace {
// While set, every allocation made on this thread fails.
thread_local bool noMemory = false;
}  // namespace

void* operator new(size_t size) {
    if (noMemory) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
// Every form of new and delete is ours, so that all memory of the binary comes from
// and goes back to malloc alike (a sanitizer's own new would not match our delete).
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    if (noMemory) return nullptr;
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// The call with no memory; memory comes back however it ends (an exception out of it
// fails the test).
template <class F>
auto withoutMemory(F&& call) {
    struct Back {
        ~Back() { noMemory = false; }
    } back;
    noMemory = true;
    return call();
}

template <class Iface>
Iface* open(const char* name, uint32_t version) {
    Library* base = IExec->OpenLibrary(name, version);
    return base ? static_cast<Iface*>(IExec->GetInterface(base, "main", 1, nullptr)) : nullptr;
}

TEST(NoMemory, EveryEntryAnswersAsAFailure) {
    GraphicsIFace* graphics = open<GraphicsIFace>("graphics.library", 54);
    KeymapIFace* keymap = open<KeymapIFace>("keymap.library", 36);
    IntuitionIFace* intuition = platform::intuition::interface();
    ASSERT_TRUE(graphics && keymap);
    // Its trace line is too long for a string's own room: freeing it takes memory.
    BitMap* bitmap = graphics->AllocBitMapTags(1000, 1000, 0, TAG_DONE);
    ASSERT_NE(bitmap, nullptr);
    // The trace in memory: every call then allocates its line.
    platform::configureHooks(true, "");
    const auto none = [](auto) { return 0; };
    EXPECT_EQ(withoutMemory([&] { return IExec->OpenLibrary("keymap.library", 36); }), nullptr);
    EXPECT_EQ(withoutMemory([&] { return IExec->GetInterface(nullptr, "main", 1, nullptr); }),
              nullptr);
    EXPECT_EQ(withoutMemory([&] { return IExec->GetMsg(nullptr); }), nullptr);
    withoutMemory([&] { return IExec->SetSignal(0, 0); });
    withoutMemory([&] { return none((IExec->ReplyMsg(nullptr), 0)); });
    EXPECT_EQ(withoutMemory([&] { return graphics->AllocBitMapTags(8, 8, 0, TAG_DONE); }), nullptr);
    withoutMemory([&] { return graphics->GetBitMapAttr(bitmap, BMA_HEIGHT); });
    withoutMemory([&] {
        RastPort to{bitmap, nullptr};
        graphics->BltBitMapRastPort(bitmap, 0, 0, &to, 0, 0, 4, 4, 0xC0);
        graphics->WaitBOVP(nullptr);
        return 0;
    });
    uint32_t width = 0;
    EXPECT_EQ(withoutMemory([&] {
                  return intuition->GetWindowAttrs(nullptr, WA_InnerWidth, &width, TAG_DONE);
              }),
              1u);
    EXPECT_EQ(withoutMemory([&] { return intuition->openWindow(nullptr, nullptr); }), nullptr);
    InputEvent key{};
    key.ie_Class = IECLASS_RAWKEY;
    char text[4];
    withoutMemory([&] { return keymap->MapRawKey(&key, text, 4, nullptr); });
    // A release with no memory for its trace line still releases: its owner is told to
    // forget the bitmap, and the bitmap goes.
    bool forgotten = false;
    bitmap->gpu = BitMapGpuLink{&forgotten, nullptr,
                                [](void* owner, BitMap*) { *static_cast<bool*>(owner) = true; }};
    withoutMemory([&] { return none((graphics->FreeBitMap(bitmap), 0)); });
    EXPECT_TRUE(forgotten);
    platform::configureHooks(false, "");
}

}  // namespace
