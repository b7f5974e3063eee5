// Fault points on the Vulkan calls below the entry points. Each wraps one call: when
// VORTHANE_FAULTS asks for the Nth call of that name (the names are in
// operations.h), the call is not made and the result given here comes back in its
// place, so the paths that handle a driver's refusal run in tests. With the hooks off
// a fault point costs the one branch of platform::enter(); with the trace on, each
// call is written down under its Vulkan name like an entry point.
#pragma once

#include <vulkan/vulkan.h>

#include "hooks.h"

namespace platform::nova {

// `call` made, or `injected` when the fault setting asks this call to fail.
template <class Call>
inline VkResult faultPoint(const char* op, VkResult injected, Call&& call) {
    if (platform::enter(op) != Fault::None) return injected;
    return call();
}

// The results the fault points answer with: what a driver gives in that place.
constexpr VkResult kInjectedNoMemory = VK_ERROR_OUT_OF_DEVICE_MEMORY;
constexpr VkResult kInjectedTimeout = VK_TIMEOUT;

}  // namespace platform::nova
