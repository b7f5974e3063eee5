// Clip space depth for devices without VK_EXT_depth_clip_control. The program's
// projection puts z from -w (near) to w (far), as its matrices are made; Vulkan keeps
// z from 0 to w. With the extension a pipeline takes -w .. w as it is; without it each
// vertex module is rewritten so that its entry point, before it returns, sets
// gl_Position.z to (z + w) / 2: the same depth order and the same near and far planes.
#pragma once

#include <cstdint>
#include <vector>

namespace platform::nova {

// The vertex module `words` (checked SPIR-V, one vertex entry point) with the remap
// added before every return of its entry point. A module that writes no position is
// handed back as it is.
std::vector<uint32_t> remapClipDepth(std::vector<uint32_t> words);

}  // namespace platform::nova
