/*
 * Checks the cube's vertex and index data as writeMesh lays them out in one buffer: 768 bytes of
 * vertices, then 36 indices. One test looks at the bytes and sample indices; the other reads the
 * indices back and proves from the geometry that each triangle belongs to its face and winds
 * outwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mesh.h"

TEST(Mesh, BufferLayout) {
    // 24 vertices of 32 bytes make 768, and 36 indices of 4 bytes make 144, together 912.
    EXPECT_EQ(meshBufferSize, 912u);
    // The filler marks unwritten bytes, so the check works as long as the mesh data itself holds
    // no byte 0xEE.
    std::vector<uint8_t> buffer(meshBufferSize, 0xEE);
    writeMesh(buffer.data());
    for (uint8_t byte : buffer) ASSERT_NE(byte, 0xEE) << "a byte of the buffer was not written";
    EXPECT_EQ(std::memcmp(buffer.data(), cubeVertices, 768), 0);
    uint32_t indices[36];
    std::memcpy(indices, buffer.data() + 768, sizeof indices);
    EXPECT_EQ(indices[0], 0u);
    EXPECT_EQ(indices[9], 6u);
    EXPECT_EQ(indices[35], 20u);
    const uint32_t face1[] = {4, 5, 6, 6, 7, 4};
    EXPECT_EQ(std::memcmp(indices + 6, face1, sizeof face1), 0);
}

TEST(Mesh, TrianglesStayInTheirFaceAndFaceOutwards) {
    std::vector<uint8_t> buffer(meshBufferSize);
    writeMesh(buffer.data());
    uint32_t indices[36];
    std::memcpy(indices, buffer.data() + 768, sizeof indices);
    for (uint32_t t = 0; t < 12; ++t) {
        // Two triangles to a face and four vertices to a face: triangle 7 is in face 3 and may use
        // vertices 12 to 15.
        const uint32_t face = t / 2;
        const Vertex* v[3];
        for (int k = 0; k < 3; ++k) {
            const uint32_t index = indices[t * 3 + k];
            ASSERT_GE(index, face * 4) << "triangle " << t;
            ASSERT_LE(index, face * 4 + 3) << "triangle " << t;
            v[k] = &cubeVertices[index];
        }
        float e1[3], e2[3];
        for (int i = 0; i < 3; ++i) {
            e1[i] = v[1]->position[i] - v[0]->position[i];
            e2[i] = v[2]->position[i] - v[0]->position[i];
        }
        // The cross product of two edges points to the side from which the corners run
        // counter-clockwise. A triangle without area gives 0 and fails the check too.
        const float cross[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
        const float* n = v[0]->normal;
        const float along = cross[0] * n[0] + cross[1] * n[1] + cross[2] * n[2];
        EXPECT_GT(along, 0) << "triangle " << t << " winds against its normal";
        // Every corner lies on the face's plane, 50 units out along the normal.
        for (const Vertex* corner : v) {
            const float d = corner->position[0] * n[0] + corner->position[1] * n[1] +
                            corner->position[2] * n[2];
            EXPECT_EQ(d, 50.0f);
        }
    }
    for (uint32_t face = 0; face < 6; ++face) {
        const float expected[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(cubeVertices[face * 4 + k].texCoord[0], expected[k][0]);
            EXPECT_EQ(cubeVertices[face * 4 + k].texCoord[1], expected[k][1]);
        }
    }
}
