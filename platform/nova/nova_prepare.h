// What the library prepares before its open, on a thread of its own (nova_prepare.cpp),
// and how its open and its first context take it over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "report.h"

struct GpuContextState;

namespace platform::nova {

// Before the loader reads its environment: the drivers it loads (lavapipe alone where
// there is no GPU device node, unless the user named drivers) and the rasteriser's
// threads (unless the user set them), said by VORTHANE_STATS.
void chooseBeforeInstance();
// The user named the drivers (VK_DRIVER_FILES / VK_ICD_FILENAMES) at the last choice.
bool driversNamedByUser();

// Whether the folder of device nodes (/dev) holds a node some GPU driver serves.
bool hasGpuDeviceNode(const std::string& devices);
// The whole cores a cgroup v2 CPU quota leaves the group at `path` under the
// hierarchy mounted at `mount` (the tightest of it and its parents); none unlimited.
std::optional<uint32_t> cgroupQuotaCores(const std::string& mount, std::string path);
// The cores this process may run on: its affinity, within its cgroup's quota.
uint32_t usableCores();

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

// When the preparing thread was begun and the open has not taken it yet: waits until
// the thread is past the instance (it goes on to make the device), says what making
// the instance said and answers true (instance() then tells whether there is one).
// False when nothing was prepared: the open makes it itself.
bool awaitPreparation();

// The device the preparing thread made for the first context: the state makeDevice
// filled, what it answered and what it said.
struct PreparedDevice {
    GpuContextState* state = nullptr;  // null: none was prepared
    uint32_t code = 0;
    uint32_t index = 0;
    HeldReports said;
};
// Once, for the first context: joins the thread and hands its device over; none when
// it was made under other switches than those in force now (it is ended).
PreparedDevice takePreparedDevice();

// At the library's close (or exec's end of an unopened preparation), before the
// instance ends: stops and joins the thread and ends a device no context took.
// releasePreparation, after the instance: unloads the driver loaded ahead.
void endPreparation();
void releasePreparation();

}  // namespace platform::nova
