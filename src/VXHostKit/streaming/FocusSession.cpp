/*
 * Decides, for each captured image, whether to send all of it, only a rectangle around its
 * changes, or nothing. Setting a region leaves a key pending; next() settles that first, then the
 * key interval, and only then looks at the dirty rectangles. unitRect() maps the result back
 * through the region held at that moment, so call it before setRect() changes the region.
 */
#include "VXHostKit/streaming/FocusSession.h"

#include <algorithm>
#include <cmath>

namespace vx {

void FocusSession::setRect(std::optional<VXUnitRect> rect) {
    if (rect == rect_) return;
    rect_ = rect;
    keyWanted_ = true;
}

FocusSession::Send FocusSession::key(uint64_t nowUs) {
    lastKeyUs_ = nowUs;
    keyWanted_ = false;
    ++keys_;
    return Send::key();
}

std::optional<FocusSession::Send>
FocusSession::next(std::optional<std::span<const DirtyRect>> dirty, int64_t width, int64_t height,
                   uint64_t nowUs) {
    // Returning here leaves keyWanted_ set, so a pending key goes out with the first usable image.
    if (!rect_ || width < 2 || height < 2) return std::nullopt;
    // The subtraction is unsigned: a clock that steps back wraps to a huge age and gives a key.
    // The !dirty test also guards the dereference below.
    if (keyWanted_ || !lastKeyUs_ || nowUs - *lastKeyUs_ >= keyEveryUs_ || !dirty)
        return key(nowUs);

    double left = 0, top = 0, right = 0, bottom = 0;
    bool any = false;
    for (const DirtyRect& r : *dirty) {
        const double l = std::max(r.x, 0.0), t = std::max(r.y, 0.0);
        const double rr = std::min(r.x + r.width, double(width));
        const double b = std::min(r.y + r.height, double(height));
        // NaN sides fail these comparisons and count as nothing.
        if (!(rr > l && b > t)) continue;
        if (!any) {
            left = l, top = t, right = rr, bottom = b;
            any = true;
        } else {
            left = std::min(left, l), top = std::min(top, t);
            right = std::max(right, rr), bottom = std::max(bottom, b);
        }
    }
    if (!any) return std::nullopt;
    // This weighs the bounding box, not the summed changes: two small spots in opposite corners of
    // the image exceed half its area and give a key.
    if ((right - left) * (bottom - top) > double(width) * double(height) * maxPieceFraction_)
        return key(nowUs);

    // Widens outward to an even start, with a spare pixel: 3.2 to 7.5 in 100 starts at 2, and 6 +
    // 1 rounds up to side 8.
    auto axis = [](double lo, double hi, int64_t extent) {
        const int64_t at = int64_t(lo) & ~int64_t(1);
        int64_t side = int64_t(std::ceil(hi - double(at))) + 1;
        side += side & 1;
        side = std::max<int64_t>(std::min(side, extent - at), 2);
        return std::pair{at, side};
    };
    auto [x, w] = axis(left, right, width);
    auto [y, h] = axis(top, bottom, height);
    ++pieces_;
    return Send::piece(x, y, w, h);
}

std::optional<VXUnitRect> FocusSession::unitRect(const Send& send, int64_t width,
                                                 int64_t height) const {
    if (!rect_) return std::nullopt;
    if (send.isKey()) return rect_;
    const VXUnitRect& r = *rect_;
    const double w = double(width), h = double(height);
    return VXUnitRect::fromFractions(r.fx() + double(send.x) * r.fw() / w,
                                     r.fy() + double(send.y) * r.fh() / h,
                                     double(send.w) * r.fw() / w, double(send.h) * r.fh() / h);
}

} // namespace vx
