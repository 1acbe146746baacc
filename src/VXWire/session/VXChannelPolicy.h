#pragma once
// Logical channels and their fixed delivery policy. The policy table below is the only one in
// the code base: the host's envelopes and the device's send scheduler both read it, so the two
// cannot disagree.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "VXWire/frame/VXFrame.h"

namespace vx {

/// The eight logical channels; the raw value is the envelope's channel byte.
enum class VXLogicalChannel : uint8_t {
    control = 1,
    inputCritical = 2,
    pointer = 3,
    video = 4,
    bulk = 5,
    agents = 6,
    feedback = 7,
    diagnostics = 8,
};

inline constexpr std::array<VXLogicalChannel, 8> vxLogicalChannelAllCases{
    VXLogicalChannel::control,  VXLogicalChannel::inputCritical, VXLogicalChannel::pointer,
    VXLogicalChannel::video,    VXLogicalChannel::bulk,          VXLogicalChannel::agents,
    VXLogicalChannel::feedback, VXLogicalChannel::diagnostics,
};

constexpr uint8_t rawValue(VXLogicalChannel c) {
    return static_cast<uint8_t>(c);
}

/// The channel of a raw value; nothing outside 1...8.
constexpr std::optional<VXLogicalChannel> vxLogicalChannel(uint8_t raw) {
    if (raw < 1 || raw > 8) return std::nullopt;
    return static_cast<VXLogicalChannel>(raw);
}

/// "control", "input_critical", "pointer", ...
constexpr std::string_view name(VXLogicalChannel c) {
    constexpr std::array<std::string_view, 8> names{
        "control", "input_critical", "pointer",  "video",
        "bulk",    "agents",         "feedback", "diagnostics",
    };
    return names[rawValue(c) - 1];
}

/// The channel whose name is exactly this text (case-sensitive); nothing otherwise.
constexpr std::optional<VXLogicalChannel> vxLogicalChannelNamed(std::string_view text) {
    for (VXLogicalChannel c : vxLogicalChannelAllCases)
        if (name(c) == text) return c;
    return std::nullopt;
}

/// The stream channel a logical channel travels on.
constexpr VXChannel wireChannel(VXLogicalChannel c) {
    constexpr std::array<VXChannel, 8> wire{
        VXChannel::rpc,  VXChannel::inputCritical, VXChannel::inputRealtime, VXChannel::media,
        VXChannel::bulk, VXChannel::agents,        VXChannel::media,         VXChannel::rpc,
    };
    return wire[rawValue(c) - 1];
}

enum class VXDeliveryMode : uint8_t {
    reliableOrdered = 0,
    reliableUnordered = 1,
    lossTolerant = 2,
    latestOnly = 3,
};

inline constexpr std::array<VXDeliveryMode, 4> vxDeliveryModeAllCases{
    VXDeliveryMode::reliableOrdered,
    VXDeliveryMode::reliableUnordered,
    VXDeliveryMode::lossTolerant,
    VXDeliveryMode::latestOnly,
};

constexpr uint8_t rawValue(VXDeliveryMode m) {
    return static_cast<uint8_t>(m);
}

/// The mode of a raw value; nothing above 3.
constexpr std::optional<VXDeliveryMode> vxDeliveryMode(uint8_t raw) {
    if (raw > 3) return std::nullopt;
    return static_cast<VXDeliveryMode>(raw);
}

/// "reliable_ordered", "reliable_unordered", "loss_tolerant", "latest_only".
constexpr std::string_view name(VXDeliveryMode m) {
    constexpr std::array<std::string_view, 4> names{"reliable_ordered", "reliable_unordered",
                                                    "loss_tolerant", "latest_only"};
    return names[rawValue(m)];
}

constexpr bool isReliable(VXDeliveryMode m) {
    return m == VXDeliveryMode::reliableOrdered || m == VXDeliveryMode::reliableUnordered;
}

struct VXChannelPolicy {
    /// 0 lowest, 7 highest.
    uint8_t priority = 0;
    VXDeliveryMode delivery = VXDeliveryMode::reliableOrdered;
    /// Time to live in microseconds; 0 = no expiry.
    uint32_t deadlineUs = 0;
    /// Messages that may wait in the channel's queue.
    int queueLimit = 0;

    bool operator==(const VXChannelPolicy&) const = default;

    /// The fixed policy of a channel.
    static constexpr VXChannelPolicy of(VXLogicalChannel channel);
};

/// Policies indexed by raw value - 1, in the order of vxLogicalChannelAllCases.
inline constexpr std::array<VXChannelPolicy, 8> vxChannelPolicies{{
    {5, VXDeliveryMode::reliableOrdered, 0, 256},   // control
    {7, VXDeliveryMode::reliableOrdered, 0, 256},   // inputCritical
    {6, VXDeliveryMode::latestOnly, 50000, 32},     // pointer
    {3, VXDeliveryMode::lossTolerant, 250000, 64},  // video
    {1, VXDeliveryMode::reliableOrdered, 0, 256},   // bulk
    {2, VXDeliveryMode::reliableOrdered, 0, 256},   // agents
    {4, VXDeliveryMode::lossTolerant, 100000, 32},  // feedback
    {0, VXDeliveryMode::lossTolerant, 5000000, 16}, // diagnostics
}};

constexpr VXChannelPolicy VXChannelPolicy::of(VXLogicalChannel channel) {
    return vxChannelPolicies[rawValue(channel) - 1];
}

} // namespace vx
