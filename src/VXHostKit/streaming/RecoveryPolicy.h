#pragma once
// Chooses how to repair the picture after the device reports loss: refresh from a long-term
// reference frame the device already holds, or send a keyframe. Loss reports that arrive while a
// repair is still on its way are ignored; a refresh that was sent and still followed by loss
// counts as failed, and after maxLtrAttempts failures the next repair is a keyframe.
//
// A plain value on the daemon's state queue; the caller passes the host time (MonoClock µs).

#include <cstdint>
#include <optional>
#include <span>

namespace vx {

class RecoveryPolicy {
public:
    enum class Action : uint8_t { ltr, keyframe, ignore };

    RecoveryPolicy(int64_t maxLtrAttempts, uint64_t staleUs)
        : maxLtrAttempts_(maxLtrAttempts), staleUs_(staleUs) {}

    /// A loss report arrived: what to do about it. A repair whose frame has not gone out yet is
    /// given staleUs before a new request replaces it.
    Action request(uint64_t nowUs, bool ltrAvailable);

    /// A keyframe the device did not ask for is on its way (a session's first): requests until it
    /// has gone out are taken as covered by it, as for a repair.
    void awaitKeyframe(uint64_t nowUs) {
        current_ = InProgress{Action::keyframe, nowUs, std::nullopt, std::nullopt};
    }
    /// A keyframe is on its way: not gone out whole (until staleUs, as a repair's frame that
    /// never went out), or gone out less than `crossingUs` ago. A device that asks for one now
    /// asked before it could have it.
    bool keyframeOnItsWay(uint64_t nowUs, uint64_t crossingUs) const {
        if (!current_ || current_->action != Action::keyframe) return false;
        return current_->sentUs ? nowUs - *current_->sentUs < crossingUs
                                : nowUs - current_->requestedUs < staleUs_;
    }
    /// The encoder produced the first frame of the repair.
    void resyncFrameEncoded(uint32_t frameID);
    /// That frame has been sent.
    void frameSent(uint32_t frameID, uint64_t nowUs);
    /// The device acknowledged frames: the repair frame or any later one confirms the repair.
    void acknowledged(std::span<const uint32_t> frameIDs);
    /// The encoder could not refresh from a long-term reference and made a keyframe instead.
    void fellBackToKeyframe();
    /// Forgets the repair in progress: after a stall the picture is rebuilt anyway.
    void abandonAfterStall() { current_.reset(); }
    /// Counters to 0 and no repair in progress.
    void reset();

    int64_t maxLtrAttempts() const { return maxLtrAttempts_; }
    uint64_t staleUs() const { return staleUs_; }
    int64_t ltrCount() const { return ltrCount_; }
    int64_t keyframeCount() const { return keyframeCount_; }
    int64_t ignoredCount() const { return ignoredCount_; }
    int64_t confirmedCount() const { return confirmedCount_; }
    /// Long-term reference refreshes that failed since the last keyframe or confirmation.
    int64_t failedAttempts() const { return failedAttempts_; }

private:
    struct InProgress {
        Action action;
        uint64_t requestedUs;
        /// The resync frame tied to this repair, and when it was sent.
        std::optional<uint32_t> frameID;
        std::optional<uint64_t> sentUs;
    };

    int64_t maxLtrAttempts_;
    uint64_t staleUs_;
    int64_t ltrCount_ = 0;
    int64_t keyframeCount_ = 0;
    int64_t ignoredCount_ = 0;
    int64_t confirmedCount_ = 0;
    int64_t failedAttempts_ = 0;
    std::optional<InProgress> current_;
};

} // namespace vx
