// The statistics' frame intervals: the rate counts intervals, not frames; the
// percentiles in bounded memory print as a sorted list of every interval would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame_intervals.h"

namespace {

using platform::intuition::FrameIntervals;

std::string printed(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ms);
    return text;
}

// The value a sorted list of every interval gives at `share` (nearest rank), as the
// statistics print it.
std::string exact(std::vector<int64_t> intervals, double share) {
    std::sort(intervals.begin(), intervals.end());
    const size_t rank = std::min(
        static_cast<size_t>(share * static_cast<double>(intervals.size() - 1) + 0.5),
        intervals.size() - 1);
    return printed(intervals[rank] / 1e6);
}

FrameIntervals framesAt(const std::vector<int64_t>& intervals, int64_t start = 5'000'000'000) {
    FrameIntervals f;
    int64_t at = start;
    f.add(at);
    for (const int64_t interval : intervals) f.add(at += interval);
    return f;
}

TEST(FrameIntervals, TheRateCountsIntervals) {
    struct Case {
        std::vector<int64_t> intervals;
        double rate;
    } cases[] = {
        // 11 frames 100 ms apart: 10 intervals in one second.
        {std::vector<int64_t>(10, 100'000'000), 10.0},
        // 60 Hz with a late frame: 120 intervals in 2.05 s.
        {[] {
             std::vector<int64_t> v(120, 16'666'667);
             v[60] += 50'000'000;
             return v;
         }(),
         120 / (120 * 0.016666667 + 0.05)},
        {{33'000'000}, 1 / 0.033},
    };
    for (const Case& c : cases) {
        const FrameIntervals f = framesAt(c.intervals);
        EXPECT_EQ(f.frames(), c.intervals.size() + 1);
        EXPECT_NEAR(f.rate(), c.rate, 1e-6);
    }
}

TEST(FrameIntervals, NoIntervalsSayNothing) {
    FrameIntervals none;
    EXPECT_EQ(none.frames(), 0u);
    FrameIntervals one = framesAt({});
    EXPECT_EQ(one.frames(), 1u);
    for (const FrameIntervals* f : {&none, &one}) {
        EXPECT_EQ(f->rate(), 0.0);
        EXPECT_EQ(f->seconds(), 0.0);
        EXPECT_EQ(f->minMs(), 0.0);
        EXPECT_EQ(f->percentileMs(0.99), 0.0);
        EXPECT_EQ(f->maxMs(), 0.0);
    }
}

TEST(FrameIntervals, PercentilesPrintAsTheSortedIntervalsDo) {
    // A pace with jitter, a few long stalls, and a run long enough that its stalls are
    // the p99: intervals in whole nanoseconds off the printed hundredths' midpoints.
    std::vector<int64_t> intervals;
    uint32_t seed = 12345;
    for (int i = 0; i < 5000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        intervals.push_back(16'000'000 + static_cast<int64_t>(seed % 1'500'000) * 1 + 137);
        if (i % 97 == 0) intervals.back() += 40'000'000;
    }
    intervals[100] = 3'000'000;    // a judder: two frames within one tick
    intervals[200] = 150'000'000;  // a stall within the fine range
    const FrameIntervals f = framesAt(intervals);
    for (const double share : {0.0, 0.01, 0.5, 0.9, 0.99, 0.999, 1.0})
        EXPECT_EQ(printed(f.percentileMs(share)), exact(intervals, share)) << share;
    EXPECT_EQ(f.minMs(), 3.0);
    EXPECT_EQ(f.maxMs(), 150.0);
}

TEST(FrameIntervals, LongIntervalsStayNearAndTheExtremesExact) {
    // Half of them over 200 ms: the percentiles there are within a coarse bin (10 ms).
    std::vector<int64_t> intervals;
    for (int i = 0; i < 100; ++i) intervals.push_back(i % 2 ? 16'700'000 : 1'234'567'891 + i);
    intervals.push_back(30'000'000'000);  // beyond 10 s: one count for all of them
    const FrameIntervals f = framesAt(intervals);
    EXPECT_NEAR(f.percentileMs(0.9), 1234.567891, 5.0);
    EXPECT_EQ(printed(f.percentileMs(0.1)), "16.70");
    EXPECT_EQ(f.maxMs(), 30000.0);
    EXPECT_EQ(printed(f.percentileMs(1.0)), "30000.00");
    EXPECT_EQ(f.minMs(), 16.7);
}

}  // namespace
