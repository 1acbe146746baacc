// The pointer the device draws: its position and images, sent while the overlay is on.

#include "apps/vx-host-proto/modes/CursorOverlay.h"

#include <utility>

namespace vx {

std::shared_ptr<CursorOverlay> CursorOverlay::make(ModeLink link, Parts parts,
                                                   std::shared_ptr<TimerClock> clock) {
    return std::make_shared<CursorOverlay>(std::move(link), std::move(parts), std::move(clock));
}

CursorOverlay::CursorOverlay(ModeLink link, Parts parts, std::shared_ptr<TimerClock> clock)
    : FeatureMode("vx.cursor", std::move(link), std::move(clock)), parts_(std::move(parts)) {}

CursorOverlay::Counters CursorOverlay::counters() {
    return queue_->sync([this] { return counters_; });
}

void CursorOverlay::switchTo(bool on) {
    active_ = on;
    // Every image is due again: a new client has none of them.
    policy_.reset();
    shape_.reset();
    bounds_.reset();
    timer_.cancel();
    if (parts_.setShowsCursor) parts_.setShowsCursor(!on);
    if (on) timer_ = repeat(tickInterval, &CursorOverlay::tick, true);
}

void CursorOverlay::tick() {
    if (!active_ || !link_.quic()) return;
    ++counters_.ticks;
    const bool reread = counters_.ticks % shapeEvery == 1;
    if (reread)
        if (auto shape = parts_.currentShape()) shape_ = std::move(*shape);
    // The captured display may have changed: its bounds are read at the image's pace, and at
    // once after a switch.
    if (reread || !bounds_) bounds_ = parts_.displayBounds();
    if (shape_ && policy_.needsShape(shape_->shapeID)) {
        link_.send(shape_->rpcResponse());
        ++counters_.shapesSent;
    }
    bool visible = false;
    uint16_t x = 0, y = 0;
    if (const auto at = parts_.location(); at && bounds_)
        if (const auto units = CursorSendPolicy::fraction(*at, *bounds_)) {
            visible = true;
            x = units->first;
            y = units->second;
        }
    const auto state = policy_.next(visible, x, y, shape_ ? shape_->shapeID : 0, clock_->nowUs());
    if (!state) return;
    if (parts_.sendCursor) parts_.sendCursor(state->encode());
    ++counters_.sent;
}

} // namespace vx
