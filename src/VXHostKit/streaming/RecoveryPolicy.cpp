/*
 * Tracks one repair at a time from request through encoding and sending to acknowledgement. Loss
 * reported before the repair's frame goes out is ignored until staleUs_ has passed; loss reported
 * after that starts a new repair, which replaces the old one in current_.
 */
#include "VXHostKit/streaming/RecoveryPolicy.h"

namespace vx {

RecoveryPolicy::Action RecoveryPolicy::request(uint64_t nowUs, bool ltrAvailable) {
    if (current_) {
        if (!current_->sentUs && nowUs - current_->requestedUs < staleUs_) {
            ignoredCount_ += 1;
            return Action::ignore;
        }
        // Loss after a refresh went out, or a refresh that never went out: it did not work.
        if (current_->action == Action::ltr) failedAttempts_ += 1;
    }
    Action action;
    // With maxLtrAttempts_ at 2 and a reference available, repairs that are sent and still
    // followed by loss go ltr, ltr, keyframe.
    if (ltrAvailable && failedAttempts_ < maxLtrAttempts_) {
        ltrCount_ += 1;
        action = Action::ltr;
    } else {
        failedAttempts_ = 0;
        keyframeCount_ += 1;
        action = Action::keyframe;
    }
    current_ = InProgress{action, nowUs, std::nullopt, std::nullopt};
    return action;
}

void RecoveryPolicy::resyncFrameEncoded(uint32_t frameID) {
    if (current_ && !current_->frameID) current_->frameID = frameID;
}

void RecoveryPolicy::frameSent(uint32_t frameID, uint64_t nowUs) {
    if (current_ && current_->frameID == frameID) current_->sentUs = nowUs;
}

void RecoveryPolicy::acknowledged(std::span<const uint32_t> frameIDs) {
    if (!current_ || !current_->frameID) return;
    const uint32_t repair = *current_->frameID;
    for (uint32_t id : frameIDs) {
        // The signed difference survives ID wraparound: for repair 0xFFFFFFFE, id 1 gives 3 and
        // confirms.
        if (int32_t(id - repair) >= 0) {
            current_.reset();
            failedAttempts_ = 0;
            confirmedCount_ += 1;
            return;
        }
    }
}

void RecoveryPolicy::fellBackToKeyframe() {
    if (!current_ || current_->action != Action::ltr) return;
    // request() already counted this repair as ltr, so the count moves over; clearing frameID lets
    // resyncFrameEncoded() bind the keyframe's ID.
    ltrCount_ -= 1;
    keyframeCount_ += 1;
    failedAttempts_ = 0;
    current_->action = Action::keyframe;
    current_->frameID.reset();
    current_->sentUs.reset();
}

void RecoveryPolicy::reset() {
    *this = RecoveryPolicy(maxLtrAttempts_, staleUs_);
}

} // namespace vx
