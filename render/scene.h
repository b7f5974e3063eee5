// The scene's matrices, the turn of the cube, the shader data and the frame.
#pragma once

#include <cstdint>

#include "kazmath.h"
#include "libraries.h"

// The vertex shader's data block as the GPU reads it.
struct VertexShaderData {
    kmMat4 mvpMatrix;     // projection x view x model
    kmMat4 normalMatrix;  // transpose of the inverse of view x model
    float lightPos[4];
};
static_assert(sizeof(VertexShaderData) == 144, "the vertex shader's block is 144 bytes");

extern const kmVec3 initCamPos;
extern const float lightSourcePosition[4];
// 7/36 radian per second.
extern const double turnRate;

// Microseconds since the epoch.
uint64_t getSysTime();

// The viewport (flipped, so clip-space y = +1 is the target's first row) and the
// projection for a target of width x height pixels.
void resize(GpuContext* context, double width, double height, kmMat4* projection);

// The camera, the projection for the window's size, the cube unturned.
void setupScene(GpuContext* context, uint32_t width, uint32_t height, kmMat4* viewMatrix,
                kmMat4* projectionMatrix, kmMat4* modelMatrix);

// The shader data buffer with the light position in place, bound to the vertex
// shader. False after printing the failure; *dbo holds whatever was created.
bool setupDataBuffer(GpuContext* context, GpuShader* vertShader, uint64_t dataSize,
                     GpuDataBuffer** dbo, uint32_t* errCode);

// The cube's turn for the time since *lastTime: yAxis is turned about xAxis, then the
// model about yAxis, both by the same angle.
void turnModel(uint64_t now, uint64_t* lastTime, const kmVec3* xAxis, kmVec3* yAxis,
               kmMat4* modelMatrix);

// The two matrices the vertex shader takes.
void shaderMatrices(const kmMat4* projectionMatrix, const kmMat4* viewMatrix,
                    const kmMat4* modelMatrix, kmMat4* mvpMatrix, kmMat4* normalMatrix);

// One frame: turn, write the matrices, clear, draw, submit. False when the data
// buffer cannot be locked (nothing is drawn then). A failed submit prints its line
// and sets *exitCode to 10.
bool renderFrame(GpuContext* context, GpuDataBuffer* dbo, GpuVertexBuffer* vbo,
                 const kmMat4* projectionMatrix, const kmMat4* viewMatrix, kmMat4* modelMatrix,
                 const kmVec3* xAxis, kmVec3* yAxis, uint64_t* lastTime, uint32_t* errCode,
                 int32_t* exitCode);
