#include "VXHostKit/streaming/FocusPacer.h"

#include <algorithm>
#include <cmath>

namespace vx {

bool FocusPacer::admit(int64_t bytes, int64_t kbps, uint64_t nowUs) {
    const double size = double(bytes);
    if (lastUs_) {
        const double perUs = double(kbps) * 1000.0 * 0.125 / 1'000'000.0;
        // Room for the image on offer or 0.2 s of rate, whichever is larger: a long pause
        // does not bank a burst.
        const double cap = std::max(size, 200'000.0 * perUs);
        tokens_ = std::min(cap, tokens_ + double(nowUs - *lastUs_) * perUs);
    }
    lastUs_ = nowUs;
    if (!lastSentUs_) {
        if (kbps <= 0) return false;
    } else {
        const uint64_t gap = uint64_t(1'000'000 / std::max<int64_t>(maxFps_, 1));
        if (kbps <= 0 || nowUs - *lastSentUs_ < gap || size > tokens_) return false;
    }
    tokens_ -= size;
    lastSentUs_ = nowUs;
    return true;
}

FocusBudget::Split FocusBudget::split(int64_t targetKbps, bool focusActive) const {
    if (!focusActive || targetKbps <= baseFloorKbps) return {targetKbps, 0};
    const double share = std::trunc(double(targetKbps) * focusShare);
    const int64_t focus = std::min<int64_t>(targetKbps - baseFloorKbps, int64_t(share));
    return {targetKbps - focus, focus};
}

} // namespace vx
