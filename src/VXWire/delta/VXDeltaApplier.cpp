/*
 * Decides whether a delta frame fits the picture on display and collects what the next ack
 * reports. The caller acts on decide and then reports back through applied or corrupt.
 */
#include "VXWire/delta/VXDeltaApplier.h"

#include "VXWire/session/VXSeq.h"

namespace vx {

void VXDeltaApplier::videoDisplayed(uint32_t frameID, int64_t width, int64_t height) {
    displayedFrameID_ = frameID;
    displayedWidth_ = width;
    displayedHeight_ = height;
}

void VXDeltaApplier::reset() {
    // Without an ID, decide returns miss() before it reads the size.
    displayedFrameID_.reset();
}

VXDeltaApplier::Decision VXDeltaApplier::miss() {
    ++stats_.baseMisses;
    baseMissPending_ = true;
    return Decision::refresh;
}

VXDeltaApplier::Decision VXDeltaApplier::decide(const VXDeltaFrame& frame) {
    if (!displayedFrameID_) return miss();
    if (!vxSeqNewer(frame.frameID, *displayedFrameID_)) {
        ++stats_.ignored;
        return Decision::ignore;
    }
    // The displayed picture may exceed the frame by up to maxPadding per side but never be
    // smaller: 1088 rows against 1080 give padH 8.
    const int64_t padW = displayedWidth_ - frame.width;
    const int64_t padH = displayedHeight_ - frame.height;
    if (frame.baseFrameID == *displayedFrameID_ && padW >= 0 && padH >= 0 && padW <= maxPadding &&
        padH <= maxPadding)
        return Decision::apply;
    return miss();
}

void VXDeltaApplier::applied(const VXDeltaFrame& frame) {
    displayedFrameID_ = frame.frameID;
    ++stats_.applied;
}

void VXDeltaApplier::corrupt() {
    ++stats_.corrupt;
    baseMissPending_ = true;
}

void VXDeltaApplier::handledByRegionNack() {
    baseMissPending_ = false;
}

VXDeltaAck VXDeltaApplier::ack() {
    VXDeltaAck a{baseMissPending_, displayedFrameID_.value_or(0), uint32_t(stats_.applied),
                 uint32_t(stats_.baseMisses)};
    // Reading clears the flag, so each miss is announced in one ack.
    baseMissPending_ = false;
    return a;
}

} // namespace vx
