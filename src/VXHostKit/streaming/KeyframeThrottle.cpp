#include "VXHostKit/streaming/KeyframeThrottle.h"

#include <utility>

namespace vx {

KeyframeThrottle::Decision KeyframeThrottle::request(uint64_t nowUs) {
    const bool opening = std::exchange(openingRequestDue_, false);
    if (pending_ || scheduledUs_) return Decision::covered();
    if (opening && sessionKeyframeUs_ && nowUs - *sessionKeyframeUs_ < minIntervalUs_)
        return Decision::covered();
    if (lastForcedUs_ && nowUs - *lastForcedUs_ < minIntervalUs_) {
        // The device sent it before it could have the session's keyframe: answered, it would be
        // a second keyframe at the interval's end for nothing.
        if (opening) return Decision::covered();
        scheduledUs_ = *lastForcedUs_ + minIntervalUs_;
        return Decision::at(*scheduledUs_);
    }
    forced(nowUs);
    return Decision::now();
}

void KeyframeThrottle::forced(uint64_t nowUs, std::optional<uint64_t> carriedBy) {
    lastForcedUs_ = nowUs;
    pending_ = true;
    pendingFrom_ = carriedBy.value_or(handedOver_);
}

bool KeyframeThrottle::fire(uint64_t nowUs) {
    if (!scheduledUs_) return false;
    scheduledUs_.reset();
    forced(nowUs);
    return true;
}

} // namespace vx
