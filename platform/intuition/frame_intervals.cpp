#include "frame_intervals.h"

#include <algorithm>
#include <new>

namespace platform::intuition {

uint32_t FrameIntervals::binOf(int64_t ns) {
    // Hundredths of a millisecond, rounded as printf rounds the value it prints.
    const int64_t hundredths = (ns + 5000) / 10000;
    if (hundredths < kFine) return static_cast<uint32_t>(hundredths);
    const int64_t tens = (ns - 200'000'000) / 10'000'000;
    return kFine + static_cast<uint32_t>(std::min<int64_t>(tens, kCoarse));
}

double FrameIntervals::valueOf(uint32_t bin) {
    if (bin < kFine) return bin / 100.0;
    // The middle of a coarse bin.
    return 200.0 + (bin - kFine) * 10.0 + 5.0;
}

void FrameIntervals::add(int64_t ns) {
    if (frames_++ == 0) {
        first_ = last_ = ns;
        return;
    }
    const int64_t interval = std::max<int64_t>(ns - last_, 0);
    last_ = ns;
    // The extremes count from the first interval, whether or not the bins could be had.
    if (frames_ == 2) shortest_ = longest_ = interval;
    if (!counts_) counts_.reset(new (std::nothrow) uint32_t[kBins]());
    shortest_ = std::min(shortest_, interval);
    longest_ = std::max(longest_, interval);
    if (counts_) ++counts_[binOf(interval)];
}

double FrameIntervals::seconds() const { return (last_ - first_) / 1e9; }

double FrameIntervals::rate() const {
    const double s = seconds();
    return frames_ > 1 && s > 0 ? static_cast<double>(frames_ - 1) / s : 0.0;
}

double FrameIntervals::minMs() const { return frames_ > 1 ? shortest_ / 1e6 : 0.0; }
double FrameIntervals::maxMs() const { return frames_ > 1 ? longest_ / 1e6 : 0.0; }

double FrameIntervals::percentileMs(double share) const {
    if (frames_ < 2 || !counts_) return 0.0;
    const uint64_t intervals = frames_ - 1;
    const uint64_t rank = std::min<uint64_t>(
        static_cast<uint64_t>(share * static_cast<double>(intervals - 1) + 0.5), intervals - 1);
    // The extremes are known exactly, wherever their bin.
    if (rank == 0) return minMs();
    if (rank == intervals - 1) return maxMs();
    uint64_t seen = 0;
    for (uint32_t bin = 0; bin + 1 < kBins; ++bin) {
        seen += counts_[bin];
        if (seen > rank) return std::clamp(valueOf(bin), minMs(), maxMs());
    }
    // Beyond the last bin's start: nothing nearer than the longest is known.
    return maxMs();
}

}  // namespace platform::intuition
