#pragma once
// System gestures a trackpad would give: the host announces the ones it can perform, the device
// asks for one at a time. Both travel as control messages on the rpc channel.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "base/Bytes.h"

namespace vx {

/// The raw value is the wire value.
enum class VXSystemGesture : uint32_t {
    missionControl = 1,
    appWindows = 2,
    showDesktop = 3,
    apps = 4,
    spaceLeft = 5,
    spaceRight = 6,
};

/// The six gestures in raw-value order.
inline constexpr std::array<VXSystemGesture, 6> vxSystemGestureAllCases{
    VXSystemGesture::missionControl, VXSystemGesture::appWindows, VXSystemGesture::showDesktop,
    VXSystemGesture::apps,           VXSystemGesture::spaceLeft,  VXSystemGesture::spaceRight,
};

constexpr uint32_t rawValue(VXSystemGesture g) {
    return static_cast<uint32_t>(g);
}

/// The gesture of a wire number; nothing outside 1...6 (2^32 + 1 included).
constexpr std::optional<VXSystemGesture> vxSystemGesture(uint64_t raw) {
    if (raw < 1 || raw > 6) return std::nullopt;
    return static_cast<VXSystemGesture>(raw);
}

/// The device's request for one gesture: field 1 the request identifier (left out when 0), then
/// field 26 holding {1 raw value}.
Bytes request(VXSystemGesture gesture, uint64_t requestID);

/// The host's announcement: field 28 holding {1 the raw values, each once, ascending, as one
/// packed run}; field 1 of the body is left out when no gesture is given.
Bytes announce(std::span<const VXSystemGesture> gestures);

/// The gestures of an announcement; nothing when the bytes are not protobuf or hold no field 28,
/// the empty set for a body that is not protobuf or carries more than 16 numbers.
std::optional<std::set<VXSystemGesture>> parseAnnounce(ByteSpan rpcResponse);

} // namespace vx
