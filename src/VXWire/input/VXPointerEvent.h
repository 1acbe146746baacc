#pragma once
// Pointer motion and scrolling: 20-byte little-endian datagrams on the real-time input channel.
// Only the newest position matters, so queued events are merged before sending.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/Bytes.h"

namespace vx {

struct VXPointerEvent {
    enum class Kind : uint8_t { moveAbs = 1, moveRel = 2, scroll = 3 };

    static constexpr size_t length = 20;

    Kind kind = Kind::moveAbs;
    /// Button state at the event; it only decides what may merge.
    uint8_t buttons = 0;
    uint16_t displayID = 0;
    /// Wrapping 32-bit sequence number.
    uint32_t seq = 0;
    /// Device clock, low 32 bits of microseconds.
    uint32_t tClientUs = 0;
    /// Absolute position in display units, 0...65535 across the display (moveAbs).
    uint16_t x = 0;
    uint16_t y = 0;
    /// Relative motion in points (moveRel) or scroll amount in pixels (scroll).
    int16_t dx = 0;
    int16_t dy = 0;

    Bytes encode() const;
    /// Exactly 20 bytes with a known kind; nothing otherwise.
    static std::optional<VXPointerEvent> parse(ByteSpan bytes);

    bool operator==(const VXPointerEvent&) const = default;
};

/// The kind of a raw value; nothing but for 1, 2 and 3.
constexpr std::optional<VXPointerEvent::Kind> vxPointerEventKind(uint8_t raw) {
    if (raw < 1 || raw > 3) return std::nullopt;
    return static_cast<VXPointerEvent::Kind>(raw);
}

/// Merges each run of neighbours with equal kind, buttons and display into its newest event;
/// relative motion and scrolling add up, saturating at the 16-bit limits. Order is kept.
std::vector<VXPointerEvent> vxCoalesce(std::span<const VXPointerEvent> events);

} // namespace vx
