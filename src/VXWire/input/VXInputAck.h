#pragma once
// The host's acknowledgement of critical input, sent on the same channel once the device has
// listed "input.ack.v2": the status of individual events, the highest contiguous sequence number
// applied, and where the pointer is on a display of what size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/Bytes.h"

namespace vx {

/// The raw value is the wire value.
enum class VXInputAckStatus : int32_t { applied = 1, duplicate = 2, expired = 3, denied = 4 };

inline constexpr std::array<VXInputAckStatus, 4> vxInputAckStatusAllCases{
    VXInputAckStatus::applied, VXInputAckStatus::duplicate, VXInputAckStatus::expired,
    VXInputAckStatus::denied};

constexpr int32_t rawValue(VXInputAckStatus s) {
    return static_cast<int32_t>(s);
}

/// The status of a wire number; nothing outside 1...4.
constexpr std::optional<VXInputAckStatus> vxInputAckStatus(uint64_t raw) {
    if (raw < 1 || raw > 4) return std::nullopt;
    return static_cast<VXInputAckStatus>(raw);
}

/// "applied", "duplicate", "expired" or "denied".
std::string_view name(VXInputAckStatus status);

struct VXInputAck {
    /// Entries beyond this many in one message are not read.
    static constexpr size_t maxEvents = 256;
    /// Pointer coordinates read from the wire are clamped to this.
    static constexpr uint32_t maxPointerCoordinate = 65535;

    struct Event {
        uint64_t clientEventID = 0;
        VXInputAckStatus status = VXInputAckStatus::applied;
        /// Host time at which the event was applied.
        uint64_t tAppliedHostUs = 0;
        bool operator==(const Event&) const = default;
    };

    uint32_t highestContiguousSeq = 0;
    std::vector<Event> events;
    /// The last pointer event applied.
    uint32_t pointerSeq = 0;
    /// Pointer position in points.
    uint32_t pointerX = 0;
    uint32_t pointerY = 0;
    /// Host time of the acknowledgement.
    uint64_t tHostUs = 0;
    uint32_t displayWidthPt = 0;
    uint32_t displayHeightPt = 0;

    Bytes encode() const;
    /// Nothing when the bytes are not protobuf or the message reports no event, no pointer
    /// progress and no host time. Entries that are not messages or lack a known status are
    /// dropped one by one.
    static std::optional<VXInputAck> parse(ByteSpan bytes);

    bool operator==(const VXInputAck&) const = default;
};

} // namespace vx
