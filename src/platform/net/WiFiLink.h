#pragma once
// The figures of this host's own Wi-Fi link, read from the kernel's nl80211 interface: the first
// station (client) interface, its signal, transmit rate, the noise of the channel in use, the
// channel and its width.

#include <cstdint>
#include <optional>
#include <string>

namespace vx {

struct WiFiLinkStatus {
    std::string interface;
    /// Whether the station is associated with a network; the figures are 0 when it is not.
    bool associated = false;
    /// dBm.
    int rssi = 0;
    /// dBm; 0 when the driver reports no noise for the channel in use.
    int noise = 0;
    double txRateMbps = 0;
    /// The channel number, when associated and the frequency is known.
    std::optional<int> channel;
    /// 20, 40, 80 or 160; nothing for any other or an unknown width.
    std::optional<int> widthMhz;
};

/// Nothing when there is no Wi-Fi station interface, it is down, or its radio is blocked.
std::optional<WiFiLinkStatus> readWiFiLink();

/// The channel number of a centre frequency in MHz (2.4, 4.9, 5, 6 and 60 GHz bands).
std::optional<int> wifiChannelOfFrequency(uint32_t mhz);
/// The width in MHz of an nl80211 channel-width value, for 20, 40, 80 and 160 MHz only.
std::optional<int> wifiWidthMhz(uint32_t nl80211Width);

} // namespace vx
