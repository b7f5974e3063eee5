// The cube: edges of 100 units, centred on the origin, four vertices of its own per
// face so every face has its own normal and texture coordinates.
#pragma once

#include <cstdint>

#include "libraries.h"

struct Vertex {
    float position[3];
    float normal[3];
    float texCoord[2];
};
static_assert(sizeof(Vertex) == 32, "the GPU reads vertices 32 bytes apart");

constexpr uint32_t faceCount = 6;
constexpr uint32_t verticesPerFace = 4;
constexpr uint32_t indicesPerFace = 6;
constexpr uint32_t vertexCount = faceCount * verticesPerFace;
constexpr uint32_t indexCount = faceCount * indicesPerFace;
constexpr uint32_t meshBufferSize = vertexCount * sizeof(Vertex) + indexCount * sizeof(uint32_t);
constexpr uint32_t indexArrayOffset = vertexCount * sizeof(Vertex);
// The vertex buffer's arrays: three vertex attributes, then the indices.
constexpr uint32_t positionArray = 0;
constexpr uint32_t normalArray = 1;
constexpr uint32_t texCoordArray = 2;
constexpr uint32_t indexArray = 3;

extern const Vertex cubeVertices[vertexCount];

// Writes the 24 vertices and 36 indices into a 912-byte buffer.
void writeMesh(uint8_t* buffer);

// Creates the vertex buffer into *vbo (kept even when creation reports an error, so
// the teardown releases it), fills it and binds the attributes. False after printing
// the failure.
bool buildMesh(GpuContext* context, GpuVertexBuffer** vbo, uint32_t* errCode);
