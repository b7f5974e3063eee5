// Vector and matrix maths with the names and meaning the program is written against:
// 4x4 matrices of floats in column-major order (mat[0..3] is the first column),
// right-handed axes, angles in radians, the field of view in degrees. Every
// operation returns its output pointer and accepts an output that is also an input.
#pragma once

typedef float kmScalar;

struct kmVec3 {
    kmScalar x;
    kmScalar y;
    kmScalar z;
};

struct kmMat4 {
    kmScalar mat[16];
};

kmMat4* kmMat4Identity(kmMat4* pOut);
kmMat4* kmMat4Translation(kmMat4* pOut, kmScalar x, kmScalar y, kmScalar z);
// Right-handed rotations: positive angles turn counter-clockwise when the axis
// points at the viewer.
kmMat4* kmMat4RotationX(kmMat4* pOut, kmScalar radians);
kmMat4* kmMat4RotationY(kmMat4* pOut, kmScalar radians);
// The axis need not be of unit length; a zero axis gives the identity.
kmMat4* kmMat4RotationAxisAngle(kmMat4* pOut, const kmVec3* axis, kmScalar radians);
// Maps eye-space z from -zNear .. -zFar to clip-space -w .. w.
kmMat4* kmMat4PerspectiveProjection(kmMat4* pOut, kmScalar fovY, kmScalar aspect, kmScalar zNear,
                                    kmScalar zFar);
// pOut = pM1 x pM2.
kmMat4* kmMat4Multiply(kmMat4* pOut, const kmMat4* pM1, const kmMat4* pM2);
// Null, and pOut untouched, when pM has no inverse.
kmMat4* kmMat4Inverse(kmMat4* pOut, const kmMat4* pM);
kmMat4* kmMat4Transpose(kmMat4* pOut, const kmMat4* pIn);
// pOut = pM x (pV, 1), without a division by w.
kmVec3* kmVec3MultiplyMat4(kmVec3* pOut, const kmVec3* pV, const kmMat4* pM);
