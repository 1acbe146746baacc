/*
 * Turns one reading of the Wi-Fi link into JSON, or into nothing when no reading is available.
 */
#include "VXHostKit/services/MacWiFi.h"

namespace vx::MacWiFi {

nlohmann::json snapshot(const WiFiLinkStatus& status) {
    nlohmann::json result{
        {"rssi", status.rssi}, {"noise", status.noise}, {"tx_rate_mbps", status.txRateMbps}};
    // The width is written only beside a channel, so it never appears alone.
    if (!status.associated || !status.channel) return result;
    result["channel"] = *status.channel;
    if (status.widthMhz) result["width_mhz"] = *status.widthMhz;
    return result;
}

std::optional<nlohmann::json> snapshot() {
    auto status = readWiFiLink();
    if (!status) return std::nullopt;
    return snapshot(*status);
}

} // namespace vx::MacWiFi
