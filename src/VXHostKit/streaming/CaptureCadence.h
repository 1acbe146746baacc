#pragma once
// When the screen capture's frames are due: a steady cadence at the configured rate that, after
// a stall, resumes one interval from now instead of catching up in a burst. Pure arithmetic on
// the caller's clock.

#include <algorithm>
#include <cstdint>

namespace vx {

class CaptureCadence {
public:
    /// At `fps` frames a second (1 to 1,000,000; others are clamped); the first frame is due at
    /// `nowUs`.
    CaptureCadence(int64_t fps, uint64_t nowUs)
        : intervalUs_(intervalOf(fps)), deadlineUs_(nowUs) {}

    uint64_t intervalUs() const { return intervalUs_; }
    /// When the next frame is due.
    uint64_t deadlineUs() const { return deadlineUs_; }

    /// The frame due at `deadlineUs()` is being made at `nowUs`: when the next one is due.
    uint64_t advance(uint64_t nowUs) {
        deadlineUs_ += intervalUs_;
        if (deadlineUs_ <= nowUs) deadlineUs_ = nowUs + intervalUs_;
        return deadlineUs_;
    }

    /// A new rate from `nowUs` on: the next frame keeps the new distance to the last one, and
    /// is never due before now.
    uint64_t setRate(int64_t fps, uint64_t nowUs) {
        const uint64_t last = deadlineUs_ - intervalUs_;
        intervalUs_ = intervalOf(fps);
        deadlineUs_ = std::max(last + intervalUs_, nowUs);
        return deadlineUs_;
    }

private:
    static uint64_t intervalOf(int64_t fps) {
        return 1'000'000 / uint64_t(std::clamp<int64_t>(fps, 1, 1'000'000));
    }

    uint64_t intervalUs_;
    uint64_t deadlineUs_;
};

} // namespace vx
