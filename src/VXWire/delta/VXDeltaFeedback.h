#pragma once
// The device's feedback on delta frames, on the same feedback path as the other kinds: the
// acknowledgement (kind 5) with what it shows, running counters and a request for a full frame,
// and the region NACK (kind 6) asking to resend a few rectangles of the frame it still shows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "VXWire/session/VXPixelRect.h"
#include "base/Bytes.h"

namespace vx {

struct VXDeltaAck {
    static constexpr uint8_t kind = 5;
    static constexpr size_t length = 14;
    static constexpr uint8_t baseMissFlag = 1;

    /// Since the last acknowledgement a delta frame found no matching base or failed to decode
    /// or apply, and no region NACK covered it: the host sends a full frame.
    bool baseMiss = false;
    /// The frame shown, 0 when none.
    uint32_t lastFrameID = 0;
    /// Delta frames applied so far (wrapping).
    uint32_t applied = 0;
    /// Delta frames refused for want of a matching base so far (wrapping).
    uint32_t baseMisses = 0;

    Bytes encode() const;
    /// Nothing unless exactly 14 bytes of kind 5; flag bits other than baseMiss are ignored.
    static std::optional<VXDeltaAck> parse(ByteSpan bytes);

    bool operator==(const VXDeltaAck&) const = default;
};

struct VXRegionNack {
    static constexpr uint8_t kind = 6;
    static constexpr size_t headerLength = 12;
    static constexpr size_t maxRects = 16;

    /// The device has no picture the host could refresh from.
    bool noBase = false;
    /// The frame the rectangles are relative to.
    uint32_t displayedFrameID = 0;
    /// The delta frame that failed to apply.
    uint32_t failedFrameID = 0;
    std::vector<VXPixelRect> rects;

    /// The first maxRects rectangles, fields clamped to 0...65535; the count byte says how many
    /// were written.
    Bytes encode() const;
    /// Nothing unless kind 6, flags 0 or 1, at most 16 rectangles, reserved byte 0, exactly
    /// 12 + 8n bytes and no rectangle of width or height 0. Evenness and bounds are the host's
    /// to judge against the frame it remembers.
    static std::optional<VXRegionNack> parse(ByteSpan bytes);

    bool operator==(const VXRegionNack&) const = default;
};

} // namespace vx
