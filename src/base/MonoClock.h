#pragma once
#include <cstdint>
#include <ctime>
#include <limits>

#include "base/MediaTime.h"

namespace vx {

/// The host time base: microseconds of CLOCK_MONOTONIC. Every host field named "...Us" is in it.
struct MonoClock {
    static uint64_t nowUs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1'000'000u + uint64_t(ts.tv_nsec) / 1000u;
    }

    /// A time stamp taken on the host clock, in microseconds: negative stamps count as 0, stamps
    /// beyond the 64-bit range saturate, and an invalid stamp (or one without a positive
    /// timescale) stands for "now".
    static uint64_t us(const MediaTime& t) {
        if (!t.valid || t.timescale <= 0) return nowUs();
        if (t.value <= 0) return 0;
        // Whole seconds and the remainder apart, so that no intermediate product overflows.
        const uint64_t value = uint64_t(t.value), scale = uint64_t(t.timescale);
        const uint64_t seconds = value / scale, rest = value % scale;
        constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
        if (seconds > (top - 999'999u) / 1'000'000u) return top;
        return seconds * 1'000'000u + rest * 1'000'000u / scale;
    }

    /// The current host time as a capture stamp would carry it.
    static uint64_t hostTimeUs() { return us(MediaTime::microseconds(int64_t(nowUs()))); }
};

} // namespace vx
