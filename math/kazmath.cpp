// The maths layer on GLM. GLM's matrices are column-major like ours, so a kmMat4's
// sixteen floats and a glm::mat4 share one layout and are copied as they are.
#include "kazmath.h"

#include <cmath>
#include <cstring>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

namespace {

glm::mat4 load(const kmMat4* m) { return glm::make_mat4(m->mat); }

kmMat4* store(kmMat4* out, const glm::mat4& m) {
    std::memcpy(out->mat, glm::value_ptr(m), sizeof out->mat);
    return out;
}

}  // namespace

kmMat4* kmMat4Identity(kmMat4* pOut) { return store(pOut, glm::mat4(1.0f)); }

kmMat4* kmMat4Translation(kmMat4* pOut, kmScalar x, kmScalar y, kmScalar z) {
    return store(pOut, glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z)));
}

kmMat4* kmMat4RotationX(kmMat4* pOut, kmScalar radians) {
    return store(pOut, glm::rotate(glm::mat4(1.0f), radians, glm::vec3(1, 0, 0)));
}

kmMat4* kmMat4RotationY(kmMat4* pOut, kmScalar radians) {
    return store(pOut, glm::rotate(glm::mat4(1.0f), radians, glm::vec3(0, 1, 0)));
}

kmMat4* kmMat4RotationAxisAngle(kmMat4* pOut, const kmVec3* axis, kmScalar radians) {
    const glm::vec3 a(axis->x, axis->y, axis->z);
    // glm::rotate normalises the axis; a zero axis would give NaNs.
    if (glm::dot(a, a) == 0.0f) return kmMat4Identity(pOut);
    return store(pOut, glm::rotate(glm::mat4(1.0f), radians, a));
}

kmMat4* kmMat4PerspectiveProjection(kmMat4* pOut, kmScalar fovY, kmScalar aspect, kmScalar zNear,
                                    kmScalar zFar) {
    // Right-handed with depth -1 .. 1 unless GLM is told otherwise; say so here so a
    // build flag can never change it behind our back.
    return store(pOut, glm::perspectiveRH_NO(glm::radians(fovY), aspect, zNear, zFar));
}

kmMat4* kmMat4Multiply(kmMat4* pOut, const kmMat4* pM1, const kmMat4* pM2) {
    return store(pOut, load(pM1) * load(pM2));
}

kmMat4* kmMat4Inverse(kmMat4* pOut, const kmMat4* pM) {
    const glm::mat4 m = load(pM);
    const float det = glm::determinant(m);
    if (det == 0.0f || !std::isfinite(det)) return nullptr;
    return store(pOut, glm::inverse(m));
}

kmMat4* kmMat4Transpose(kmMat4* pOut, const kmMat4* pIn) {
    return store(pOut, glm::transpose(load(pIn)));
}

kmVec3* kmVec3MultiplyMat4(kmVec3* pOut, const kmVec3* pV, const kmMat4* pM) {
    const glm::vec4 r = load(pM) * glm::vec4(pV->x, pV->y, pV->z, 1.0f);
    *pOut = kmVec3{r.x, r.y, r.z};
    return pOut;
}
