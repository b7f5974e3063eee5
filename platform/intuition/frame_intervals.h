// The intervals between a window's frames, for VORTHANE_STATS, in memory that does
// not grow with the run: a count per hundredth of a millisecond up to 200 ms, per
// 10 ms up to 10 s, and one count beyond. Below 200 ms a percentile is the interval
// a sorted list would give, rounded to the hundredth that the statistics print.
#pragma once

#include <cstdint>
#include <memory>

namespace platform::intuition {

class FrameIntervals {
public:
    // A frame reached the window at `ns` (CLOCK_MONOTONIC), later than the last.
    void add(int64_t ns);

    uint64_t frames() const { return frames_; }
    // From the first frame to the last.
    double seconds() const;
    // Intervals per second: a run of N frames has N - 1 intervals.
    double rate() const;
    // The shortest and the longest interval, exactly; 0 without intervals.
    double minMs() const;
    double maxMs() const;
    // The interval at `share` (0 to 1) of the sorted intervals, nearest rank; 0 without
    // intervals.
    double percentileMs(double share) const;

private:
    static constexpr uint32_t kFine = 20000;   // 0.01 ms each, up to 200 ms
    static constexpr uint32_t kCoarse = 980;   // 10 ms each, from 200 ms up to 10 s
    static constexpr uint32_t kBins = kFine + kCoarse + 1;

    static uint32_t binOf(int64_t ns);
    static double valueOf(uint32_t bin);

    uint64_t frames_ = 0;
    int64_t first_ = 0, last_ = 0;
    int64_t shortest_ = 0, longest_ = 0;
    // Made at the second frame.
    std::unique_ptr<uint32_t[]> counts_;
};

}  // namespace platform::intuition
