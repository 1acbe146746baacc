#pragma once
#include <cstdint>
#include <ctime>

namespace vx {

/// The host time base: microseconds of CLOCK_MONOTONIC. Every host field named "...Us" is in it.
struct MonoClock {
    static uint64_t nowUs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1'000'000u + uint64_t(ts.tv_nsec) / 1000u;
    }
};

}  // namespace vx
