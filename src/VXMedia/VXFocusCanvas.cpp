#include "VXMedia/VXFocusCanvas.h"

#include <algorithm>

#include "VXWire/session/VXSeq.h"

namespace vx {

VXFocusCanvas::Action VXFocusCanvas::receive(const VXFocusFrame& frame, uint32_t frameID) {
    if (lastID_) {
        const int32_t d = vxSeqDiff(frameID, *lastID_);
        if (d <= 0) return Action::ignore();
        if (d >= 2) {
            lastID_ = frameID;
            if (frame.key) {
                region_ = frame.rect;
                return Action::key(frame.rect);
            }
            // The missing frame may have been the key this piece belongs to: nothing drawn
            // until the next key.
            region_.reset();
            ++lostCount_;
            return Action::lost();
        }
    }
    lastID_ = frameID;
    if (frame.key) {
        region_ = frame.rect;
        return Action::key(frame.rect);
    }
    if (!region_) return Action::ignore();
    const double rw = region_->w / 65535.0, rh = region_->h / 65535.0;
    if (rw == 0 || rh == 0) return Action::ignore();
    const double fx = (frame.rect.x / 65535.0 - region_->x / 65535.0) / rw;
    const double fy = (frame.rect.y / 65535.0 - region_->y / 65535.0) / rh;
    const double fw = (frame.rect.w / 65535.0) / rw;
    const double fh = (frame.rect.h / 65535.0) / rh;
    // Pieces are mapped to units on the host with rounding: allow two units of slack.
    constexpr double eps = 2.0 / 65535.0;
    if (fx >= -eps && fy >= -eps && fx + fw <= 1 + eps / rw && fy + fh <= 1 + eps / rh)
        return Action::piece(std::max(fx, 0.0), std::max(fy, 0.0), fw, fh);
    return Action::ignore();
}

void VXFocusCanvas::reset() {
    region_.reset();
    lastID_.reset();
    lostCount_ = 0;
}

} // namespace vx
