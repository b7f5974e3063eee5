// intuition: windows and the messages they post; the method call on objects.
#pragma once

#include <cstdint>

#include "exec.h"
#include "graphics.h"
#include "tags.h"

struct Screen {
    struct ViewPort ViewPort;
};

struct WindowState;  // the platform's own

// An open window. The platform keeps these fields current as window events arrive.
struct Window {
    int16_t Width;  // outer size
    int16_t Height;
    int8_t BorderLeft;
    int8_t BorderTop;
    int8_t BorderRight;
    int8_t BorderBottom;
    RastPort* RPort;    // receives copies into the window; its BitMap is the window's
    Screen* WScreen;    // the screen the window is on
    MsgPort* UserPort;  // the window's messages
    const char* title;
    const char* screenTitle;
    WindowState* state;
};

struct NewWindow;  // the old form of window description; always null here

struct IntuiMessage : Message {
    uint32_t Class;
    uint16_t Code;
    uint16_t Qualifier;
    void* IAddress;
    Window* window;
};

// Message classes.
constexpr uint32_t IDCMP_NEWSIZE = 0x2;
constexpr uint32_t IDCMP_REFRESHWINDOW = 0x4;
constexpr uint32_t IDCMP_CLOSEWINDOW = 0x200;
constexpr uint32_t IDCMP_RAWKEY = 0x400;

// A release has this bit set in a raw key message's Code.
constexpr uint16_t IECODE_UP_PREFIX = 0x80;

// Window tags.
constexpr Tag WA_IDCMP = 0x8000006Au;
constexpr Tag WA_Title = 0x8000006Eu;
constexpr Tag WA_MinWidth = 0x80000072u;
constexpr Tag WA_MinHeight = 0x80000073u;
constexpr Tag WA_MaxWidth = 0x80000074u;
constexpr Tag WA_MaxHeight = 0x80000075u;
constexpr Tag WA_InnerWidth = 0x80000076u;
constexpr Tag WA_InnerHeight = 0x80000077u;
constexpr Tag WA_BackFill = 0x8000007Fu;
constexpr Tag WA_SizeGadget = 0x80000081u;
constexpr Tag WA_DragBar = 0x80000082u;
constexpr Tag WA_DepthGadget = 0x80000083u;
constexpr Tag WA_CloseGadget = 0x80000084u;
constexpr Tag WA_Activate = 0x80000089u;
constexpr Tag WA_RMBTrap = 0x8000008Au;
constexpr Tag WA_SimpleRefresh = 0x8000008Cu;

constexpr uintptr_t LAYERS_NOBACKFILL = 1;

// An object that answers methods (the picture loader's objects).
struct Object;

struct IntuitionIFace : Interface {
    Window* (*openWindow)(NewWindow* newWindow, const TagItem* tags);
    // Both texts are kept by pointer and must live until the window is closed.
    void (*SetWindowTitles)(Window* window, const char* windowTitle, const char* screenTitle);
    // 0 when every asked-for attribute was written.
    uint32_t (*getWindowAttrs)(Window* window, const TagItem* tags);
    // Every message taken from the window's port must have been replied first: the
    // window's messages go with it.
    void (*CloseWindow)(Window* window);
    // msg[0] is the method; the rest are its arguments.
    uintptr_t (*doMethod)(Object* object, const uintptr_t* msg);

    template <class... A>
    Window* OpenWindowTags(NewWindow* newWindow, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return openWindow(newWindow, list.data());
    }
    template <class... A>
    uint32_t GetWindowAttrs(Window* window, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return getWindowAttrs(window, list.data());
    }
    template <class... A>
    uintptr_t IDoMethod(Object* object, uint32_t method, A... args) {
        const uintptr_t msg[] = {method, tags::toData(args)...};
        return doMethod(object, msg);
    }
};
