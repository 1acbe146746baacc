/*
 * Learns a ratio by dividing a seen shift by the negated sum of the scrolls sent shortly before
 * it, and predicts with the mean of the newest ratios.
 */
#include "VXMedia/VXScrollPredictor.h"

#include <algorithm>
#include <cmath>

namespace vx {

void VXScrollPredictor::sent(double dy, uint64_t atUs) {
    gestures_.push_back({atUs, dy});
    // Unsigned ages: a record stamped after `atUs` wraps to a huge age and goes
    // as well.
    std::erase_if(gestures_, [&](const Gesture& g) { return atUs - g.t > 4 * windowUs; });
}

void VXScrollPredictor::observed(int64_t shiftPx, uint64_t atUs) {
    double sum = 0;
    bool any = false;
    for (const Gesture& g : gestures_)
        if (atUs - g.t <= windowUs) {
            sum += g.dy;
            any = true;
        }
    // A gesture stamped after `atUs` wraps to a huge age and is not summed. The negated test also
    // stops a NaN sum.
    if (!any || !(std::abs(sum) >= 1) || shiftPx == 0) return;
    // Scrolls adding up to -10 and a shift of 30 give 3; predict(-10) at that mean returns 30.
    const double ratio = double(shiftPx) / -sum;
    if (!(ratio > 0 && ratio < 50)) return;
    ratios_.push_back(ratio);
    while (ratios_.size() > maxRatios)
        ratios_.pop_front();
    // Used gestures go, so the next shift is not divided by them again.
    std::erase_if(gestures_, [&](const Gesture& g) { return g.t <= atUs; });
}

std::optional<double> VXScrollPredictor::predict(double dy) const {
    if (int64_t(ratios_.size()) < minSamples || ratios_.empty()) return std::nullopt;
    const size_t n = std::min(ratios_.size(), predictionWindow);
    const auto first = ratios_.end() - ptrdiff_t(n);
    double mean = 0;
    for (auto it = first; it != ratios_.end(); ++it)
        mean += *it;
    mean /= double(n);
    double var = 0;
    for (auto it = first; it != ratios_.end(); ++it)
        var += (*it - mean) * (*it - mean);
    const double spread = std::sqrt(var / double(n));
    // Ratios 2, 3 and 4 have mean 3 and deviation 0.82: 0.27 exceeds the default 0.25, so nothing
    // is predicted.
    if (!(mean > 0) || !(spread / mean <= maxSpread)) return std::nullopt;
    return -dy * mean;
}

} // namespace vx
