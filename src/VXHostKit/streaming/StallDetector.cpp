/*
 * Reports each silence beyond the threshold once: check sets a flag that keeps it quiet until
 * feedback clears it and measures the whole gap.
 */
#include "VXHostKit/streaming/StallDetector.h"

namespace vx {

bool StallDetector::check(uint64_t nowUs) {
    if (stalled_ || !lastFeedbackUs_ || nowUs - *lastFeedbackUs_ <= thresholdUs_) return false;
    stalled_ = true;
    stalls_ += 1;
    return true;
}

bool StallDetector::feedback(uint64_t nowUs) {
    const bool ended = stalled_;
    if (ended) {
        stalled_ = false;
        lastStallUs_ = lastFeedbackUs_ ? nowUs - *lastFeedbackUs_ : 0;
    }
    lastFeedbackUs_ = nowUs;
    return ended;
}

} // namespace vx
