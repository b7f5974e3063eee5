/*
 * Holds the cube's corner table and loads it, with indices worked out at run time, into one GPU
 * buffer: the vertices first, the indices behind them. buildMesh creates the buffer, describes
 * four arrays in it, locks it, has writeMesh fill the locked memory, unlocks it and binds three of
 * the arrays as vertex attributes. Writing and describing share the sizes and offsets of mesh.h,
 * so a change of layout belongs there.
 */
#include "mesh.h"

#include <cstring>

#include "context.h"

// Within every face the corners run counter-clockwise seen from outside, and the
// texture coordinates (0, 0), (1, 0), (1, 1), (0, 1).
const Vertex cubeVertices[vertexCount] = {
    // +z
    {{-50, -50, 50}, {0, 0, 1}, {0, 0}},
    {{50, -50, 50}, {0, 0, 1}, {1, 0}},
    {{50, 50, 50}, {0, 0, 1}, {1, 1}},
    {{-50, 50, 50}, {0, 0, 1}, {0, 1}},
    // -z
    {{50, -50, -50}, {0, 0, -1}, {0, 0}},
    {{-50, -50, -50}, {0, 0, -1}, {1, 0}},
    {{-50, 50, -50}, {0, 0, -1}, {1, 1}},
    {{50, 50, -50}, {0, 0, -1}, {0, 1}},
    // -x
    {{-50, -50, -50}, {-1, 0, 0}, {0, 0}},
    {{-50, -50, 50}, {-1, 0, 0}, {1, 0}},
    {{-50, 50, 50}, {-1, 0, 0}, {1, 1}},
    {{-50, 50, -50}, {-1, 0, 0}, {0, 1}},
    // +x
    {{50, -50, 50}, {1, 0, 0}, {0, 0}},
    {{50, -50, -50}, {1, 0, 0}, {1, 0}},
    {{50, 50, -50}, {1, 0, 0}, {1, 1}},
    {{50, 50, 50}, {1, 0, 0}, {0, 1}},
    // +y
    {{50, 50, -50}, {0, 1, 0}, {0, 0}},
    {{-50, 50, -50}, {0, 1, 0}, {1, 0}},
    {{-50, 50, 50}, {0, 1, 0}, {1, 1}},
    {{50, 50, 50}, {0, 1, 0}, {0, 1}},
    // -y
    {{-50, -50, -50}, {0, -1, 0}, {0, 0}},
    {{50, -50, -50}, {0, -1, 0}, {1, 0}},
    {{50, -50, 50}, {0, -1, 0}, {1, 1}},
    {{-50, -50, 50}, {0, -1, 0}, {0, 1}},
};

void writeMesh(uint8_t* buffer) {
    std::memcpy(buffer, cubeVertices, sizeof cubeVertices);
    // Two triangles per face sharing the diagonal from its first to its third corner.
    uint32_t indices[indexCount];
    uint32_t slot = 0;
    for (uint32_t face = 0; face < faceCount; ++face) {
        // Face 2 starts at vertex 8 and gives the triangles 8, 9, 10 and 10, 11, 8. Both keep the
        // counter-clockwise order of the corners, which back-face culling depends on.
        const uint32_t base = face * verticesPerFace;
        indices[slot++] = base;
        indices[slot++] = base + 1;
        indices[slot++] = base + 2;
        indices[slot++] = base + 2;
        indices[slot++] = base + 3;
        indices[slot++] = base;
    }
    // The indices start right behind the vertices, at 24 * 32 = 768 bytes, the same offset
    // buildMesh describes for the index array.
    std::memcpy(buffer + indexArrayOffset, indices, sizeof indices);
}

bool buildMesh(GpuContext* context, GpuVertexBuffer** vbo, uint32_t* errCode) {
    *vbo =
        context->CreateVertexBufferObject(errCode, meshBufferSize, GPU_BUFFER_STATIC, 4, nullptr);
    // Success is judged by the error code here, but by the pointer for the lock below. A failed
    // lock also leaves *vbo set for the caller to release.
    if (*errCode != GPU_OK) {
        printGpuFailure("CreateVertexBufferObject", *errCode);
        return false;
    }
    // The attributes are interleaved: position, normal and texture coordinates start at bytes 0,
    // 12 and 24, and each steps 32 bytes to the next vertex.
    context->DescribeVertexArray(*vbo, positionArray, GPU_TYPE_FLOAT32, 0, 3, sizeof(Vertex),
                                 offsetof(Vertex, position), vertexCount);
    context->DescribeVertexArray(*vbo, normalArray, GPU_TYPE_FLOAT32, 0, 3, sizeof(Vertex),
                                 offsetof(Vertex, normal), vertexCount);
    context->DescribeVertexArray(*vbo, texCoordArray, GPU_TYPE_FLOAT32, 0, 2, sizeof(Vertex),
                                 offsetof(Vertex, texCoord), vertexCount);
    context->DescribeVertexArray(*vbo, indexArray, GPU_TYPE_UINT32, 0, 1, sizeof(uint32_t),
                                 indexArrayOffset, indexCount);

    GpuBufferLock* lock = context->VBOLock(errCode, *vbo, 0, 0);
    if (!lock) {
        printGpuFailure("VBOLock", *errCode);
        return false;
    }
    writeMesh(static_cast<uint8_t*>(lock->address));
    context->UnlockBuffer(lock, 0, lock->size);

    // The index array is not bound as an attribute; renderFrame names it in its draw call instead.
    context->BindVertexAttribute(nullptr, 0, *vbo, positionArray);
    context->BindVertexAttribute(nullptr, 1, *vbo, normalArray);
    context->BindVertexAttribute(nullptr, 2, *vbo, texCoordArray);
    return true;
}
