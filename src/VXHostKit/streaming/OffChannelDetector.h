#pragma once
// Notices the uplink silences of a phone whose radio briefly leaves the Wi-Fi channel to scan:
// a silence of at least gapUs right after the device's radio keepalive (the device pings before
// it leaves) opens a hold window during which the device's loss and queue signals are not
// trusted. A device that never sends radio pings never produces gaps.
//
// A plain value owned by the media server; a fresh one serves each client.

#include <cstdint>

namespace vx {

class OffChannelDetector {
public:
    OffChannelDetector(uint64_t gapUs, uint64_t holdUs) : gapUs_(gapUs), holdUs_(holdUs) {}

    /// Records one uplink datagram arriving at atUs; true exactly when it closes a counted gap,
    /// which holds until atUs + holdUs.
    bool uplink(uint64_t atUs, bool radioPing);

    bool holding(uint64_t atUs) const { return atUs < holdUntilUs_; }

    /// Smallest uplink silence that counts.
    uint64_t gapUs() const { return gapUs_; }
    uint64_t holdUs() const { return holdUs_; }
    int64_t gaps() const { return gaps_; }
    uint64_t holdUntilUs() const { return holdUntilUs_; }

private:
    uint64_t gapUs_;
    uint64_t holdUs_;
    int64_t gaps_ = 0;
    uint64_t holdUntilUs_ = 0;
    /// Arrival of the last uplink datagram and of the last radio ping; 0 = none yet.
    uint64_t lastUs_ = 0;
    uint64_t lastPingUs_ = 0;
};

} // namespace vx
