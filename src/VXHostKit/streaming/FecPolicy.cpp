/*
 * Smooths the loss seen between successive receiver reports and turns it into a parity count per
 * frame. observe moves the estimate and the on/off state; parity only reads them, so it gives 0
 * until reports have switched parity on. A hold freezes the estimate, not the jitter.
 */
#include "VXHostKit/streaming/FecPolicy.h"

#include <algorithm>
#include <cmath>

namespace vx {

void FecPolicy::observe(const VXReceiverReport& report, uint64_t nowUs) {
    jitterUs_ = report.jitterUs;
    if (last_) {
        const int32_t dRecv = int32_t(report.packetsReceived - last_->packetsReceived);
        const int32_t dLost = int32_t(report.packetsLost - last_->packetsLost);
        const int32_t dDelayed = int32_t(report.packetsDelayed - last_->packetsDelayed);
        if (dRecv >= 0 && dLost >= 0 && dDelayed >= 0) {
            const uint32_t expected = uint32_t(dRecv) + uint32_t(dLost);
            if (nowUs < holdUntilUs_) {
                heldReports_ += 1;
            } else if (expected >= 20) {
                // Packets declared missing that turned up later were only late.
                const int64_t realLost = std::max<int64_t>(0, int64_t(dLost) - dDelayed);
                const double sample = double(realLost) / double(expected);
                // Moves a fifth of the way to the sample: 0.10 on an estimate of 0 gives 0.02, so
                // one bad interval weighs little.
                loss_ += (sample - loss_) / 5;
                if (active_) {
                    if (loss_ < minRealLoss_ * 0.5) active_ = false;
                } else if (loss_ >= minRealLoss_) {
                    active_ = true;
                }
            }
        }
    }
    // Replaced even for a held report, so the losses it counted stay out of the next difference.
    last_ = report;
}

int64_t FecPolicy::parity(int64_t n, bool resync) const {
    if (!enabled_ || n <= 0 || !active_) return 0;
    const double factor = std::min(1 + jitterUs_ / 20'000, 2.0);
    double rate;
    if (resync) {
        rate = std::min(factor * std::max(3 * loss_, 0.05), 0.3);
    } else {
        if (n < bigFramePackets_ || loss_ < pFrameMinLoss_) return 0;
        rate = std::min(2 * loss_ * factor, 0.2);
    }
    // For n = 30, loss 0.04 and no jitter, a resync frame gets ceil(3.6) = 4 and an ordinary one
    // past the gates ceil(2.4) = 3.
    const auto k = int64_t(std::ceil(double(n) * rate));
    if (k <= 0) return 1;
    return std::min(k, n < 256 ? n : int64_t{255});
}

void FecPolicy::holdForOffChannel(uint64_t untilUs) {
    holdUntilUs_ = std::max(holdUntilUs_, untilUs);
}

} // namespace vx
