/*
 * Reduces the changed cells of a frame to a few pixel rectangles, or reports that a full frame is
 * the better choice. A mask is cut into runs, coarsened if there are too many, and merged pair by
 * pair until further merging costs too much. Rectangles from the capturer can be scaled to frame
 * pixels with normalize and turned into a mask first. The methods change no member state, so a
 * result depends only on the arguments and the configuration.
 */
#include "VXHostKit/streaming/DirtyRegionPlanner.h"

#include <algorithm>
#include <cmath>

namespace vx {

DirtyRegionPlanner::Plan DirtyRegionPlanner::plan(const CellMask& mask) const {
    const int64_t frameArea = mask.width * mask.height;
    const int64_t dirtyArea = mask.dirtyArea();
    if (dirtyArea <= 0) return Plan::empty(frameArea);
    const double frame = double(std::max<int64_t>(frameArea, 1));
    // Tested on the dirty cells alone to spare the merging, and again at the end because merging
    // adds clean pixels.
    if (double(dirtyArea) / frame > config_.fullFrameRatio)
        return Plan{{{0, 0, mask.width, mask.height}}, dirtyArea, frameArea, frameArea, true};

    std::vector<VXPixelRect> runs = mask.runs();
    // Each merge round compares all pairs, so a long list is costly. Coarser cells give fewer
    // runs, but the loop also stops at a cell size of 1024, so the list may still exceed the
    // limit. dirtyArea keeps the value of the fine mask.
    if (int64_t(runs.size()) > config_.maxRawRects && mask.cell < 1024) {
        CellMask coarse = mask.coarsened(4);
        runs = coarse.runs();
        while (int64_t(runs.size()) > config_.maxRawRects && coarse.cell < 1024) {
            coarse = coarse.coarsened(4);
            runs = coarse.runs();
        }
    }
    Plan p;
    p.regions = merge(std::move(runs));
    for (const VXPixelRect& r : p.regions)
        p.plannedArea += r.area();
    p.dirtyArea = dirtyArea;
    p.frameArea = frameArea;
    // Here the merged regions stay in the plan, unlike in the early return with its single
    // whole-frame rectangle, so callers must check the flag before using them.
    p.fullFrame = double(p.plannedArea) / frame > config_.fullFrameRatio;
    return p;
}

DirtyRegionPlanner::Plan DirtyRegionPlanner::plan(std::span<const VXPixelRect> rects, int64_t width,
                                                  int64_t height) const {
    return plan(mask(rects, width, height));
}

// Uses the configured cell size, the one DeltaSession hashes whole pictures with, so the two masks
// can be compared cell by cell.
CellMask DirtyRegionPlanner::mask(std::span<const VXPixelRect> rects, int64_t width,
                                  int64_t height) const {
    CellMask m(width, height, config_.cell);
    for (const VXPixelRect& r : rects)
        m.mark(r);
    return m;
}

std::vector<VXPixelRect> DirtyRegionPlanner::merge(std::vector<VXPixelRect> list) const {
    while (list.size() >= 2) {
        // The first pair with the strictly smallest waste; overlapping pairs can waste less
        // than nothing.
        size_t bi = 0, bj = 1;
        int64_t best = 0;
        bool found = false;
        for (size_t i = 0; i + 1 < list.size(); ++i)
            for (size_t j = i + 1; j < list.size(); ++j) {
                // Waste is the clean area a union adds: 10x10 rectangles at x 0 and x 20 have a
                // 30x10 union, so 300 - 200 = 100. Overlapping by half they give 150 - 200 = -50.
                const int64_t waste =
                    list[i].unionWith(list[j]).area() - list[i].area() - list[j].area();
                if (!found || waste < best) {
                    best = waste;
                    bi = i;
                    bj = j;
                    found = true;
                }
            }
        const double allowed = double(list[bi].area() + list[bj].area()) * config_.mergeWaste;
        // Above maxRegions the cheapest pair is merged whatever it wastes; the waste limit decides
        // only once the list is short enough.
        if (!(double(best) <= allowed) && int64_t(list.size()) <= config_.maxRegions) break;

        VXPixelRect u = list[bi].unionWith(list[bj]);
        // bj is the larger index, so erasing it first leaves bi valid.
        list.erase(list.begin() + ptrdiff_t(bj));
        list.erase(list.begin() + ptrdiff_t(bi));
        // The union may cover rectangles outside the pair, and each one absorbed can make it reach
        // more, so the scan restarts until nothing intersects. Disjoint input thus stays disjoint,
        // and the summed area counts no pixel twice.
        for (bool absorbed = true; absorbed;) {
            absorbed = false;
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it->intersects(u)) {
                    u = u.unionWith(*it);
                    list.erase(it);
                    absorbed = true;
                    break;
                }
        }
        list.push_back(u);
        if (list.size() == 1) break;
    }
    std::stable_sort(list.begin(), list.end(), [](const VXPixelRect& a, const VXPixelRect& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return list;
}

// Scales by the ratio of frame to source and rounds outward, so no touched pixel is lost. From a
// width of 1920 to 1280, x 100 with width 49 spans 66.7 to 99.3 and becomes x 66, width 34.
std::vector<VXPixelRect> DirtyRegionPlanner::normalize(std::span<const ScreenCapturer::Rect> rects,
                                                       ScreenCapturer::Size sourceSize,
                                                       int64_t width, int64_t height) {
    std::vector<VXPixelRect> out;
    // Written as a negated comparison so that NaN sizes are rejected too.
    if (width <= 0 || height <= 0 || !(sourceSize.width > 0) || !(sourceSize.height > 0))
        return out;
    const double sx = double(width) / sourceSize.width;
    const double sy = double(height) / sourceSize.height;
    for (const ScreenCapturer::Rect& r : rects) {
        if (!(r.width > 0) || !(r.height > 0)) continue;
        const double minX = r.x, minY = r.y, maxX = r.x + r.width, maxY = r.y + r.height;
        if (!std::isfinite(minX) || !std::isfinite(minY) || !std::isfinite(maxX) ||
            !std::isfinite(maxY))
            continue;
        // Clamped while still doubles, so that a huge edge never reaches an integer.
        const double x0 = std::max(0.0, std::floor(minX * sx));
        const double y0 = std::max(0.0, std::floor(minY * sy));
        const double x1 = std::min(double(width), std::ceil(maxX * sx));
        const double y1 = std::min(double(height), std::ceil(maxY * sy));
        // A rectangle wholly outside the frame has no extent left after clamping.
        if (!(x0 < x1) || !(y0 < y1)) continue;
        out.push_back(
            {int64_t(x0), int64_t(y0), int64_t(x1) - int64_t(x0), int64_t(y1) - int64_t(y0)});
    }
    return out;
}

} // namespace vx
