/*
 * Steps a session through its phases and meters background bytes. connected, keyframeSent and
 * sharp move the phase forward in that order, and a call that does not fit the current phase is
 * ignored, except that connected restarts from any phase. The phase then decides how quietFrames
 * and admitBackground answer.
 */
#include "VXHostKit/streaming/ProgressivePolicy.h"

#include <algorithm>
#include <array>

namespace vx {
namespace {

// Indexed by the value of Phase, so the order must match the enum.
constexpr std::array<std::string_view, 4> phaseTexts{"idle", "thumbnail", "sharpening", "done"};

} // namespace

std::string_view name(ProgressivePolicy::Phase phase) {
    return phaseTexts[size_t(phase)];
}

std::optional<ProgressivePolicy::Phase> progressivePhase(std::string_view text) {
    for (size_t i = 0; i < phaseTexts.size(); ++i)
        if (phaseTexts[i] == text) return ProgressivePolicy::Phase(i);
    return std::nullopt;
}

void ProgressivePolicy::connected() {
    phase_ = Phase::thumbnail;
    tokens_ = 0;
    // Without a previous time, the next admitBackground earns nothing and only sets the starting
    // point.
    lastUs_.reset();
}

void ProgressivePolicy::keyframeSent() {
    if (phase_ == Phase::thumbnail) phase_ = Phase::sharpening;
}

void ProgressivePolicy::sharp() {
    if (phase_ == Phase::sharpening) phase_ = Phase::done;
}

int64_t ProgressivePolicy::quietFrames(int64_t defaultFrames) const {
    return phase_ == Phase::sharpening ? std::min(thumbnailQuietFrames, defaultFrames)
                                       : defaultFrames;
}

bool ProgressivePolicy::admitBackground(int64_t bytes, int64_t usedKbps, int64_t targetKbps,
                                        bool extrasAllowed, uint64_t nowUs) {
    const auto headroomKbps = double(std::max<int64_t>(0, targetKbps - usedKbps));
    if (lastUs_) {
        // With a target of 10000 and 2000 used, headroom is 8000 kbps; half of it is 0.5 bytes per
        // µs, so the bucket holds 125000 bytes, or the request if larger.
        const double bytesPerUs = headroomShare * headroomKbps * 1'000 / 8 / 1'000'000;
        const double capacity = std::max(double(bytes), 250'000 * bytesPerUs);
        tokens_ = std::min(capacity, tokens_ + double(nowUs - *lastUs_) * bytesPerUs);
    }
    lastUs_ = nowUs;
    if (!extrasAllowed || targetKbps <= 0 || headroomKbps < minHeadroom * double(targetKbps))
        return false;
    if (phase_ == Phase::sharpening) {
        // Sharpening sends still drain the bucket, but it stops at zero so that no debt carries
        // over into the done phase.
        tokens_ = std::max(0.0, tokens_ - double(bytes));
        return true;
    }
    if (double(bytes) > tokens_) return false;
    tokens_ -= double(bytes);
    return true;
}

std::optional<ProgressivePolicy::Point>
ProgressivePolicy::priority(const std::optional<VXUnitRect>& viewport,
                            const std::optional<Point>& cursor) {
    if (!viewport) return cursor;
    // Maps the 16-bit units to fractions: x 0 with w 65535 gives 0.5.
    return Point{(viewport->x + viewport->w / 2.0) / 65'535,
                 (viewport->y + viewport->h / 2.0) / 65'535};
}

} // namespace vx
