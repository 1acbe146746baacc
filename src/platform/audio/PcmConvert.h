#pragma once
// Float samples (full scale ±1.0) to and from the 16-bit samples the AAC library works in.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vx {

/// Full scale maps to ±32767, so that +1.0 is not clipped; rounds to the nearest step and
/// saturates beyond; a sample that is not a number becomes silence.
inline int16_t pcm16FromFloat(float sample) {
    const float scaled = sample * 32767.0f;
    if (std::isnan(scaled)) return 0;
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return int16_t(std::lrint(scaled));
}

inline float floatFromPcm16(int16_t sample) {
    return float(sample) / 32768.0f;
}

} // namespace vx
