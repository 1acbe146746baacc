#pragma once
// The kinds of network path between the device and the host, in order of preference: a lower raw
// value is preferred, so route selection can compare kinds directly.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vx {

enum class VXPathKind : uint8_t {
    lan = 0,
    tailnet = 1,
    p2p = 2,
    relay = 3,
    iroh = 4,
    webrtc = 5,
};

/// Every kind, most preferred first.
inline constexpr std::array<VXPathKind, 6> vxPathKindAllCases{
    VXPathKind::lan,   VXPathKind::tailnet, VXPathKind::p2p,
    VXPathKind::relay, VXPathKind::iroh,    VXPathKind::webrtc,
};

constexpr uint8_t rawValue(VXPathKind k) {
    return static_cast<uint8_t>(k);
}

// Scoped enumerations compare by raw value: `a < b` when a is preferred to b.

/// The kind of a raw value; nothing outside 0...5.
constexpr std::optional<VXPathKind> vxPathKind(uint8_t raw) {
    if (raw > 5) return std::nullopt;
    return static_cast<VXPathKind>(raw);
}

/// "lan", "tailnet", "p2p", "relay", "iroh", "webrtc".
std::string_view name(VXPathKind k);

/// The kind whose name is exactly `text` (case-sensitive); nothing for any other text.
std::optional<VXPathKind> vxPathKind(std::string_view text);

/// A path that reaches the host without a third party in between.
constexpr bool isDirect(VXPathKind k) {
    return k == VXPathKind::lan || k == VXPathKind::tailnet || k == VXPathKind::p2p;
}

/// A kind that stays off unless its environment switch is set.
constexpr bool isFlagged(VXPathKind k) {
    return k == VXPathKind::iroh || k == VXPathKind::webrtc;
}

} // namespace vx
