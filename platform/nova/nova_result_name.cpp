// The names of Vulkan's results, from the C++ Vulkan headers (which both Debian 12 and
// 13 ship with the loader's headers), in a room of their own: those headers are large,
// and only this file pays for reading them.
#include <vulkan/vulkan.hpp>

#include "nova_library.h"

namespace platform::nova {

std::string vkResultName(VkResult result) { return vk::to_string(static_cast<vk::Result>(result)); }

}  // namespace platform::nova
