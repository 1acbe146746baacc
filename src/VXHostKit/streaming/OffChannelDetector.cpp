#include "VXHostKit/streaming/OffChannelDetector.h"

namespace vx {

bool OffChannelDetector::uplink(uint64_t atUs, bool radioPing) {
    // Only a silence that starts within a second of a ping is the radio's doing.
    const bool gap = lastUs_ != 0 && lastPingUs_ != 0 && atUs > lastUs_ &&
                     lastUs_ - lastPingUs_ < 1'000'000 && atUs - lastUs_ >= gapUs_;
    if (gap) {
        gaps_ += 1;
        holdUntilUs_ = atUs + holdUs_;
    }
    lastUs_ = atUs;
    if (radioPing) lastPingUs_ = atUs;
    return gap;
}

} // namespace vx
