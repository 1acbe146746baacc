#pragma once
// How many XOR parity packets a media frame gets. Parity costs bandwidth, so it is switched on
// only once the device reports real loss (packets that never came, not merely late ones) and off
// again when the loss has halved; frames that resynchronise the picture get more of it than
// ordinary frames, and jitter raises the share.
//
// A plain value owned by the media server and touched only on its queue.

#include <cstdint>
#include <optional>

#include "VXWire/media/VXMediaFeedback.h"

namespace vx {

class FecPolicy {
public:
    /// pFrameMinLoss and bigFramePackets gate parity on frames that are not resync frames;
    /// minRealLoss is the smoothed loss that switches parity on.
    FecPolicy(bool enabled, double pFrameMinLoss, int64_t bigFramePackets, double minRealLoss)
        : enabled_(enabled), pFrameMinLoss_(pFrameMinLoss), bigFramePackets_(bigFramePackets),
          minRealLoss_(minRealLoss) {}

    /// One receiver report. Intervals of fewer than 20 expected packets, reports whose counters
    /// went backwards and reports during an off-channel hold leave the estimate alone; the report
    /// becomes the one the next is compared with in every case.
    void observe(const VXReceiverReport& report, uint64_t nowUs);

    /// Parity packets for a frame of n data packets (resync: a keyframe or recovery frame).
    /// At most n, and at most 255; 0 while disabled or inactive.
    int64_t parity(int64_t dataPackets, bool resync) const;

    /// Reports before untilUs do not move the estimate (the later hold wins).
    void holdForOffChannel(uint64_t untilUs);

    bool enabled() const { return enabled_; }
    double pFrameMinLoss() const { return pFrameMinLoss_; }
    int64_t bigFramePackets() const { return bigFramePackets_; }
    double minRealLoss() const { return minRealLoss_; }
    /// Smoothed real-loss fraction.
    double loss() const { return loss_; }
    /// Last reported jitter.
    double jitterUs() const { return jitterUs_; }
    bool active() const { return active_; }
    /// Reports ignored during off-channel holds.
    int64_t heldReports() const { return heldReports_; }

private:
    bool enabled_;
    double pFrameMinLoss_;
    int64_t bigFramePackets_;
    double minRealLoss_;
    double loss_ = 0;
    double jitterUs_ = 0;
    bool active_ = false;
    int64_t heldReports_ = 0;
    std::optional<VXReceiverReport> last_;
    uint64_t holdUntilUs_ = 0;
};

} // namespace vx
