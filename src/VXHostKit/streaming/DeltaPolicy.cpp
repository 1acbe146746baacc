/*
 * Chooses for each captured frame between a region delta, a full H.264 frame and nothing. decide()
 * gives the verdict, budget() may still reject the finished delta by its size, and sent() reports
 * what really went out; the chain, base and unconfirmed counts move only there, so a decision that
 * is not carried out leaves them alone. confirmed() and observeH264() feed back what the device
 * acknowledged and what full frames cost. Recent changes and recent large frames together drive a
 * motion state that holds deltas back for a while.
 */
#include "VXHostKit/streaming/DeltaPolicy.h"

#include <algorithm>

#include "VXWire/delta/VXDeltaFrame.h"
#include "VXWire/session/VXSeq.h"

namespace vx {

namespace {

// Drops from the front, where the oldest entries are; a limit of 0 or less empties the list.
template <typename T> void keepNewest(std::vector<T>& list, int64_t limit) {
    const size_t keep = size_t(std::max<int64_t>(limit, 0));
    if (list.size() > keep) list.erase(list.begin(), list.end() - ptrdiff_t(keep));
}

} // namespace

std::string_view DeltaPolicy::rawValue(Mode mode) {
    switch (mode) {
    case Mode::off:
        return "off";
    case Mode::shadow:
        return "shadow";
    case Mode::on:
        return "on";
    }
    return "off";
}

// Searches through rawValue(), so the spellings exist in one place and both directions agree.
std::optional<DeltaPolicy::Mode> DeltaPolicy::modeFromRawValue(std::string_view text) {
    for (Mode m : allModes)
        if (rawValue(m) == text) return m;
    return std::nullopt;
}

std::string_view DeltaPolicy::rawValue(Reason reason) {
    switch (reason) {
    case Reason::off:
        return "off";
    case Reason::noClientSupport:
        return "no_client_support";
    case Reason::noBase:
        return "no_base";
    case Reason::forced:
        return "forced";
    case Reason::inFlight:
        return "in_flight";
    case Reason::large:
        return "large";
    case Reason::bytes:
        return "bytes";
    case Reason::motion:
        return "motion";
    case Reason::unconfirmed:
        return "unconfirmed";
    case Reason::chainFrames:
        return "chain_frames";
    case Reason::chainAge:
        return "chain_age";
    }
    return "off";
}

// The extra place is for the entry pushed just before the list is trimmed, so the lists need not
// grow again later.
DeltaPolicy::DeltaPolicy(Config config) : config_(config) {
    recentLarge_.reserve(size_t(std::max<int64_t>(config_.motionWindow, 0)) + 1);
    recentChangeUs_.reserve(size_t(std::max<int64_t>(config_.motionRun, 0)) + 1);
}

// A motionUntilUs_ of 0 means no motion. Starting again during a hold moves its end but is not
// counted as another entry.
void DeltaPolicy::startMotion(uint64_t nowUs) {
    if (motionUntilUs_ == 0) ++counters_.motionEntries;
    motionUntilUs_ = nowUs + config_.motionHoldUs;
}

// The order of the tests sets which reason is reported. The first four return before any history
// is touched, so frames without a usable delta path do not count toward motion.
DeltaPolicy::Decision DeltaPolicy::decide(const DirtyRegionPlanner::Plan& plan, uint64_t nowUs,
                                          Mode mode, bool clientSupportsDelta, bool h264InFlight) {
    if (mode == Mode::off) return Decision::fullFrame(Reason::off);
    if (!clientSupportsDelta) return Decision::fullFrame(Reason::noClientSupport);
    if (forced_) return Decision::fullFrame(Reason::forced);
    if (!hasBase_) return Decision::fullFrame(Reason::noBase);
    // Unchanged frames neither feed nor end the motion state.
    if (plan.dirtyArea <= 0) return Decision::skip();

    // After trimming, the front is the oldest of the last motionRun changes: with motionRun 4,
    // changes at 0, 30, 60 and 90 ms span 90 ms, and that is compared with motionRunSpanUs.
    recentChangeUs_.push_back(nowUs);
    keepNewest(recentChangeUs_, config_.motionRun);
    // A run of changes is motion whatever carries its last change: a run met while the encoder
    // is busy, or ended by a large change, still holds deltas back for the hold that follows.
    const bool run = !recentChangeUs_.empty() &&
                     int64_t(recentChangeUs_.size()) >= config_.motionRun &&
                     nowUs - recentChangeUs_.front() <= config_.motionRunSpanUs;
    if (run) startMotion(nowUs);

    // Comes after the run test but before the size history, so a frame met while the encoder is
    // busy counts as a change but not as large or small.
    if (h264InFlight) return Decision::fullFrame(Reason::inFlight);

    recentLarge_.push_back(plan.fullFrame);
    keepNewest(recentLarge_, config_.motionWindow);
    if (plan.fullFrame &&
        std::count(recentLarge_.begin(), recentLarge_.end(), true) >= config_.motionThreshold)
        startMotion(nowUs);
    if (plan.fullFrame) return Decision::fullFrame(Reason::large);

    if (run) return Decision::fullFrame(Reason::motion);
    if (motionUntilUs_ != 0) {
        if (nowUs < motionUntilUs_) return Decision::fullFrame(Reason::motion);
        // Clearing an expired hold lets the next one count as a new entry.
        motionUntilUs_ = 0;
    }

    // Too many deltas without an acknowledgement, or a first one waiting too long, call for a full
    // frame. The count is tested before the age because unconfirmedSinceUs_ has a meaning only
    // while it is above 0.
    if (unconfirmedFrames_ >= config_.maxUnconfirmedFrames ||
        (unconfirmedFrames_ > 0 && nowUs - unconfirmedSinceUs_ >= config_.maxUnconfirmedUs))
        return Decision::fullFrame(Reason::unconfirmed);
    if (chainFrames_ >= config_.maxChainFrames) return Decision::fullFrame(Reason::chainFrames);
    if (chainFrames_ > 0 && nowUs - chainStartUs_ >= config_.maxChainUs)
        return Decision::fullFrame(Reason::chainAge);
    return Decision::delta(plan.regions);
}

bool DeltaPolicy::budget(int64_t bytes, uint64_t nowUs) {
    // The device refuses a delta container beyond the wire's limit, and a budget derived from a
    // high bitrate at a low frame rate can reach past it.
    const bool fitsWire = bytes <= int64_t(VXDeltaFrame::Limits::maxContainerBytes);
    bool accept;
    // Small deltas, and all deltas until an H.264 size is known, face only the fixed cap. Beyond
    // that the size is also held to a share of a typical H.264 frame: with a typical 20000 bytes
    // and a ratio of 0.5, 12000 bytes are refused.
    if (bytes <= config_.smallDeltaBytes || !typicalH264Bytes_)
        accept = bytes <= config_.maxDeltaBytes;
    else
        accept = bytes <= config_.maxDeltaBytes &&
                 double(bytes) <= *typicalH264Bytes_ * config_.h264Ratio;
    if (accept && fitsWire) return true;
    // A refused delta counts as a large frame. The last entry is this frame's own, provided
    // budget() follows the decide() that returned the delta.
    if (!recentLarge_.empty()) {
        recentLarge_.back() = true;
        if (std::count(recentLarge_.begin(), recentLarge_.end(), true) >= config_.motionThreshold)
            startMotion(nowUs);
    }
    return false;
}

// A full frame becomes the new base: it ends the chain, clears the unconfirmed count and fulfils a
// forced refresh. The first delta after it starts both the chain's clock and the unconfirmed
// clock.
void DeltaPolicy::sent(const Decision& decision, uint64_t nowUs, std::optional<uint32_t> frameID) {
    switch (decision.kind) {
    case Decision::Kind::delta:
        if (chainFrames_ == 0) chainStartUs_ = nowUs;
        ++chainFrames_;
        if (unconfirmedFrames_ == 0) unconfirmedSinceUs_ = nowUs;
        ++unconfirmedFrames_;
        if (frameID) lastDeltaFrameID_ = frameID;
        ++counters_.deltas;
        break;
    case Decision::Kind::fullFrame:
        ++counters_.fullFrames[decision.reason];
        hasBase_ = true;
        forced_ = false;
        chainFrames_ = 0;
        unconfirmedFrames_ = 0;
        break;
    case Decision::Kind::skip:
        ++counters_.skips;
        break;
    }
}

// Only an acknowledgement that reaches the newest delta clears the count; an older one leaves it
// whole. The sequence difference keeps the order right when frame numbers wrap.
void DeltaPolicy::confirmed(uint32_t upTo) {
    if (lastDeltaFrameID_ && vxSeqDiff(upTo, *lastDeltaFrameID_) >= 0) unconfirmedFrames_ = 0;
}

// A moving average giving the newest frame a weight of 0.2: 10000 followed by 20000 gives 12000.
// Keyframes are left out, since their size would raise the figure deltas are measured against.
void DeltaPolicy::observeH264(int64_t bytes, bool keyframe) {
    if (bytes <= 0 || keyframe) return;
    typicalH264Bytes_ =
        typicalH264Bytes_ ? 0.2 * double(bytes) + 0.8 * *typicalH264Bytes_ : double(bytes);
}

// Repeated requests before the next full frame count as one refresh.
void DeltaPolicy::forceFullFrame() {
    if (!forced_) ++counters_.forcedRefreshes;
    forced_ = true;
}

// Drops the base and histories but keeps the counters and the typical H.264 size. Setting forced_
// directly leaves forcedRefreshes unchanged.
void DeltaPolicy::reset() {
    hasBase_ = false;
    chainFrames_ = 0;
    unconfirmedFrames_ = 0;
    recentLarge_.clear();
    recentChangeUs_.clear();
    motionUntilUs_ = 0;
    lastDeltaFrameID_.reset();
    forced_ = true;
}

} // namespace vx
