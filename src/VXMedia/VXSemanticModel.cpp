/*
 * Holds one snapshot and answers point queries by scanning its elements in order. received()
 * replaces the snapshot as a whole, and both element() and snap() return nothing until one has
 * arrived. Rectangles are scaled from 0..65535 to fractions at query time, so they compare
 * directly with the point.
 */
#include "VXMedia/VXSemanticModel.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace vx {

void VXSemanticModel::received(VXSemanticSnapshot snapshot) {
    // The signed difference survives wrapping: generation 0 after 0xFFFFFFFF differs by 1 and is
    // taken.
    if (snapshot_ && int32_t(snapshot.generation - snapshot_->generation) <= 0) return;
    snapshot_ = std::move(snapshot);
}

std::optional<VXSemanticElement> VXSemanticModel::element(double x, double y) const {
    if (!snapshot_) return std::nullopt;
    const VXSemanticElement* best = nullptr;
    double bestArea = 0;
    for (const VXSemanticElement& e : snapshot_->elements) {
        if (!e.isActionable()) continue;
        const double left = e.rect.x / 65535.0, top = e.rect.y / 65535.0;
        const double right = (double(e.rect.x) + e.rect.w) / 65535.0;
        const double bottom = (double(e.rect.y) + e.rect.h) / 65535.0;
        if (x < left || x > right || y < top || y > bottom) continue;
        const double area = (e.rect.w / 65535.0) * (e.rect.h / 65535.0);
        if (!best || area < bestArea) {
            best = &e;
            bestArea = area;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<VXSemanticModel::Snap> VXSemanticModel::snap(double x, double y, double maxDistance,
                                                           double aspect) {
    if (!snapshot_) return std::nullopt;
    // The floor keeps a zero or negative aspect from dividing by zero or flipping the scale.
    const double a = std::max(aspect, 0.000001);
    std::vector<std::pair<double, const VXSemanticElement*>> near;
    for (const VXSemanticElement& e : snapshot_->elements) {
        if (!e.isActionable() || !(e.state & VXSemanticElement::enabled)) continue;
        const double left = e.rect.x / 65535.0, top = e.rect.y / 65535.0;
        const double right = left + e.rect.w / 65535.0, bottom = top + e.rect.h / 65535.0;
        // Zero on an axis where the point lies within the element's extent, so a point inside has
        // distance 0.
        const double dx = x < left ? left - x : (x > right ? x - right : 0);
        const double dy = y < top ? top - y : (y > bottom ? y - bottom : 0);
        const double d = std::sqrt((dy / a) * (dy / a) + dx * dx);
        if (d <= maxDistance) near.emplace_back(d, &e);
    }
    if (near.empty()) return std::nullopt;
    // Stable, so equal distances keep snapshot order: of two overlapping elements under the point,
    // the earlier wins.
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& p, const auto& q) { return p.first < q.first; });
    // With `maxDistance` 0.03, distances 0.010 and 0.015 are too close to call, while 0.010 and
    // 0.025 snap to the first. A point inside an element skips this test.
    if (near.size() >= 2 && near[0].first > 0 && near[1].first - near[0].first < maxDistance / 3)
        return std::nullopt;
    ++snaps_;
    const VXUnitRect& r = near[0].second->rect;
    return Snap{r.x / 65535.0 + r.w / 65535.0 * 0.5, r.y / 65535.0 + r.h / 65535.0 * 0.5,
                near[0].second->id};
}

} // namespace vx
