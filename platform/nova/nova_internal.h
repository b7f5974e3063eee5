// The GPU interface inside the platform: what exec registers, and what the unit
// tests reach without going through exec.
#pragma once

#include <cstdint>

#include "nova.h"

namespace platform::nova {

// The library's open and close, as exec calls them: the Vulkan instance (and the
// validation messenger when VORTHANE_VALIDATION=1) is made and ended here.
bool openLibrary();
void closeLibrary();
// The device its contexts draw on is a GPU of its own, not the processor.
bool drawsOnGpu();
// Before any library opens: the choices made before the instance, and, where only
// the processor's driver will be loaded, a thread that loads it and makes the
// instance and the first context's device while the other libraries open; the open
// of this one waits for the instance, the first context for the device
// (nova_prepare.cpp).
void prepareLibrary();
// A prepared library that exec ends unopened: what the preparing thread made is ended
// and the thread joined (nova_library.cpp).
void unprepareLibrary();

// The interface table handed out as "main", version 1.
GpuIFace* interface();

// Messages the validation layer has printed since the process started.
uint32_t validationMessageCount();

// Whether contexts made from now on hand descriptors to draws by pushing them
// (when the device can) or through descriptor sets from a pool. Both paths serve
// the same layout; the switch exists so tests can exercise the second one on a
// device that has the first.
void preferPushDescriptors(bool prefer);

// A failure of a call the program does not examine (a binding, a clear, a state
// setter, a draw, an unlock) is said on stderr once per operation; for tests: as if
// none had been said yet.
void forgetFailuresSaid();

// Whether contexts made from now on use VK_EXT_depth_clip_control where the device
// has it. Without it vertex modules remap their depth themselves (nova_clipspace.h);
// the switch lets tests run that path on a device that has the extension.
void useDepthClipControl(bool use);

// While on, every look at a submission's fence short of a wait finds it still
// running, however fast the device finished it: the waits that follow a frame seen
// unfinished (and their fault points) are then reached on every run, not only on a
// slow machine. A wait still waits for the fence itself. For tests; off by default.
void seeSubmissionsRunning(bool on);

}  // namespace platform::nova
