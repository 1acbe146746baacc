/*
 * Chooses the focus region from two stored inputs, the newest hint and the last pointer movement.
 * desired works out the wanted region without changing anything; update compares it with the
 * region in force and alone replaces or drops that one, counting each such change. Hints expire
 * only when update is called, so it has to be called regularly even without new input. Times are
 * subtracted unsigned, so nowUs must not run backwards.
 */
#include "VXHostKit/streaming/FocusPlanner.h"

#include <algorithm>
#include <cmath>

namespace vx {

std::string_view FocusPlanner::text(Source s) {
    switch (s) {
    case Source::viewport:
        return "viewport";
    case Source::touch:
        return "touch";
    case Source::cursor:
        return "cursor";
    }
    return "cursor";
}

std::optional<FocusPlanner::Source> FocusPlanner::sourceFromText(std::string_view text) {
    if (text == "viewport") return Source::viewport;
    if (text == "touch") return Source::touch;
    if (text == "cursor") return Source::cursor;
    return std::nullopt;
}

void FocusPlanner::received(const VXFocusHint& hint, uint64_t nowUs) {
    // A clear is stored like any other hint, so it also keeps older hints that arrive late from
    // coming back into force.
    if (hint_ && !hint.newer(hint_->h)) return;
    hint_ = Hint{hint, nowUs};
}

void FocusPlanner::cursorAt(double x, double y, uint64_t nowUs) {
    // Jitter below this keeps the time of the last real movement, so a resting pointer still
    // lets the region go after the idle time.
    if (cursor_ && std::fabs(x - cursor_->x) < 0.0001 && std::fabs(y - cursor_->y) < 0.0001) return;
    cursor_ = Cursor{x, y, nowUs};
}

VXUnitRect FocusPlanner::boxAround(double cx, double cy) const {
    const double bw = config_.cursorBox.w, bh = config_.cursorBox.h;
    // Shifts the box back inside the display instead of shrinking it: with a width of 1/3, a
    // centre at 0.9 gives x = 0.667, not 0.733.
    const double x = std::min(std::max(cx - bw / 2, 0.0), 1 - bw);
    const double y = std::min(std::max(cy - bh / 2, 0.0), 1 - bh);
    return VXUnitRect::fromFractions(x, y, bw, bh);
}

std::optional<FocusPlanner::Current> FocusPlanner::desired(uint64_t nowUs) const {
    if (hint_) {
        const VXFocusHint& h = hint_->h;
        switch (h.reason) {
        case VXFocusHint::Reason::touch:
            // Once the hold is over, control leaves the switch and the pointer may place the
            // region. A viewport has no such limit and stays in force until a newer hint replaces
            // it.
            if (nowUs - hint_->atUs <= config_.touchHoldUs)
                return Current{
                    boxAround(h.rect.fx() + h.rect.fw() / 2, h.rect.fy() + h.rect.fh() / 2),
                    Source::touch};
            break;
        case VXFocusHint::Reason::viewport:
        case VXFocusHint::Reason::prefetch:
            // A large view gets nothing sharper from the focus layer than from the main stream,
            // and the pointer does not stand in for it.
            if (h.rect.fw() * h.rect.fh() <= config_.maxArea)
                return Current{h.rect, Source::viewport};
            return std::nullopt;
        case VXFocusHint::Reason::clear:
            break;
        }
    }
    if (!cursor_ || nowUs - cursor_->movedUs > config_.cursorIdleUs) return std::nullopt;
    return Current{boxAround(cursor_->x, cursor_->y), Source::cursor};
}

std::optional<VXUnitRect> FocusPlanner::update(uint64_t nowUs) {
    std::optional<Current> want = desired(nowUs);
    if (!want) {
        if (current_) ++changes_;
        current_.reset();
        return std::nullopt;
    }
    // A change of source skips the dead zone and takes the new region at once.
    if (current_ && current_->source == want->source) {
        const VXUnitRect& a = current_->rect;
        const VXUnitRect& b = want->rect;
        const double dcx = std::fabs((a.fx() + a.fw() / 2) - (b.fx() + b.fw() / 2));
        const double dcy = std::fabs((a.fy() + a.fh() / 2) - (b.fy() + b.fh() / 2));
        // Compared with the region in force, so small shifts accumulate until they pass the limit.
        // At a width of 1/3 and a dead zone of 0.25, the centre may stray 0.083 before the region
        // follows.
        const bool moved = std::fabs(a.fw() - b.fw()) > 0.02 || std::fabs(a.fh() - b.fh()) > 0.02 ||
                           dcx > a.fw() * config_.deadZone || dcy > a.fh() * config_.deadZone;
        if (!moved) return current_->rect;
    }
    current_ = want;
    ++changes_;
    return current_->rect;
}

FocusPlanner::Pixels FocusPlanner::pixels(VXUnitRect rect, int64_t width, int64_t height) {
    auto axis = [](double origin, double size, int64_t extent) {
        // Origin 0.25 and size 0.5 of 1366 pixels give 341 cut to 340 and 683 cut to 682.
        const int64_t at = int64_t(origin * double(extent)) & ~int64_t(1);
        int64_t side = int64_t(std::round(size * double(extent))) & ~int64_t(1);
        // The minimum of 2 is applied last, so it wins over the room left before the image's edge.
        side = std::max<int64_t>(std::min(side, extent - at), 2);
        return std::pair{at, side};
    };
    auto [x, w] = axis(rect.fx(), rect.fw(), width);
    auto [y, h] = axis(rect.fy(), rect.fh(), height);
    return {x, y, w, h};
}

} // namespace vx
