#pragma once
// Where the device wants the sharp focus layer: a 12-byte little-endian message (kind 0xF0) sent
// as the payload of a stream frame on the real-time input channel.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "VXWire/session/VXSeq.h"
#include "VXWire/session/VXUnitRect.h"
#include "base/Bytes.h"

namespace vx {

struct VXFocusHint {
    /// clear: no region wanted (empty rectangle); viewport: what the device shows; touch: around
    /// a touch; prefetch: what the device expects to show.
    enum class Reason : uint8_t { clear = 0, viewport = 1, touch = 2, prefetch = 3 };

    static constexpr uint8_t kind = 0xF0;
    static constexpr size_t length = 12;

    Reason reason = Reason::clear;
    /// Wrapping 16-bit sequence number.
    uint16_t seq = 0;
    VXUnitRect rect;

    Bytes encode() const;
    /// Nothing unless exactly 12 bytes of kind 0xF0 with a known reason, a rectangle on the
    /// display, and an empty rectangle exactly when the reason is clear.
    static std::optional<VXFocusHint> parse(ByteSpan bytes);

    bool newer(const VXFocusHint& other) const { return vxSeqNewer16(seq, other.seq); }

    bool operator==(const VXFocusHint&) const = default;
};

} // namespace vx
