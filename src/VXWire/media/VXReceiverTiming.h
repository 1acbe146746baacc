#pragma once
// Small clock-injected helpers that the device's media pipeline keeps beside the reassembler to
// measure the link and keep the video alive. Each is given times in µs by its one owner and holds
// no clock, timer or lock.
//
// Capture times come from the media header (host clock) and arrival times from the device's
// clock, so a one-way delay includes the unknown offset between the two clocks: these types only
// look at differences, or at the excess over a running minimum. Capture times are whatever the
// wire says, so every difference involving them saturates instead of overflowing.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

/// Smoothed interarrival jitter (the RTP estimator: 1/16 of each new deviation).
class VXJitterEstimator {
public:
    void observe(uint64_t arrivalUs, uint64_t captureUs);
    double jitterUs() const { return jitterUs_; }

private:
    double jitterUs_ = 0;
    std::optional<std::pair<uint64_t, uint64_t>> last_; // (arrival, capture)
};

/// The minimum one-way delay over about the last 10 s, in buckets of 1 s.
class VXMinOwdWindow {
public:
    /// Records one delay and returns the minimum over the window, this delay included.
    int64_t observe(uint64_t arrivalUs, int64_t owd);
    /// Nothing before the first observation.
    std::optional<int64_t> minimum() const;

private:
    struct Bucket {
        uint64_t startUs;
        int64_t minOwd;
    };
    std::vector<Bucket> buckets_; // oldest first
};

/// Silences in arrivals that the delay of the packet ending them explains (not a sender with
/// nothing to send): a histogram, the phase of their ends within the Wi-Fi beacon interval, and
/// the first events of each period.
class VXArrivalGapTracker {
public:
    static constexpr int maxEvents = 16;
    static constexpr std::array<uint64_t, 7> histogramEdgesMs{5, 10, 20, 50, 80, 120, 200};
    /// 100 time units of 1024 µs.
    static constexpr double beaconUs = 102400;

    struct GapEvent {
        uint64_t startUs = 0;
        uint64_t durUs = 0;
        uint32_t frameID = 0;

        bool operator==(const GapEvent&) const = default;
    };

    struct Snapshot {
        int64_t count = 0;
        uint64_t maxGapUs = 0;
        /// Gaps of 5–10, 10–20, 20–50, 50–80, 80–120, 120–200 and ≥ 200 ms.
        std::array<int64_t, 7> histogram{};
        /// A resultant (phaseCos, phaseSin) large against phaseN says the gaps end at a fixed
        /// point of the beacon interval.
        double phaseCos = 0;
        double phaseSin = 0;
        int64_t phaseN = 0;
        std::vector<GapEvent> events; // at most maxEvents

        bool operator==(const Snapshot&) const = default;
    };

    /// Gaps longer than `thresholdUs` whose closing packet was held at least `heldUs` above the
    /// minimum delay are events.
    VXArrivalGapTracker(uint64_t thresholdUs, int64_t heldUs)
        : thresholdUs_(thresholdUs), heldUs_(heldUs) {}

    uint64_t thresholdUs() const { return thresholdUs_; }
    int64_t heldUs() const { return heldUs_; }

    void observe(uint64_t arrivalUs, uint64_t captureUs, uint32_t frameID);
    /// The period's figures; a new period starts (the last arrival and the delay window stay).
    Snapshot drain();

private:
    uint64_t thresholdUs_;
    int64_t heldUs_;
    std::optional<uint64_t> lastArrivalUs_;
    Snapshot snap_;
    VXMinOwdWindow owdBase_;
};

/// Queueing delay: the one-way delay above its running minimum.
class VXQueueDelayTracker {
public:
    /// Records one packet and returns its queueing delay, never negative.
    int64_t observe(uint64_t arrivalUs, uint64_t captureUs);
    /// The queueing delay of a packet, recording nothing.
    int64_t peek(uint64_t arrivalUs, uint64_t captureUs) const;
    /// (standing, peak) of the interval: its smallest and largest delay, (0, 0) without packets.
    std::pair<int64_t, int64_t> drainInterval();
    /// The peak since the previous call.
    int64_t drainSecondPeak();

private:
    VXMinOwdWindow owdBase_;
    std::optional<int64_t> intervalMin_;
    int64_t intervalMax_ = 0;
    int64_t secondMax_ = 0;
};

/// Whether the decoder is stuck or silent while the link is alive, and which recovery to ask for:
/// a recovery frame first, then a keyframe, then a decoder reset.
class VXVideoLiveness {
public:
    enum class Action : uint8_t { none, requestRecovery, requestIDR, resetDecoder };

    /// `decoderStuckUs`: the decoder holding `stuckFrames` or more that long is reset.
    /// `decoderSilentUs`: frames submitted that long without one decoded. `backstopUs`: packets
    /// arriving that long without a frame decoded. Requests repeat at least `repeatUs` apart
    /// (`backstopRepeatUs` for the backstop).
    VXVideoLiveness(uint64_t decoderStuckUs, uint64_t decoderSilentUs, uint64_t backstopUs,
                    uint64_t repeatUs, uint64_t backstopRepeatUs, int stuckFrames)
        : decoderStuckUs_(decoderStuckUs), decoderSilentUs_(decoderSilentUs),
          backstopUs_(backstopUs), repeatUs_(repeatUs), backstopRepeatUs_(backstopRepeatUs),
          stuckFrames_(stuckFrames) {}

