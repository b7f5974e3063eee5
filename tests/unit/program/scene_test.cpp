#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kazmath.h"
#include "scene.h"

namespace {

struct Turn {
    kmVec3 xAxis{1, 0, 0};
    kmVec3 yAxis{0, 1, 0};
    kmMat4 model;
    uint64_t lastTime = 1'000'000'000;
    Turn() { kmMat4Identity(&model); }
    void step(uint64_t microseconds) {
        turnModel(lastTime + microseconds, &lastTime, &xAxis, &yAxis, &model);
    }
};

}  // namespace

TEST(Scene, TwentyMillisecondsTurnByTheRate) {
    Turn turn;
    turn.step(20'000);
    const double angle = 0.02 * 7.0 / 36.0;
    EXPECT_NEAR(angle, 0.003889, 1e-6);
    // yAxis is turned about x first; the model then turns about the new yAxis.
    EXPECT_NEAR(turn.yAxis.y, std::cos(angle), 1e-6);
    EXPECT_NEAR(turn.yAxis.z, std::sin(angle), 1e-6);
    kmMat4 expected;
    kmMat4RotationAxisAngle(&expected, &turn.yAxis, static_cast<float>(angle));
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(turn.model.mat[i], expected.mat[i], 1e-6);
    EXPECT_EQ(turn.lastTime, 1'000'020'000u);
}

TEST(Scene, YAxisReachesZAfterAQuarterTurn) {
    Turn turn;
    // 18 pi / 7 seconds in frames of about 16.7 ms.
    const uint64_t total = static_cast<uint64_t>(18.0 * M_PI / 7.0 * 1e6);
    uint64_t done = 0;
    while (done < total) {
        const uint64_t frame = std::min<uint64_t>(16'667, total - done);
        turn.step(frame);
        done += frame;
    }
    EXPECT_NEAR(turn.yAxis.x, 0, 1e-4);
    EXPECT_NEAR(turn.yAxis.y, 0, 1e-3);
    EXPECT_NEAR(turn.yAxis.z, 1, 1e-3);
}

TEST(Scene, NoTimeNoTurn) {
    Turn turn;
    turn.step(123'456);
    const Turn before = turn;
    turn.step(0);
    EXPECT_EQ(std::memcmp(&turn.model, &before.model, sizeof turn.model), 0);
    EXPECT_EQ(std::memcmp(&turn.yAxis, &before.yAxis, sizeof turn.yAxis), 0);
    // A clock set back counts as no time, not as an enormous one.
    turn.lastTime += 5'000'000;
    const uint64_t later = turn.lastTime;
    turnModel(later - 1'000'000, &turn.lastTime, &turn.xAxis, &turn.yAxis, &turn.model);
    EXPECT_EQ(std::memcmp(&turn.model, &before.model, sizeof turn.model), 0);
}

TEST(Scene, ShaderMatricesOfTheStartingScene) {
    kmMat4 view, model, projection, mvp, normal;
    kmMat4Translation(&view, 0, 0, -200);
    kmMat4Identity(&model);
    kmMat4PerspectiveProjection(&projection, 60, 1, 1, 1024);
    shaderMatrices(&projection, &view, &model, &mvp, &normal);
    // The corner (50, 50, 50) is 150 units away: x and y at f * 50 / 150 of the view.
    const float f = 1.0f / std::tan(static_cast<float>(M_PI) / 6.0f);
    const float x = mvp.mat[0] * 50 + mvp.mat[4] * 50 + mvp.mat[8] * 50 + mvp.mat[12];
    const float w = mvp.mat[3] * 50 + mvp.mat[7] * 50 + mvp.mat[11] * 50 + mvp.mat[15];
    EXPECT_NEAR(x / w, f * 50 / 150, 1e-5);
    // A translation leaves normals alone: the normal matrix's upper 3x3 is the identity.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(normal.mat[c * 4 + r], r == c ? 1 : 0, 1e-6);
}

TEST(Scene, ClockCountsMicroseconds) {
    const uint64_t a = getSysTime();
    EXPECT_GT(a, 1'600'000'000ull * 1'000'000ull);
    const uint64_t b = getSysTime();
    EXPECT_GE(b, a);
    EXPECT_LT(b - a, 1'000'000u);
}
