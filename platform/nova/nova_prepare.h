// What the library prepares before its open, on a thread of its own (nova_prepare.cpp),
// and how its open and its first context take it over.
#pragma once

#include <cstdint>

#include "report.h"

struct GpuContextState;

namespace platform::nova {

// Before the loader reads its environment: the drivers it loads (lavapipe alone where
// there is no GPU device node, unless the user named drivers) and the rasteriser's
// threads (unless the user set them), said by VORTHANE_STATS.
void chooseBeforeInstance();
// The user named the drivers (VK_DRIVER_FILES / VK_ICD_FILENAMES) at the last choice.
bool driversNamedByUser();

// The instance (and the validation messenger) as the settings ask, every failure said;
// false without an instance (nova_library.cpp). endInstance ends both.
bool makeInstance();
void endInstance();
// At the process's end, before its exit handlers, open or not: ends every context left,
// what the preparing thread made, the instance, and unloads the driver
// (nova_library.cpp). A later closeLibrary finds nothing left to end.
void endBeforeExit();
// On the process's first thread (elsewhere it does nothing): makes sure endBeforeExit
// runs when the process ends, ahead of every exit handler.
void armExitGuard();

// When the preparing thread was begun and the open has not taken its instance yet:
// waits for it, says what making it said and answers true (instance() then tells
// whether there is one). False when nothing was prepared: the open makes it itself.
bool awaitPreparedInstance();

// The device the preparing thread made for the first context: the state makeDevice
// filled, what it answered and what it said.
struct PreparedDevice {
    GpuContextState* state = nullptr;  // null: none was prepared
    uint32_t code = 0;
    uint32_t index = 0;
    HeldReports said;
};
// Once, for the first context: waits for the thread and hands its device over; none
// when it was made under other switches than those in force now (it is ended).
PreparedDevice takePreparedDevice();

// At the library's close, before the instance ends: waits for the thread and ends a
// device no context took. releasePreparation, after the instance: unloads the driver
// loaded ahead.
void endPreparation();
void releasePreparation();

}  // namespace platform::nova
