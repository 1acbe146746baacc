#pragma once
// H.264 between the length-prefixed form that encoders and decoders exchange (each NAL unit
// preceded by its big-endian length) and the start-code byte stream that media datagrams carry.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/Bytes.h"

namespace vx::AnnexB {

/// Written in front of every unit; on reading, the three-byte 00 00 01 is what is searched for.
inline constexpr std::array<uint8_t, 4> startCode{0, 0, 0, 1};

/// Length-prefixed units with `lengthSize`-byte lengths to start-code form, replacing the
/// contents of `out`. A zero length or a unit running past the end stops the conversion and keeps
/// the units converted so far; a `lengthSize` outside 1...4 gives nothing.
void fromAVCC(ByteSpan avcc, int lengthSize, Bytes& out);
Bytes fromAVCC(ByteSpan avcc, int lengthSize);

/// The NAL units of start-code bytes, as slices of the input without their start codes. Bytes
/// before the first start code are ignored; two adjacent start codes give an empty unit; one
/// zero before a start code is taken as the first byte of a four-byte start code.
std::vector<ByteSpan> split(ByteSpan annexB);

/// Units prefixed with 4-byte big-endian lengths, in the given order. Each unit must be shorter
/// than 2^32 bytes.
Bytes toAVCC(std::span<const ByteSpan> units);

/// The unit's type, the low 5 bits of its first byte; 0 for an empty unit.
inline uint8_t h264Type(ByteSpan unit) {
    return unit.empty() ? 0 : uint8_t(unit[0] & 0x1F);
}

} // namespace vx::AnnexB
