// The picture on every face: its texture and sampler.
#pragma once

#include "libraries.h"

// Loads the picture file into a new texture; null after printing the failure.
GpuTexture* loadTexture(GpuContext* context, const char* fileName);

// Mip-map levels, the sampler and its settings, and the binding to texture unit 0.
// False after printing the failure when the sampler cannot be created; *texSampler
// holds whatever came back, for the teardown.
bool setupSampler(GpuContext* context, GpuTexture* texture, GpuSampler** texSampler,
                  uint32_t* errCode);
