#pragma once
// The cursor drawn by the device apart from the video: its state is a 20-byte little-endian
// datagram (kind 0xC5) sent often and unreliably on the real-time input channel.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "VXWire/session/VXSeq.h"
#include "base/Bytes.h"

namespace vx {

struct VXCursorState {
    static constexpr uint8_t kind = 0xC5;
    static constexpr size_t length = 20;

    bool visible = false;
    /// Wrapping 16-bit sequence number.
    uint16_t seq = 0;
    /// Hotspot position in display units, 0...65535 across the display.
    uint16_t x = 0;
    uint16_t y = 0;
    uint32_t shapeID = 0;
    /// Host monotonic clock when the state was taken, microseconds.
    uint64_t tHostUs = 0;

    Bytes encode() const;
    /// Exactly 20 bytes, kind 0xC5 and a visibility byte of 0 or 1; nothing otherwise.
    static std::optional<VXCursorState> parse(ByteSpan bytes);

    /// A display fraction as a unit coordinate: 0 at or below 0 (and for NaN, which a
    /// zero-sized display produces), otherwise min(v, 1) x 65535 rounded half away from zero.
    static uint16_t unit(double fraction);

    double fx() const { return x / 65535.0; }
    double fy() const { return y / 65535.0; }

    bool newer(const VXCursorState& other) const { return vxSeqNewer16(seq, other.seq); }

    bool operator==(const VXCursorState&) const = default;
};

} // namespace vx
