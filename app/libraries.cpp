/*
 * Keeps the global library bases and interface pointers that the program calls the system through.
 * openLibs fills them pair by pair and closeLibs empties them again. Both helpers work on
 * references to the globals, so the pointers themselves record what is held, and an opening that
 * stops midway can be released by the same closeLibs.
 */
#include "libraries.h"

#include <cstdio>

Library* DataTypesBase = nullptr;
DataTypesIFace* IDataTypes = nullptr;
Library* GfxBase = nullptr;
GraphicsIFace* IGraphics = nullptr;
Library* IntuitionBase = nullptr;
IntuitionIFace* IIntuition = nullptr;
Library* KeymapBase = nullptr;
KeymapIFace* IKeymap = nullptr;
Library* Warp3DNovaBase = nullptr;
GpuIFace* IW3DNova = nullptr;

namespace {

template <class IFace>
bool openLibrary(const char* name, int minVersion, Library*& base, IFace*& iface) {
    base = IExec->OpenLibrary(name, static_cast<uint32_t>(minVersion));
    if (!base) {
        printf("Couldn't open %s version %d or greater.\n", name, minVersion);
        return false;
    }
    iface = static_cast<IFace*>(IExec->GetInterface(base, "main", 1, nullptr));
    if (!iface) {
        printf("Couldn't get the %s's main interface\n", name);
        return false;
    }
    return true;
}

template <class IFace>
void closeLibrary(Library*& base, IFace*& iface) {
    // The interface was obtained from the library, so it is dropped while the library is still
    // open.
    if (iface) {
        IExec->DropInterface(iface);
        iface = nullptr;
    }
    if (base) {
        IExec->CloseLibrary(base);
        base = nullptr;
    }
}

}  // namespace

bool openLibs() {
    // The && chain stops at the first false, leaving later pairs null. Version 0 accepts any
    // version.
    return openLibrary("datatypes.library", 39, DataTypesBase, IDataTypes) &&
           openLibrary("graphics.library", 54, GfxBase, IGraphics) &&
           openLibrary("intuition.library", 0, IntuitionBase, IIntuition) &&
           openLibrary("keymap.library", 36, KeymapBase, IKeymap) &&
           openLibrary("Warp3DNova.library", 0, Warp3DNovaBase, IW3DNova);
}

void closeLibs() {
    closeLibrary(Warp3DNovaBase, IW3DNova);
    closeLibrary(KeymapBase, IKeymap);
    closeLibrary(IntuitionBase, IIntuition);
    closeLibrary(GfxBase, IGraphics);
    closeLibrary(DataTypesBase, IDataTypes);
}

void cleanup() { closeLibs(); }
