#pragma once
// Chooses the video bitrate and the pacing rate from the device's receiver reports and the host's
// own count of sent packets. It backs off quickly when the device's queue grows, when real loss
// shows, when the device drops frames or receives much less than was sent, and when reports stop;
// it climbs back slowly while the link is calm, and distrusts queue and loss signals while the
// device's radio is off its Wi-Fi channel.
//
// A plain value owned by the media server and touched only on its queue: the caller passes the
// host time (MonoClock µs) and applies the decisions it returns.

#include <cstdint>
#include <optional>
#include <string>

#include "VXWire/media/VXMediaFeedback.h"

namespace vx {

class RateController {
public:
    static constexpr int64_t defaultMinKbps = 4'000;
    /// How long continuous off-channel reports suspend the queue rules.
    static constexpr uint64_t offChannelQueueGraceUs = 5'000'000;

    struct Decision {
        int64_t targetKbps = 0;
        double paceMbps = 0;
        bool decreased = false;
        /// For the operator, in Portuguese.
        std::string reason;

        bool operator==(const Decision&) const = default;
    };

    /// Counters since the last drain.
    struct Window {
        int64_t reports = 0;
        int64_t packetsReceived = 0;
        int64_t packetsLost = 0;
        int64_t packetsRecovered = 0;
        int64_t framesDropped = 0;
        int64_t maxQueueDelayUs = 0;
        int64_t maxJitterUs = 0;
        int64_t decreases = 0;
        /// 0 until a report or a silence cut has been seen.
        int64_t minTargetKbps = 0;
        int64_t maxTargetKbps = 0;
        int64_t lastBandwidthKbps = 0;
        int64_t offChannelReports = 0;

        bool operator==(const Window&) const = default;
    };

    /// The target starts at, and never exceeds, maxKbps; it never goes below
    /// min(minKbps or defaultMinKbps, maxKbps). A disabled controller tracks its signals and window
    /// but never moves its target.
    RateController(int64_t maxKbps, double maxPaceMbps, std::optional<int64_t> minKbps = {},
                   bool enabled = true);

    /// Back to the state after construction; called on every client connect.
    void reset();

    /// One receiver report. hostSentPackets is the running count of datagrams the pacer has sent
    /// (video data and parity, retransmissions, focus datagrams). The first report of a session
    /// only primes; a report whose counters went backwards is ignored entirely.
    std::optional<Decision> update(const VXReceiverReport& report, int64_t hostSentPackets,
                                   uint64_t nowUs);

    /// Called by the watchdog every 50 ms: cuts by a quarter when reports stopped more than
    /// 600 ms ago while the host kept sending, at most once a second.
    std::optional<Decision> checkSilence(int64_t hostSentPackets, uint64_t nowUs);

    /// No increase, and no trust in queue or loss, before untilUs (the later hold wins).
    void holdForOffChannel(uint64_t untilUs);

    /// The window, which starts again from zero.
    Window drainWindow();

    /// Three times the bitrate, in Mbit/s, within [minPaceMbps, maxPaceMbps].
    double pace(int64_t kbps) const;

    int64_t maxKbps() const { return maxKbps_; }
    int64_t minKbps() const { return minKbps_; }
    double maxPaceMbps() const { return maxPaceMbps_; }
    double minPaceMbps() const { return minPaceMbps_; }
    bool enabled() const { return enabled_; }
    int64_t targetKbps() const { return targetKbps_; }
    /// The target of the last decision issued.
    int64_t appliedKbps() const { return appliedKbps_; }

private:
    struct Counts {
        int64_t expected = 0;
        int64_t missing = 0;
        int64_t recovered = 0;
    };
    static constexpr size_t recentReports = 5;

    std::optional<Decision> change(int64_t to, bool decreased, std::string reason);
    void noteTarget();

    int64_t maxKbps_;
    int64_t minKbps_;
    double maxPaceMbps_;
    double minPaceMbps_ = 10.0;
    bool enabled_;

    int64_t targetKbps_;
    int64_t appliedKbps_;
    std::optional<VXReceiverReport> last_;
    int64_t lastSent_ = 0;
    uint64_t lastAtUs_ = 0;
    uint64_t lastDecreaseUs_ = 0;
    uint64_t holdUntilUs_ = 0;
    /// Consecutive reports that were not calm.
    int64_t streak_ = 0;
    /// Oldest first; at most recentReports entries (a ring, so updates never allocate).
    Counts recent_[recentReports];
    size_t recentCount_ = 0;
    size_t recentNext_ = 0;
    Window window_;
    uint64_t offChannelUntilUs_ = 0;
    int64_t prevQueueUs_ = 0;
    /// Start of the current run of off-channel reports; 0 = none.
    uint64_t offChannelSinceUs_ = 0;
};

} // namespace vx
