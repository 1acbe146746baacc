#pragma once
// Wrapping order of counters: a is newer than b when the difference a - b, read as a signed number
// of the counter's width, is greater than 0. At a difference of exactly half the circle neither is
// newer. One helper per width, so that every comparison of frames, sequences and epochs agrees.

#include <cstdint>

namespace vx {

/// Signed 32-bit wrapping difference a - b.
constexpr int32_t vxSeqDiff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}
/// Signed 16-bit wrapping difference a - b.
constexpr int16_t vxSeqDiff16(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

/// 32-bit frame numbers, pointer sequence numbers and epochs.
constexpr bool vxSeqNewer(uint32_t a, uint32_t b) {
    return vxSeqDiff(a, b) > 0;
}
/// 16-bit cursor and focus-hint sequence numbers.
constexpr bool vxSeqNewer16(uint16_t a, uint16_t b) {
    return vxSeqDiff16(a, b) > 0;
}

static_assert(vxSeqNewer(0, 0xFFFFFFFFu) && !vxSeqNewer(0xFFFFFFFFu, 0));
static_assert(!vxSeqNewer(5, 5) && !vxSeqNewer(0x80000000u, 0) && !vxSeqNewer(0, 0x80000000u));
static_assert(vxSeqNewer16(0, 65535) && !vxSeqNewer16(40000, 5) && !vxSeqNewer16(5, 5));

} // namespace vx
