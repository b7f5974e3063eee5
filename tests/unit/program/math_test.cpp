/*
 * Checks the kazmath matrix and vector functions against values worked out independently. The
 * helpers read matrices as column-major, build repeatable sample matrices and form a plain
 * reference product. The tests cover layout, rotation direction, multiplication order, writing a
 * result over an operand, inversion, and the depth range of the projection.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kazmath.h"

namespace {

// m[column][row] in a column-major matrix.
float at(const kmMat4& m, int row, int column) { return m.mat[column * 4 + row]; }

// Sines of unevenly spaced arguments give 16 unlike values between -3 and 3, so a swapped row,
// column or operand shows up, and the same seed repeats the same matrix.
kmMat4 sample(float seed) {
    kmMat4 m;
    for (int i = 0; i < 16; ++i) m.mat[i] = std::sin(seed + static_cast<float>(i) * 1.7f) * 3.0f;
    return m;
}

// Row r of a times column c of b, written to a separate matrix, so it stays a valid reference even
// when both arguments are the same object.
kmMat4 product(const kmMat4& a, const kmMat4& b) {
    kmMat4 out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            float sum = 0;
            for (int k = 0; k < 4; ++k) sum += at(a, r, k) * at(b, k, c);
            out.mat[c * 4 + r] = sum;
        }
    }
    return out;
}

void expectNear(const kmMat4& a, const kmMat4& b, float tolerance = 1e-5f) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.mat[i], b.mat[i], tolerance) << "element " << i;
}

}  // namespace

TEST(Maths, TranslationAndIdentityAreColumnMajor) {
    kmMat4 t;
    kmMat4Translation(&t, 1, 2, 3);
    EXPECT_EQ(t.mat[12], 1);
    EXPECT_EQ(t.mat[13], 2);
    EXPECT_EQ(t.mat[14], 3);
    EXPECT_EQ(t.mat[15], 1);
    kmMat4 id;
    kmMat4Identity(&id);
    // In a 4 by 4 layout the diagonal sits at 0, 5, 10 and 15, the multiples of 5.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(id.mat[i], i % 5 == 0 ? 1.0f : 0.0f);
}

TEST(Maths, RotationsAreRightHanded) {
    const float a = 0.3f;
    kmMat4 x, y, axis;
    kmMat4RotationX(&x, a);
    kmMat4RotationY(&y, a);
    // About x: y turns towards z.
    EXPECT_NEAR(at(x, 1, 1), std::cos(a), 1e-6);
    // Column 1 is where the y axis goes, here (0, cos a, sin a); a left-handed turn would swap the
    // signs of the two sines.
    EXPECT_NEAR(at(x, 2, 1), std::sin(a), 1e-6);
    EXPECT_NEAR(at(x, 1, 2), -std::sin(a), 1e-6);
    // About y: z turns towards x.
    EXPECT_NEAR(at(y, 0, 2), std::sin(a), 1e-6);
    EXPECT_NEAR(at(y, 2, 0), -std::sin(a), 1e-6);
    // An axis of any length gives the same turn as the unit axis.
    const kmVec3 longX{5, 0, 0};
    kmMat4RotationAxisAngle(&axis, &longX, a);
    expectNear(axis, x);
    // A zero axis has no direction to normalise; the result must be the identity rather than a
    // division by zero length.
    const kmVec3 zero{0, 0, 0};
    kmMat4RotationAxisAngle(&axis, &zero, a);
    kmMat4 id;
    expectNear(axis, *kmMat4Identity(&id));
}

TEST(Maths, MultiplyIsFirstTimesSecondAndAllowsAliasing) {
    const kmMat4 a = sample(0.1f), b = sample(2.0f);
    kmMat4 out;
    kmMat4Multiply(&out, &a, &b);
    expectNear(out, product(a, b));
    // The destination is also the first operand, then the second, then both. Writing elements
    // straight into it would spoil values still needed for later sums.
    kmMat4 left = a;
    kmMat4Multiply(&left, &left, &b);
    expectNear(left, product(a, b));
    kmMat4 right = b;
    kmMat4Multiply(&right, &a, &right);
    expectNear(right, product(a, b));
    kmMat4 both = a;
    kmMat4Multiply(&both, &both, &both);
    expectNear(both, product(a, a), 1e-4f);
}

TEST(Maths, InverseTransposeAndVectorTransform) {
    kmMat4 r, t, m, inv, check, id;
    kmMat4RotationX(&r, 0.7f);
    kmMat4Translation(&t, 3, -4, 5);
    kmMat4Multiply(&m, &t, &r);
    ASSERT_NE(kmMat4Inverse(&inv, &m), nullptr);
    kmMat4Multiply(&check, &m, &inv);
    expectNear(check, *kmMat4Identity(&id));
    // An all-zero matrix has determinant 0, and the function reports that by returning null.
    kmMat4 singular = {};
    EXPECT_EQ(kmMat4Inverse(&inv, &singular), nullptr);

    // st is transposed in place while s keeps the original for comparison.
    kmMat4 s = sample(1.0f), st = s;
    kmMat4Transpose(&st, &st);
    for (int r2 = 0; r2 < 4; ++r2)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(at(st, r2, c), at(s, c, r2));

    // (0, 1, 0) turned about x by a lands at (0, cos a, sin a); a translation moves
    // it as a point.
    kmVec3 v{0, 1, 0};
    kmVec3MultiplyMat4(&v, &v, &r);
    EXPECT_NEAR(v.y, std::cos(0.7f), 1e-6);
    EXPECT_NEAR(v.z, std::sin(0.7f), 1e-6);
    kmVec3 p{1, 1, 1};
    kmVec3MultiplyMat4(&p, &p, &t);
    EXPECT_FLOAT_EQ(p.x, 4);
    EXPECT_FLOAT_EQ(p.y, -3);
    EXPECT_FLOAT_EQ(p.z, 6);
}

TEST(Maths, PerspectiveMapsNearAndFarToMinusOneAndOne) {
    kmMat4 p;
    kmMat4PerspectiveProjection(&p, 60, 2, 1, 1024);
    // The field of view is 60 degrees in full, so its half, 30, enters the cotangent: f is about
    // 1.732, and x is divided by the aspect of 2.
    const float f = 1.0f / std::tan(30.0f * static_cast<float>(M_PI) / 180.0f);
    EXPECT_NEAR(at(p, 0, 0), f / 2, 1e-5);
    EXPECT_NEAR(at(p, 1, 1), f, 1e-5);
    EXPECT_EQ(at(p, 3, 2), -1);
    // For a point on the view axis, where x and y add nothing. With near 1 and far 1024 the two
    // terms are about -1.00196 and -2.00196: z = -1 gives -1 / 1, and z = -1024 gives 1024 / 1024.
    auto depth = [&](float z) {
        const float clipZ = at(p, 2, 2) * z + at(p, 2, 3);
        const float clipW = at(p, 3, 2) * z;
        return clipZ / clipW;
    };
    EXPECT_NEAR(depth(-1), -1, 1e-5);
    EXPECT_NEAR(depth(-1024), 1, 1e-4);
}
