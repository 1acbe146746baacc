/*
 * Decides whether a critical input event is to be applied, and remembers the verdict by identifier
 * so that a resend is recognised. seen_ answers lookups while order_ holds arrival order from
 * orderStart_ on, which tells remember what to forget first.
 */
#include "VXProtocol/VXHostInputLedger.h"

namespace vx {

bool VXHostInputLedger::beginSession(std::optional<uint64_t> key) {
    // Two absent keys do not match: a session without a key starts with an empty memory.
    if (key && session_ && *key == *session_) return true;
    session_ = key;
    seen_.clear();
    order_.clear();
    orderStart_ = 0;
    return false;
}

VXInputAckStatus VXHostInputLedger::decide(uint64_t clientEventID, VXInputEventKind kind,
                                           uint64_t deadlineHostUs, uint64_t nowUs, bool allowed) {
    // Denials are not remembered, so the same identifier is judged afresh if it is resent once
    // allowed.
    if (!allowed) {
        stats_.denied += 1;
        return VXInputAckStatus::denied;
    }
    if (clientEventID != 0) {
        if (auto it = seen_.find(clientEventID); it != seen_.end()) {
            // Repeating "expired" tells the device that the event had no effect, where "duplicate"
            // would suggest it had been applied.
            if (it->second == VXInputAckStatus::expired) {
                stats_.expired += 1;
                return VXInputAckStatus::expired;
            }
            stats_.duplicates += 1;
            return VXInputAckStatus::duplicate;
        }
    }
    VXInputAckStatus status = VXInputAckStatus::applied;
    const bool canExpire = kind == VXInputEventKind::press || kind == VXInputEventKind::text;
    if (canExpire && deadlineHostUs != 0 && deadlineHostUs < nowUs) {
        status = VXInputAckStatus::expired;
        stats_.expired += 1;
    } else {
        stats_.applied += 1;
    }
    if (clientEventID != 0) remember(clientEventID, status);
    return status;
}

void VXHostInputLedger::lapse(uint64_t clientEventID) {
    stats_.applied -= 1;
    stats_.expired += 1;
    if (auto it = seen_.find(clientEventID); clientEventID != 0 && it != seen_.end())
        it->second = VXInputAckStatus::expired;
}

void VXHostInputLedger::remember(uint64_t id, VXInputAckStatus status) {
    seen_.emplace(id, status);
    order_.push_back(id);
    // The 1025th identifier pushes out the first. Moving orderStart_ avoids shifting the vector on
    // each event.
    while (order_.size() - orderStart_ > window) {
        seen_.erase(order_[orderStart_]);
        orderStart_ += 1;
    }
    if (orderStart_ > compactAfter) {
        order_.erase(order_.begin(), order_.begin() + ptrdiff_t(orderStart_));
        orderStart_ = 0;
    }
}

} // namespace vx
