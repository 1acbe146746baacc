#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>

#include "VXHostKit/streaming/RateController.h"

namespace vx {
namespace {

/// A bottleneck link as a fluid model: the sender's packets (1200 bytes) either vanish at random
/// or join a FIFO queue (dropped at the tail beyond one second of it) that drains at the link's
/// capacity. The device counts what arrives and what was lost, and reports the queue's delay.
class ModelLink {
public:
    static constexpr double packetBits = 1200 * 8;

    ModelLink(double capacityKbps, double randomLoss, uint64_t seed)
        : capacityKbps_(capacityKbps), randomLoss_(randomLoss), rng_(seed) {}

    void setCapacity(double kbps) { capacityKbps_ = kbps; }

    /// dtUs of sending at sendKbps.
    void run(double sendKbps, uint64_t dtUs) {
        toSend_ += sendKbps * 1000 * double(dtUs) / 1e6 / packetBits;
        for (; toSend_ >= 1; toSend_ -= 1) {
            ++hostSent_;
            if (std::uniform_real_distribution<double>(0, 1)(rng_) < randomLoss_ ||
                queuedPackets_ + 1 > capacityKbps_ * 1000 / packetBits) // more than 1 s queued
                ++report_.packetsLost;
            else
                queuedPackets_ += 1;
        }
        const double served =
            std::min(queuedPackets_, capacityKbps_ * 1000 * double(dtUs) / 1e6 / packetBits);
        queuedPackets_ -= served;
        delivered_ += served;
        report_.packetsReceived = uint32_t(int64_t(delivered_));
    }

    uint32_t queueDelayUs() const {
        return uint32_t(queuedPackets_ * packetBits / (capacityKbps_ * 1000) * 1e6);
    }

    const VXReceiverReport& report() {
        report_.queueDelayUs = queueDelayUs();
        return report_;
    }

    int64_t hostSent() const { return hostSent_; }

private:
    double capacityKbps_;
    double randomLoss_;
    std::mt19937_64 rng_;
    double toSend_ = 0;
    double queuedPackets_ = 0;
    double delivered_ = 0;
    int64_t hostSent_ = 0;
    VXReceiverReport report_;
};

struct Settling {
    /// From the start into 8 Mbit/s until the sending rate is under the capacity with less than
    /// 60 ms queued.
    std::optional<double> downSeconds;
    /// Largest queue delay after settling down, while still at 8 Mbit/s.
    double maxQueueAfterDownMs = 0;
    /// From the capacity's rise to 30 Mbit/s until the target is back at the maximum.
    std::optional<double> upSeconds;
};

/// The sender follows the controller's decisions (what the encoder and pacer are given) with a
/// receiver report every 100 ms and the watchdog's silence check every 50 ms.
Settling runLoop(uint64_t seed) {
    constexpr uint64_t tickUs = 10'000;
    constexpr uint64_t startUs = 100'000'000;
    constexpr uint64_t riseAtUs = startUs + 40'000'000;
    constexpr uint64_t endUs = riseAtUs + 60'000'000;
    RateController rc(20'000, 100.0);
    ModelLink link(8'000, 0.002, seed);
    Settling s;
    int64_t sendKbps = rc.targetKbps();
    for (uint64_t now = startUs; now < endUs; now += tickUs) {
        if (now == riseAtUs) link.setCapacity(30'000);
        link.run(double(sendKbps), tickUs);
        std::optional<RateController::Decision> d;
        if ((now - startUs) % 100'000 == 0)
            d = rc.update(link.report(), link.hostSent(), now);
        else if ((now - startUs) % 50'000 == 0)
            d = rc.checkSilence(link.hostSent(), now);
        if (d) sendKbps = d->targetKbps;

        if (now < riseAtUs) {
            if (!s.downSeconds && sendKbps < 8'000 && link.queueDelayUs() < 60'000)
                s.downSeconds = double(now - startUs) / 1e6;
            else if (s.downSeconds)
                s.maxQueueAfterDownMs =
                    std::max(s.maxQueueAfterDownMs, link.queueDelayUs() / 1000.0);
        } else if (!s.upSeconds && rc.targetKbps() == 20'000 && sendKbps == 20'000) {
            s.upSeconds = double(now - riseAtUs) / 1e6;
        }
    }
    return s;
}

// Measured with seeds 1 to 5 (and the same within 0.1 s up to seed 30): the target fell under the
// capacity within 3.2 s (four cuts), and the second of queue built up meanwhile had drained
// under 60 ms 7.61 to 7.64 s after the start; the target then probed the capacity in a sawtooth
// between about 7,350 and 8,700 kbit/s with the queue under 77 ms. After the rise to 30 Mbit/s
// the target was back at the maximum after 14.1 to 14.3 s.
TEST(RateControllerLoop, SettlesOnAModelLink) {
    for (uint64_t seed = 1; seed <= 5; ++seed) {
        const Settling s = runLoop(seed);
        ASSERT_TRUE(s.downSeconds.has_value()) << "seed " << seed;
        ASSERT_TRUE(s.upSeconds.has_value()) << "seed " << seed;
        RecordProperty("down_s_seed" + std::to_string(seed), std::to_string(*s.downSeconds));
        RecordProperty("up_s_seed" + std::to_string(seed), std::to_string(*s.upSeconds));
        RecordProperty("queue_ms_seed" + std::to_string(seed),
                       std::to_string(s.maxQueueAfterDownMs));
        EXPECT_GE(*s.downSeconds, 7.0) << "seed " << seed;
        EXPECT_LE(*s.downSeconds, 8.0) << "seed " << seed;
        EXPECT_LE(s.maxQueueAfterDownMs, 100.0) << "seed " << seed;
        EXPECT_GE(*s.upSeconds, 13.0) << "seed " << seed;
        EXPECT_LE(*s.upSeconds, 15.0) << "seed " << seed;
    }
}

} // namespace
} // namespace vx
