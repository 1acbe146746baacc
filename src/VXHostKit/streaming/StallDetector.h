#pragma once
// Notices that the device has sent no feedback for too long, and when it comes back. A stall runs
// from the last feedback before it to the feedback that ends it.
//
// A plain value owned by the media server, which checks it from its watchdog.

#include <cstdint>
#include <optional>

namespace vx {

class StallDetector {
public:
    explicit StallDetector(uint64_t thresholdUs) : thresholdUs_(thresholdUs) {}

    /// Forgets the last feedback, so check() stays quiet until feedback arrives; the counters stay.
    void reset() {
        stalled_ = false;
        lastFeedbackUs_.reset();
    }

    /// True exactly when a stall begins now: more than thresholdUs since the last feedback.
    bool check(uint64_t nowUs);

    /// Records feedback from the device; true exactly when it ends a stall.
    bool feedback(uint64_t nowUs);

    uint64_t thresholdUs() const { return thresholdUs_; }
    bool stalled() const { return stalled_; }
    /// Stalls detected since creation.
    int64_t stalls() const { return stalls_; }
    /// Length of the last stall that ended.
    uint64_t lastStallUs() const { return lastStallUs_; }

private:
    uint64_t thresholdUs_;
    bool stalled_ = false;
    int64_t stalls_ = 0;
    uint64_t lastStallUs_ = 0;
    std::optional<uint64_t> lastFeedbackUs_;
};

} // namespace vx
