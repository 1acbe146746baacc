#pragma once
// The figures of this host's own Wi-Fi link, for the statistics window: whether a streaming
// problem coincides with a weak or busy radio on the host's side.

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/net/WiFiLink.h"

namespace vx {

namespace MacWiFi {

/// {"rssi", "noise", "tx_rate_mbps"} and, when on a known channel, "channel" and "width_mhz"
/// (20, 40, 80 or 160 only); nothing without a Wi-Fi interface or with its radio off.
std::optional<nlohmann::json> snapshot();
/// The same from figures already read.
nlohmann::json snapshot(const WiFiLinkStatus& status);

} // namespace MacWiFi

} // namespace vx
