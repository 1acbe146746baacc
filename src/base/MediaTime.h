#pragma once
#include <cstdint>

namespace vx {

/// A presentation time stamp: `value` / `timescale` seconds. Capture stamps its frames on the host
/// clock (`MonoClock`) with a microsecond timescale; a default-constructed stamp is invalid.
struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
    bool valid = false;

    static constexpr MediaTime microseconds(int64_t us) { return {us, 1'000'000, true}; }

    friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

} // namespace vx
