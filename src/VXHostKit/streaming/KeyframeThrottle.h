#pragma once
// Spaces forced keyframes: at most one per minIntervalUs. A request inside the interval is
// postponed to its end, and requests while a keyframe is pending or postponed join it.
//
// A plain value on the daemon's state queue; the caller passes the host time (MonoClock µs) and
// arms its own timer for a postponed keyframe, calling fire() when it runs.

#include <cstdint>
#include <optional>

namespace vx {

class KeyframeThrottle {
public:
    struct Decision {
        enum class Kind : uint8_t { at, now, covered };
        Kind kind = Kind::now;
        /// For at: when the postponed keyframe is due.
        uint64_t atUs = 0;

        /// Postponed to atUs.
        static Decision at(uint64_t atUs) { return {Kind::at, atUs}; }
        /// Force one now.
        static Decision now() { return {Kind::now, 0}; }
        /// An earlier request already takes care of it.
        static Decision covered() { return {Kind::covered, 0}; }

        bool operator==(const Decision&) const = default;
    };

    explicit KeyframeThrottle(uint64_t minIntervalUs) : minIntervalUs_(minIntervalUs) {}

    Decision request(uint64_t nowUs);
    /// A keyframe was forced by another path; `carriedBy` names a picture already handed over
    /// that will come out as that keyframe (otherwise the next picture will).
    void forced(uint64_t nowUs, std::optional<uint64_t> carriedBy = std::nullopt);
    /// A session starts with a keyframe forced for it, as forced(). Its device asks for a keyframe
    /// as its video starts, and that request may cross the session's keyframe on the way: the
    /// first request within the interval is covered by that keyframe even once it is encoded.
    void sessionStarted(uint64_t nowUs, std::optional<uint64_t> carriedBy = std::nullopt) {
        forced(nowUs, carriedBy);
        openingRequestDue_ = true;
        sessionKeyframeUs_.reset();
    }
    /// A request was answered by a keyframe already on its way, without asking here: the
    /// session's opening request may be that one, and the next is not taken for it.
    void coveredElsewhere() { openingRequestDue_ = false; }
    /// The postponed time has come: true when a keyframe is to be forced now.
    bool fire(uint64_t nowUs);
    /// A picture goes to the encoder: its number, for keyframeEncoded.
    uint64_t frameHandedOver() { return handedOver_++; }
    /// The encoder produced a keyframe, of the picture with this number when it is known.
    ///
    /// Only this ends a pending keyframe, so a request that produced no output would hold every
    /// later request as covered for good. The encoder keeps a keyframe request armed until it
    /// outputs a keyframe, which is what makes that safe: call this from its keyframe output.
    /// A keyframe of a picture handed over before the keyframe was forced is not the forced one
    /// (the encoder takes a request at the next picture): it leaves the keyframe pending, or a
    /// request just after would be postponed and become one keyframe more.
    ///
    /// `nowUs`, when given, is when it came out: on a busy computer a session's first keyframe
    /// can take longer than the interval to come out, and the opening request that crossed it
    /// on the way is then still covered for an interval from there.
    void keyframeEncoded(std::optional<uint64_t> frame = std::nullopt,
                         std::optional<uint64_t> nowUs = std::nullopt) {
        if (frame && *frame < pendingFrom_) return;
        if (pending_ && openingRequestDue_ && nowUs) sessionKeyframeUs_ = nowUs;
        pending_ = false;
    }

    uint64_t minIntervalUs() const { return minIntervalUs_; }

    bool operator==(const KeyframeThrottle&) const = default;

private:
    uint64_t minIntervalUs_;
    std::optional<uint64_t> lastForcedUs_;
    /// A forced keyframe asked for and not yet encoded.
    bool pending_ = false;
    /// The number of the first picture that can carry the pending keyframe.
    uint64_t pendingFrom_ = 0;
    uint64_t handedOver_ = 0;
    /// When the postponed keyframe is due.
    std::optional<uint64_t> scheduledUs_;
    /// The device of the session just started has not asked for its keyframe yet.
    bool openingRequestDue_ = false;
    /// When the session's keyframe came out of the encoder.
    std::optional<uint64_t> sessionKeyframeUs_;
};

} // namespace vx
