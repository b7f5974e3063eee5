/*
 * Opens the program's window and keeps an off-screen bitmap large enough for its interior, from
 * which frames are copied to the screen. The caller owns the bitmap pointer and the current width
 * and height; these functions update them through pointers and keep no state of their own. A size
 * change must go through reactToNewSize before frames can grow, because presentFrame only ever
 * lowers the size.
 */
#include "window.h"

#include <cstdio>

#include "context.h"
#include "scene.h"

Window* openProgramWindow(const char* programName) {
    // With simple refresh and no backfill, Intuition neither saves covered parts nor clears
    // exposed ones, so the program has to redraw them when IDCMP_REFRESHWINDOW arrives.
    Window* window = IIntuition->OpenWindowTags(
        nullptr, WA_Title, programName, WA_Activate, 1, WA_RMBTrap, 1, WA_DragBar, 1,
        WA_DepthGadget, 1, WA_SimpleRefresh, 1, WA_SizeGadget, 1, WA_CloseGadget, 1, WA_IDCMP,
        IDCMP_NEWSIZE | IDCMP_REFRESHWINDOW | IDCMP_CLOSEWINDOW | IDCMP_RAWKEY, WA_InnerWidth, 400,
        WA_InnerHeight, 400, WA_MinWidth, 100, WA_MinHeight, 100, WA_MaxWidth, 2048, WA_MaxHeight,
        2048, WA_BackFill, LAYERS_NOBACKFILL, TAG_DONE);
    if (!window) puts("ERROR: Couldn't open window");
    return window;
}

void setWindowTitles(Window* window, const char* titleText) {
    IIntuition->SetWindowTitles(window, titleText, titleText);
}

bool queryInnerSize(Window* window, uint32_t* width, uint32_t* height) {
    // Zero means success here; any other result is treated as failure.
    if (IIntuition->GetWindowAttrs(window, WA_InnerWidth, width, WA_InnerHeight, height,
                                   TAG_DONE) != 0) {
        puts("ERROR: Couldn't get the window's dimensions");
        return false;
    }
    return true;
}

BitMap* allocBackBuffer(Window* window, uint32_t width, uint32_t height) {
    BitMap* backBuffer = IGraphics->AllocBitMapTags(
        width, height, 0, BMATags_Friend, window->RPort->BitMap, BMATags_Displayable, 1, TAG_DONE);
    if (!backBuffer) puts("ERROR: Couldn't allocate the back-buffer");
    return backBuffer;
}

void copyToWindow(Window* window, BitMap* backBuffer, uint32_t width, uint32_t height) {
    // The border offsets put the copy's top-left corner inside the frame. The 2048 maximum set at
    // opening keeps both sizes within int16_t.
    IGraphics->BltBitMapRastPort(backBuffer, 0, 0, window->RPort, window->BorderLeft,
                                 window->BorderTop, static_cast<int16_t>(width),
                                 static_cast<int16_t>(height), 0xC0);
}

void presentFrame(Window* window, BitMap* backBuffer, uint32_t* width, uint32_t* height) {
    IGraphics->WaitBOVP(&window->WScreen->ViewPort);
    // The window may have shrunk since the last new-size reaction; never copy over
    // its borders.
    const int32_t innerWidth = window->Width - (window->BorderLeft + window->BorderRight);
    const int32_t innerHeight = window->Height - (window->BorderTop + window->BorderBottom);
    // With a stored width of 400, an interior of 300 lowers it to 300, while one of 500 leaves it
    // at 400, as the back-buffer may not reach further.
    if (static_cast<uint32_t>(innerWidth) < *width) *width = static_cast<uint32_t>(innerWidth);
    if (static_cast<uint32_t>(innerHeight) < *height) *height = static_cast<uint32_t>(innerHeight);
    copyToWindow(window, backBuffer, *width, *height);
}

bool reactToNewSize(Window* window, GpuContext* context, BitMap** backBuffer, uint32_t* width,
                    uint32_t* height, kmMat4* projectionMatrix) {
    if (!queryInnerSize(window, width, height)) return false;
    // The back-buffer never shrinks; it is replaced only once the interior has grown
    // past it. The height is only asked for when the width suffices.
    if (IGraphics->GetBitMapAttr(*backBuffer, BMA_ACTUALWIDTH) < *width ||
        IGraphics->GetBitMapAttr(*backBuffer, BMA_HEIGHT) < *height) {
        // Freeing first means the old and new bitmaps never need memory together. Both dimensions
        // come from the new interior, so a 400 x 400 buffer in a 500 x 300 interior is replaced by
        // one requested as 500 x 300.
        IGraphics->FreeBitMap(*backBuffer);
        *backBuffer = nullptr;
        *backBuffer = allocBackBuffer(window, *width, *height);
        if (!*backBuffer) return false;
        bindColourTarget(context, *backBuffer);
    }
    // Runs even when the back-buffer was kept, since a shrunken interior also changes the size
    // passed to resize.
    bindDepthTarget(context);
    resize(context, static_cast<int32_t>(*width), static_cast<int32_t>(*height), projectionMatrix);
    return true;
}
