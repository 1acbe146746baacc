#pragma once
// How the daemon answers loss: keyframes forced at most every 300 ms, a refresh from a long-term
// reference preferred to a keyframe while the device holds one, the link's stalls, the device's
// LTR acknowledgements and the rate controller's decisions. Its state is the pipeline's, on the
// state queue; the recovery totals live there too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/streaming/RateController.h"
#include "VXWire/delta/VXCacheMiss.h"
#include "VXWire/delta/VXDeltaFeedback.h"
#include "apps/vx-host-proto/video/VideoPipeline.h"
#include "base/TimerClock.h"

namespace vx {

class KeyframeControl {
public:
    struct Counters {
        int64_t recoveriesLTR = 0;
        int64_t recoveriesKeyframe = 0;
        int64_t recoveriesIgnored = 0;
        int64_t recoveriesForcedIDR = 0;
        /// The device's last delta acknowledgement.
        uint32_t clientDeltaApplied = 0;
        uint32_t clientDeltaBaseMisses = 0;
        uint32_t clientDeltaLast = 0;
        bool operator==(const Counters&) const = default;
    };

    /// At most one picture re-sent for region NACKs in this time.
    static constexpr uint64_t regionNackResendUs = 50'000;
    /// Frames without base the device may count before deltas stop for the connection.
    static constexpr uint32_t deltaFuseBaseMisses = 8;

    /// One metrics event, and the operator's console.
    using Event = std::function<void(std::string_view name, nlohmann::json fields)>;
    using Line = std::function<void(const std::string&)>;

    /// `bitrateKbps` is the bitrate option: the ceiling of the main encoder's rate.
    KeyframeControl(VideoPipeline& pipeline, std::shared_ptr<TimerClock> clock, int64_t bitrateKbps,
                    Event event, Line line);

    /// A new client: no LTR tokens, no recovery in progress, and its first keyframe counted as
    /// forced now, so that requests before it is encoded are covered by it. True when that
    /// keyframe is already inside the encoder: a fresh encoder's first picture, which starts a
    /// stream that owes nothing to anybody (`canReuse`: a plain keyframe will do). The caller then
    /// asks for no new stream, which would be one keyframe more just after it. `admit` lets the
    /// new client's media through at that decision, so that an encoder output is either before
    /// both (held back, and the decision knows it came out) or after both (sent).
    bool sessionStarted(bool canReuse = true, const std::function<void()>& admit = {});

    /// True when a keyframe was asked of the encoder at once.
    bool requestKeyframeThrottled();
    /// True when an LTR refresh was asked for, or a keyframe at once.
    bool requestRecovery();

    /// The device's plain keyframe request: a recovery, and the last picture sent again.
    void keyframeRequested();
    /// The device's demand for an IDR: a keyframe through the throttle unless one is on its way,
    /// and the last picture.
    void keyframeIDRRequested();

    /// The link stalled (true) or came back after `stallMs` (false).
    void handleStall(bool stalled, int64_t stallMs);
    /// Frames the device decoded as long-term references.
    void ltrAcknowledged(const std::vector<uint32_t>& frameIDs);
    /// The device's account of the delta frames it applied and could not apply.
    void deltaAcknowledged(const VXDeltaAck& ack);
    /// The device could not resolve tile references of a delta frame.
    void cacheMiss(const VXCacheMiss& miss);
    /// The device asks for a few rectangles of the frame it still shows.
    void regionNack(const VXRegionNack& nack);
    void rateDecision(const RateController::Decision& decision);
    /// The main encoder's share of a target rate, under the bitrate option scaled by the
    /// thermal factor.
    int64_t cappedBase(int64_t targetKbps) const;
    /// The thermal mode's bitrate factor now; unset: 1.
    std::function<double()> thermalFactor;

    /// Whether the focus layer spends its share of the rate now; absent: it never does.
    std::function<bool()> focusActive;

    Counters counters();

private:
    /// The last picture again, for a repair the still screen would not bring; at most one every
    /// `regionNackResendUs`.
    void resendForRepair();

    VideoPipeline& pipeline_;
    const std::shared_ptr<TimerClock> clock_;
    const int64_t bitrateKbps_;
    const Event event_;
    const Line line_;
    Counters counters_;                              // on the state queue
    std::optional<uint64_t> lastRegionNackResendUs_; // on the state queue
};

} // namespace vx
