// The system libraries the program calls, opened before anything else is made and
// closed by the exit handler.
#pragma once

#include <cstdint>

#include "datatypes.h"
#include "exec.h"
#include "graphics.h"
#include "intuition.h"
#include "keymap.h"
#include "nova.h"

// The program's flags are 16-bit booleans.
using Bool16 = int16_t;

extern Library* DataTypesBase;
extern DataTypesIFace* IDataTypes;
extern Library* GfxBase;
extern GraphicsIFace* IGraphics;
extern Library* IntuitionBase;
extern IntuitionIFace* IIntuition;
extern Library* KeymapBase;
extern KeymapIFace* IKeymap;
extern Library* Warp3DNovaBase;
extern GpuIFace* IW3DNova;

// Opens the five libraries and their main interfaces in order. False at the first
// failure, after printing which one; what was obtained stays held.
bool openLibs();
// Releases whatever is held, in the reverse order. A second call does nothing.
void closeLibs();
// The exit handler.
void cleanup();
