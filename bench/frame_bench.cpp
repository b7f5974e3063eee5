// The processor's share of one frame outside the GPU: the turn and the two shader
// matrices, and what a key release costs.
#include <benchmark/benchmark.h>

#include "kazmath.h"
#include "keyboard.h"
#include "scene.h"

static void turnAndMatrices(benchmark::State& state) {
    kmVec3 xAxis{1, 0, 0}, yAxis{0, 1, 0};
    kmMat4 model, view, projection, mvp, normal;
    kmMat4Identity(&model);
    kmMat4Translation(&view, 0, 0, -200);
    kmMat4PerspectiveProjection(&projection, 60, 1, 1, 1024);
    uint64_t lastTime = 0, now = 0;
    for (auto _ : state) {
        now += 16'667;
        turnModel(now, &lastTime, &xAxis, &yAxis, &model);
        shaderMatrices(&projection, &view, &model, &mvp, &normal);
        benchmark::DoNotOptimize(mvp);
        benchmark::DoNotOptimize(normal);
    }
}
BENCHMARK(turnAndMatrices);

static void cursorKeyRelease(benchmark::State& state) {
    kmMat4 view;
    kmMat4Translation(&view, 0, 0, -200);
    const char left[] =
        "\x9b"
        "D";
    for (auto _ : state) {
        benchmark::DoNotOptimize(handleRawKey(0, 0, nullptr, left, 2, false, &view));
    }
}
BENCHMARK(cursorKeyRelease);
