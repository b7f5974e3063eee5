// The GPU context, the render target, the shaders, the pipeline and the render state.
#pragma once

#include <cstdint>

#include "libraries.h"

extern const float opaqueBlack[4];
extern const double clearDepth;
// The size of VertexShaderData, which the vertex shader's data block must match.
extern const uint64_t expectedShaderDataSize;

// Prints "context->OP() failed (CODE): TEXT" for a failed GPU operation.
void printGpuFailure(const char* operation, uint32_t errCode);

// The context for the default public screen; null after printing the failure.
GpuContext* createGpuContext(uint32_t* errCode);

// "NAME: GPU: N, DEVICE (DRIVER)" into a 1024-byte buffer, cut to fit.
void composeTitleText(char* titleText, const char* programName, const GpuContext* context);

void bindColourTarget(GpuContext* context, BitMap* backBuffer);
void bindDepthTarget(GpuContext* context);
void clearTarget(GpuContext* context);

// Compiles one shader file. The log is printed after a failure always, after a
// success only when verbose, and released in both cases. Null after a failure.
GpuShader* compileShader(GpuContext* context, const char* fileName, uint32_t* errCode,
                         char** shaderLog, Bool16 verbose);

// Null after printing the failure.
GpuShaderPipeline* createShaderPipeline(GpuContext* context, GpuShader* vertShader,
                                        GpuShader* fragShader, uint32_t* errCode);

// Whether the vertex shader's data block has the size of VertexShaderData; prints
// the mismatch. *dataSize receives the size the GPU reported.
bool checkShaderDataSize(GpuContext* context, GpuShader* vertShader, uint64_t* dataSize);

// Depth test and write, "less", back faces culled, counter-clockwise front faces.
void setRenderState(GpuContext* context, GpuShaderPipeline* shaderPipeline);
