/*
 * Queues the moves the host has not yet acknowledged and replays them over the last confirmed
 * position to predict where the pointer is. An acknowledgement replays only the moves it covers,
 * removes them and measures how far the result lies from the host's position. Moves must be pushed
 * in sequence order, since acknowledging stops at the first newer one.
 */
#include "VXProtocol/VXPointerEcho.h"

#include <algorithm>
#include <cmath>

#include "VXWire/session/VXSeq.h"

namespace vx {

void VXPointerEcho::push(uint32_t seq, Move move) {
    pending_.push_back(Sent{seq, move});
    // Dropping the oldest bounds the queue while no echo arrives; a dropped move no longer counts
    // in any prediction.
    while (pending_.size() > maxPending)
        pending_.pop_front();
}

void VXPointerEcho::apply(std::optional<Point>& position, const Move& move) const {
    if (const auto* a = std::get_if<Absolute>(&move)) {
        position = Point{a->x, a->y};
        return;
    }
    const auto& r = std::get<Relative>(move);
    // Without a start or a display size, points cannot become fractions. On a 1000 pt wide
    // display, dx = 50 adds 0.05.
    if (!position || displayPt_.w <= 0 || displayPt_.h <= 0) return;
    position->x = std::clamp(position->x + r.dx / displayPt_.w, 0.0, 1.0);
    position->y = std::clamp(position->y + r.dy / displayPt_.h, 0.0, 1.0);
}

std::optional<VXPointerEcho::Point> VXPointerEcho::predicted() const {
    std::optional<Point> p = confirmed_;
    for (const Sent& s : pending_)
        apply(p, s.move);
    return p;
}

void VXPointerEcho::sync(double x, double y, double displayWidthPt, double displayHeightPt) {
    confirmed_ = Point{x, y};
    if (displayWidthPt > 0 && displayHeightPt > 0)
        displayPt_ = Size{displayWidthPt, displayHeightPt};
}

double VXPointerEcho::acked(uint32_t seq, double x, double y, double displayWidthPt,
                            double displayHeightPt) {
    if (displayWidthPt > 0 && displayHeightPt > 0)
        displayPt_ = Size{displayWidthPt, displayHeightPt};
    std::optional<Point> predicted = confirmed_;
    // Replays from the old confirmed position, so confirmed_ may be overwritten only after this
    // loop.
    while (!pending_.empty() && !vxSeqNewer(pending_.front().seq, seq)) {
        apply(predicted, pending_.front().move);
        pending_.pop_front();
    }
    confirmed_ = Point{x, y};
    stats_.acks += 1;
    if (!predicted || displayPt_.w <= 0) return 0;
    // Back to points: errors of 0.003 and 0.004 on a 1000 by 1000 pt display give hypot(3, 4) = 5.
    const double correction =
        std::hypot((predicted->x - x) * displayPt_.w, (predicted->y - y) * displayPt_.h);
    if (correction >= noticeablePt) {
        stats_.corrections += 1;
        stats_.correctionSumPt += correction;
        stats_.correctionMaxPt = std::max(stats_.correctionMaxPt, correction);
        recent_.push_back(correction);
        while (recent_.size() > maxRecentCorrections)
            recent_.pop_front();
    }
    return correction;
}

std::vector<double> VXPointerEcho::drainCorrections() {
    std::vector<double> out(recent_.begin(), recent_.end());
    recent_.clear();
    return out;
}

} // namespace vx
