/*
 * Answers a delta frame that could not be applied with a request, a wait or a fallback. sawDelta()
 * keeps the latest host flag, failed() counts and times requests against one displayed frame, and
 * screenAdvanced() clears both. The throttle is tested before the attempt limit, so a failure 5 ms
 * after the third request still waits, and one 20 ms after it falls back.
 */
#include "VXMedia/VXRegionRefreshRequester.h"

#include <algorithm>

#include "VXWire/delta/VXDeltaFrame.h"

namespace vx {

void VXRegionRefreshRequester::sawDelta(uint8_t flags) {
    hostAccepts_ = (flags & VXDeltaFrame::Flag::regionNack) != 0;
}

void VXRegionRefreshRequester::screenAdvanced() {
    base_.reset();
    lastSentUs_.reset();
    attempts_ = 0;
}

VXRefreshAction VXRegionRefreshRequester::failed(std::optional<uint32_t> displayed,
                                                 uint32_t failedFrameID,
                                                 std::span<const VXPixelRect> bad, uint64_t nowUs) {
    if (!displayed || !hostAccepts_) {
        ++stats_.fallbacks;
        return VXRefreshAction::fallback();
    }
    // A changed frame gets its full allowance here even without a call to screenAdvanced().
    if (base_ != displayed) {
        base_ = displayed;
        attempts_ = 0;
        lastSentUs_.reset();
    } else if (lastSentUs_ && nowUs >= *lastSentUs_ && nowUs - *lastSentUs_ < minIntervalUs) {
        // A clock reading from before the last request is not throttled: better one request
        // too many than a device that waits on a clock gone backwards.
        ++stats_.throttled;
        return VXRefreshAction::wait();
    }
    if (attempts_ >= maxAttempts) {
        ++stats_.fallbacks;
        return VXRefreshAction::fallback();
    }
    ++attempts_;
    lastSentUs_ = nowUs;
    ++stats_.sent;
    VXRegionNack request;
    request.noBase = false;
    request.displayedFrameID = *displayed;
    request.failedFrameID = failedFrameID;
    // Rectangles beyond maxRects are left out of the request.
    const size_t n = std::min(bad.size(), VXRegionNack::maxRects);
    request.rects.assign(bad.begin(), bad.begin() + ptrdiff_t(n));
    return VXRefreshAction::nack(std::move(request));
}

} // namespace vx
