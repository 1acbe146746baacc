#pragma once
// The host's sound stream: AAC-ELD packets of 480 frames, 10 ms at 48 kHz.

#include <cstdint>
#include <optional>
#include <vector>

namespace vx::AACELD {

inline constexpr double sampleRate = 48000;
inline constexpr uint32_t channels = 2;
inline constexpr uint32_t framesPerPacket = 480;
inline constexpr uint32_t defaultBitrate = 64000; // bits per second

/// The codec configuration of an encoder with these settings at 64000 bit/s: what a decoder is
/// primed with, since none travels with the packets. Nothing when no such encoder can be made.
std::optional<std::vector<uint8_t>> cookie(uint32_t channels, double sampleRate);

} // namespace vx::AACELD
