// The Wi-Fi snapshot: the keys from the link's figures, channel numbers and widths, and the
// absent result of a machine without Wi-Fi.

#include <gtest/gtest.h>

#include <filesystem>
#include <linux/nl80211.h>

#include "VXHostKit/services/MacWiFi.h"

namespace vx {
namespace {

// Compares the exact JSON text that MacWiFi::snapshot makes from hand-filled link figures, then
// checks the frequency and width conversions on fixed values, none of which needs a radio. The
// snapshot without arguments looks at the machine itself, so its absent result is tested only
// where hasWiFiInterface finds no wireless interface.
TEST(MacWiFi, KeysFromTheLink) {
    WiFiLinkStatus status;
    status.interface = "wlan0";
    EXPECT_EQ(MacWiFi::snapshot(status).dump(), R"({"noise":0,"rssi":0,"tx_rate_mbps":0.0})");

    status.associated = true;
    status.rssi = -52;
    status.noise = -95;
    status.txRateMbps = 866.7;
    status.channel = 36;
    status.widthMhz = 80;
    EXPECT_EQ(MacWiFi::snapshot(status).dump(),
              R"({"channel":36,"noise":-95,"rssi":-52,"tx_rate_mbps":866.7,"width_mhz":80})");
    // A figure that is not known leaves its key out; it is not written as null or 0.
    status.widthMhz.reset();
    EXPECT_EQ(MacWiFi::snapshot(status).dump(),
              R"({"channel":36,"noise":-95,"rssi":-52,"tx_rate_mbps":866.7})");
    status.channel.reset();
    EXPECT_EQ(MacWiFi::snapshot(status).dump(), R"({"noise":-95,"rssi":-52,"tx_rate_mbps":866.7})");
}

TEST(MacWiFi, ChannelsAndWidths) {
    struct Case {
        uint32_t mhz;
        std::optional<int> channel;
    };
    // Channels sit 5 MHz apart from a base that depends on the band: (2437 - 2407) / 5 = 6, (5180
    // - 5000) / 5 = 36, (5955 - 5950) / 5 = 1. At 60 GHz the step is 2160: (62640 - 56160) / 2160
    // = 3. 2484 and 5935 are exceptions to their bands' formulas, and 2411 lies between channels.
    const Case cases[] = {
        {2412, 1},
        {2437, 6},
        {2472, 13},
        {2484, 14},
        {2411, std::nullopt},
        {5180, 36},
        {5825, 165},
        {5035, 7},
        {4920, 184},
        {5935, 2},
        {5955, 1},
        {6415, 93},
        {7115, 233},
        {58320, 1},
        {62640, 3},
        {0, std::nullopt},
        {3000, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wifiChannelOfFrequency(c.mhz), c.channel) << c.mhz;

    EXPECT_EQ(wifiWidthMhz(NL80211_CHAN_WIDTH_20_NOHT), 20);
    EXPECT_EQ(wifiWidthMhz(NL80211_CHAN_WIDTH_20), 20);
    EXPECT_EQ(wifiWidthMhz(NL80211_CHAN_WIDTH_40), 40);
    EXPECT_EQ(wifiWidthMhz(NL80211_CHAN_WIDTH_80), 80);
    EXPECT_EQ(wifiWidthMhz(NL80211_CHAN_WIDTH_160), 160);
    // Two separate 80 MHz blocks are not reported as one width.
    EXPECT_EQ(wifiWidthMhz(NL80211_CHAN_WIDTH_80P80), std::nullopt);
    EXPECT_EQ(wifiWidthMhz(NL80211_CHAN_WIDTH_5), std::nullopt);
    EXPECT_EQ(wifiWidthMhz(999), std::nullopt);
}

// A wireless interface has a phy80211 entry in sysfs. With the error code, an unreadable folder
// gives no entries and so false, instead of an exception.
bool hasWiFiInterface() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec))
        if (std::filesystem::exists(e.path() / "phy80211")) return true;
    return false;
}

TEST(MacWiFi, AbsentWithoutWiFi) {
    if (hasWiFiInterface()) GTEST_SKIP() << "this machine has Wi-Fi";
    EXPECT_FALSE(MacWiFi::snapshot());
}

} // namespace
} // namespace vx
