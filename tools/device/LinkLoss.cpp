/*
 * Counts lost packets as the gap between the expected position and each arrival's.
 */
#include "device/LinkLoss.h"

namespace vx::device {

uint32_t LinkLoss::arrived(uint32_t frameID, uint16_t index, uint16_t count) {
    // The signed difference survives ID wraparound: 0 after 0xFFFFFFFF is 1 ahead.
    const auto ahead = static_cast<int32_t>(frameID - frame_);
    if (started_ && (ahead < 0 || (ahead == 0 && index < next_))) return 0;
    uint32_t lost = 0;
    // With 3 of 5 packets seen, index 1 two frames later shows 2 + 1 + 1 = 4 lost.
    if (started_ && ahead == 0)
        lost = index - next_;
    else if (started_ && uint32_t(ahead) <= maxFramesSkipped)
        lost = (count_ > next_ ? count_ - next_ : 0) + uint32_t(ahead - 1) + index;
    started_ = true;
    frame_ = frameID;
    next_ = uint32_t(index) + 1;
    count_ = count;
    return lost;
}

} // namespace vx::device