    uint64_t decoderStuckUs() const { return decoderStuckUs_; }
    uint64_t decoderSilentUs() const { return decoderSilentUs_; }
    uint64_t backstopUs() const { return backstopUs_; }
    uint64_t repeatUs() const { return repeatUs_; }
    uint64_t backstopRepeatUs() const { return backstopRepeatUs_; }
    int stuckFrames() const { return stuckFrames_; }

    int64_t recoveryRequests() const { return recoveryRequests_; }
    int64_t idrRequests() const { return idrRequests_; }
    int64_t decoderResets() const { return decoderResets_; }
    int64_t backstopRequests() const { return backstopRequests_; }

    void start(uint64_t nowUs);
    void packet(uint64_t atUs);
    void frameSubmitted(uint64_t atUs);
    /// A frame came out of the decoder: any escalation starts again from the beginning.
    void decoded(uint64_t atUs);
    void requestSent(uint64_t atUs);
    void decoderHolding(int frames, uint64_t atUs);
    /// How long packets have arrived without a frame decoded; 0 before start().
    uint64_t stalledUs(uint64_t nowUs) const;
    Action check(uint64_t nowUs);

private:
    uint64_t decoderStuckUs_, decoderSilentUs_, backstopUs_, repeatUs_, backstopRepeatUs_;
    int stuckFrames_;
    int64_t recoveryRequests_ = 0, idrRequests_ = 0, decoderResets_ = 0, backstopRequests_ = 0;
    bool started_ = false;
    // Times of 0 are unset; a real time of 0 is stored as 1.
    uint64_t packetSinceUs_ = 0, submittedSinceUs_ = 0, lastPacketUs_ = 0, lastSubmittedUs_ = 0;
    uint64_t lastRequestUs_ = 0, busySinceUs_ = 0, lastResetUs_ = 0;
    int silentAttempts_ = 0;
};

/// After a stall of arrivals or a jump of the queueing delay, hides frames too old to show, and
/// once one was hidden, waits for a keyframe or recovery frame before showing anything.
class VXStaleFrameGuard {
public:
    struct Verdict {
        bool dropped = false;
        /// Dropped for its age (rather than while waiting for a resync frame).
        bool stale = false;

        static constexpr Verdict show() { return {}; }
        static constexpr Verdict drop(bool stale) { return {true, stale}; }
        bool operator==(const Verdict&) const = default;
    };

    /// `stallUs`: arrival silence that opens a window of `windowUs`; `staleUs`: age beyond which a
    /// frame inside the window is hidden; a resync frame up to `maxResyncAgeUs` old still shows.
    VXStaleFrameGuard(uint64_t stallUs, int64_t staleUs, uint64_t windowUs, int64_t maxResyncAgeUs)
        : stallUs_(stallUs), staleUs_(staleUs), windowUs_(windowUs),
          maxResyncAgeUs_(maxResyncAgeUs) {}

    uint64_t stallUs() const { return stallUs_; }
    int64_t staleUs() const { return staleUs_; }
    uint64_t windowUs() const { return windowUs_; }
    int64_t maxResyncAgeUs() const { return maxResyncAgeUs_; }
    int64_t stalls() const { return stalls_; }
    int64_t droppedStale() const { return droppedStale_; }
    int64_t droppedWaiting() const { return droppedWaiting_; }
    int64_t jumps() const { return jumps_; }

    void packet(uint64_t atUs);
    Verdict frame(uint64_t firstPacketUs, int64_t queueDelayUs, std::optional<int64_t> ageUs,
                  bool resync);

private:
    uint64_t stallUs_;
    int64_t staleUs_;
    uint64_t windowUs_;
    int64_t maxResyncAgeUs_;
    int64_t stalls_ = 0, droppedStale_ = 0, droppedWaiting_ = 0, jumps_ = 0;
    std::optional<int64_t> lastQueueDelayUs_;
    std::optional<uint64_t> lastPacketUs_;
    uint64_t windowUntilUs_ = 0;
    bool dropping_ = false;
};

/// Whether a recovery request may go out again: not before a round trip plus a margin has
/// passed without progress.
class VXRecoveryRequester {
public:
    static constexpr uint64_t maxRepeatRttUs = 2'000'000;

    explicit VXRecoveryRequester(uint64_t marginUs) : marginUs_(marginUs) {}

    /// The round trip to wait for: the clock-sync RTT (50 ms when unknown) plus the queueing
    /// delay, at most maxRepeatRttUs.
    static uint64_t repeatRttUs(std::optional<uint64_t> clockRttUs, int64_t queueDelayUs);

    std::optional<uint64_t> pendingSinceUs() const { return pendingSinceUs_; }
    bool isPending() const { return pendingSinceUs_.has_value(); }
    int64_t requests() const { return requests_; }
    int64_t suppressed() const { return suppressed_; }
    uint64_t marginUs() const { return marginUs_; }

    /// True (and the request counts as sent) unless one is pending for less than rtt + margin.
    bool need(uint64_t nowUs, uint64_t rttUs);
    /// Counts a request as sent, whatever is pending.
    void force(uint64_t nowUs);
    bool overdue(uint64_t nowUs, uint64_t rttUs) const;
    /// Progress towards recovery postpones a repeat.
    void progress(uint64_t nowUs);
    void resolved() { pendingSinceUs_.reset(); }

private:
    std::optional<uint64_t> pendingSinceUs_;
    int64_t requests_ = 0;
    int64_t suppressed_ = 0;
    uint64_t marginUs_;
};

} // namespace vx
