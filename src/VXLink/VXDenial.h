#pragma once
// Why a flow or a session was refused. The raw value travels to the device after "denied#"; the
// device shows the message.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vx {

enum class VXDenial : uint8_t {
    deviceUnknown,
    pairingClosed,
    pairingScope,
    token,
    pairingRequired,
    invalid,
    replaced,
    throttled,
    expired,
    sessionsUsed,
    closedByHost,
};

/// The text sent to the device ("device_unknown", "sessions_used", ...).
std::string_view rawValue(VXDenial denial);
/// The reason of exactly one of the raw texts (same letter case); nothing for any other text.
std::optional<VXDenial> vxDenial(std::string_view raw);
/// What the device shows for the reason.
std::string_view message(VXDenial denial);

} // namespace vx
