/*
 * Judges epochs against the current one and, until its grace time ends, the one it replaced;
 * advance moves both on together.
 */
#include "VXProtocol/VXEpochGate.h"

#include <limits>

#include "VXWire/session/VXSeq.h"

namespace vx {

VXEpochGate::Verdict VXEpochGate::check(uint32_t epoch, uint64_t nowUs) {
    if (epoch == current_) return Verdict::current;
    if (previous_ && previous_->epoch == epoch && nowUs < previous_->untilUs) {
        return Verdict::previous;
    }
    // Equality was handled above, so this means strictly newer. With current_ at 4294967295, epoch
    // 0 differs by +1 and is future.
    if (vxSeqDiff(epoch, current_) >= 0) return Verdict::future;
    ++staleRejected_;
    return Verdict::stale;
}

bool VXEpochGate::advance(uint32_t epoch, uint64_t nowUs, uint64_t graceUs) {
    if (vxSeqDiff(epoch, current_) <= 0) return false;
    const uint64_t until = graceUs > std::numeric_limits<uint64_t>::max() - nowUs
                               ? std::numeric_limits<uint64_t>::max()
                               : nowUs + graceUs;
    previous_ = Previous{current_, until};
    current_ = epoch;
    return true;
}

} // namespace vx
