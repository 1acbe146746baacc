/*
 * Checks how DirtyRegionPlanner turns changed areas of a frame into a short list of rectangles to
 * send. Input reaches it as a CellMask or as pixel rectangles, and the resulting Plan is compared
 * on its regions, its dirty and planned areas and its full-frame flag. Fixed cases pin the 40 %
 * limit, the merging rules and the coarsening of busy masks; a seeded random test then checks the
 * rules that hold for any mask. The last test covers normalize, the step that scales capture
 * rectangles to frame pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "VXHostKit/streaming/DirtyRegionPlanner.h"

namespace vx {
namespace {

using Plan = DirtyRegionPlanner::Plan;

// The strip of 1920 x 448 is 41.5 % of the frame, so the plan becomes one region covering
// everything, while dirtyArea goes on reporting the strip itself. Callers can therefore still tell
// how much really changed after a switch to a full frame.
TEST(DirtyRegionPlanner, EmptyAndFullFramePlans) {
    DirtyRegionPlanner planner;
    CellMask clear(1920, 1080, 16);
    Plan p = planner.plan(clear);
    EXPECT_EQ(p, Plan::empty(1920 * 1080));
    EXPECT_TRUE(p.isEmpty());
    EXPECT_FALSE(p.fullFrame);
    EXPECT_EQ(p.dirtyRatio(), 0);

    // Just over 40 % of the frame.
    Plan big = planner.plan(std::vector<VXPixelRect>{{0, 0, 1920, 448}}, 1920, 1080);
    EXPECT_TRUE(big.fullFrame);
    EXPECT_EQ(big.regions, (std::vector<VXPixelRect>{{0, 0, 1920, 1080}}));
    EXPECT_EQ(big.plannedArea, 1920 * 1080);
    EXPECT_EQ(big.dirtyArea, 1920 * 448);
    EXPECT_DOUBLE_EQ(big.plannedRatio(), 1.0);

    // Exactly 40 % is not over the ratio.
    Plan edge = planner.plan(std::vector<VXPixelRect>{{0, 0, 160, 32}}, 160, 80);
    EXPECT_FALSE(edge.fullFrame);
    EXPECT_EQ(edge.regions, (std::vector<VXPixelRect>{{0, 0, 160, 32}}));
    EXPECT_EQ(edge.dirtyArea, 160 * 32);
}

TEST(DirtyRegionPlanner, FarApartCellsStayApartUntilANinthForcesAMerge) {
    DirtyRegionPlanner planner;
    std::vector<VXPixelRect> cells;
    for (int64_t i = 0; i < 8; ++i)
        cells.push_back({i * 240, (i % 2) * 512, 16, 16});
    // Joining any two of these cells would cover far more unchanged pixels than changed ones, and
    // eight regions are still allowed, so the planned area is exactly eight cells of 16 x 16.
    Plan eight = planner.plan(cells, 1920, 1080);
    EXPECT_EQ(eight.regions.size(), 8u);
    EXPECT_EQ(eight.plannedArea, 8 * 256);

    cells.push_back({1900, 1060, 4, 4}); // the bottom-right corner cell
    Plan nine = planner.plan(cells, 1920, 1080);
    // The limit of eight regions outranks the wish to avoid waste: two distant cells must share a
    // bounding box, which also covers unchanged pixels, so the planned area exceeds that of nine
    // cells.
    ASSERT_EQ(nine.regions.size(), 8u);
    EXPECT_GT(nine.plannedArea, 9 * 256);
}

// Waste is the area of the bounding box less the two areas joined. In the side by side case 64 x
// 20 = 1280 against 512 + 640 = 1152 wastes 128 pixels, which is accepted; joining the two cells
// at y = 100 would waste 516 x 16 - 512 = 7744.
TEST(DirtyRegionPlanner, MergeTakesTheCheapestPairAndAbsorbsWhatTheUnionOverlaps) {
    DirtyRegionPlanner planner;
    // (0,1) and (1,2) both waste nothing: the first pair wins; its union then overlaps the third.
    EXPECT_EQ(planner.merge({{0, 0, 10, 10}, {10, 0, 10, 10}, {5, 5, 20, 20}}),
              (std::vector<VXPixelRect>{{0, 0, 25, 25}}));
    // Too wasteful to merge: sorted by y, then x.
    EXPECT_EQ(planner.merge({{500, 100, 16, 16}, {0, 100, 16, 16}, {800, 0, 16, 16}}),
              (std::vector<VXPixelRect>{{800, 0, 16, 16}, {0, 100, 16, 16}, {500, 100, 16, 16}}));
    // Side by side with a little waste: merged.
    EXPECT_EQ(planner.merge({{0, 0, 32, 16}, {32, 0, 32, 20}}),
              (std::vector<VXPixelRect>{{0, 0, 64, 20}}));
    EXPECT_EQ(planner.merge({}), std::vector<VXPixelRect>{});
}

TEST(DirtyRegionPlanner, ManyRunsAreCoarsenedBeforeMerging) {
    DirtyRegionPlanner planner;
    CellMask m(1920, 1080, 16);
    for (int64_t row = 0; row < 68; row += 4) // 17 rows x 15 columns of lone cells: 255 runs
        for (int64_t col = 0; col < 120; col += 8)
            m.set(col, row, true);
    ASSERT_GT(m.runs().size(), 128u);
    Plan p = planner.plan(m);
    // Coarsening affects the regions, not the count of what changed: dirtyArea still adds up 255
    // cells of 256 pixels, although the regions now start on a 64-pixel grid.
    EXPECT_EQ(p.dirtyArea, 255 * 256);
    for (const VXPixelRect& r : p.regions) {
        EXPECT_EQ(r.x % 64, 0);
        EXPECT_EQ(r.y % 64, 0);
    }
    EXPECT_LE(p.regions.size(), 8u);
}

// Whatever the mask: the regions cover every changed cell, never overlap, are even, lie in the
// frame, are at most maxRegions, sorted, and their summed area is the planned area.
TEST(DirtyRegionPlanner, PlansOfRandomMasksCoverEveryChangedCell) {
    DirtyRegionPlanner planner;
    // The fixed seed makes a failing round repeatable; SCOPED_TRACE names the round.
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // Sizes are even but seldom multiples of 16, so the last column and row of cells are often
        // cut short by the frame edge.
        const int64_t w = 2 * int64_t(100 + rng() % 900), h = 2 * int64_t(60 + rng() % 500);
        CellMask m(w, h, 16);
        const int clusters = 1 + int(rng() % 30);
        for (int k = 0; k < clusters; ++k) {
            const int64_t x = int64_t(rng() % uint32_t(w)), y = int64_t(rng() % uint32_t(h));
            // A mark may reach past the right or bottom edge, which the mask has to cope with.
            m.mark({x, y, int64_t(1 + rng() % 120), int64_t(1 + rng() % 60)});
        }
        Plan p = planner.plan(m);
        // A plan of the whole frame covers each cell trivially. One flagged as full frame with
        // other regions would still go through the checks below.
        if (p.fullFrame && p.regions.size() == 1 && p.regions[0] == VXPixelRect{0, 0, w, h})
            continue;
        EXPECT_LE(p.regions.size(), 8u);
        int64_t area = 0;
        for (size_t i = 0; i < p.regions.size(); ++i) {
            const VXPixelRect& r = p.regions[i];
            area += r.area();
            EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.maxX() <= w && r.maxY() <= h);
            // The bitwise OR is odd as soon as one of the four values is odd.
            EXPECT_EQ((r.x | r.y | r.width | r.height) % 2, 0);
            for (size_t j = i + 1; j < p.regions.size(); ++j) {
                EXPECT_FALSE(r.intersects(p.regions[j]));
                const VXPixelRect& s = p.regions[j];
                EXPECT_TRUE(r.y < s.y || (r.y == s.y && r.x < s.x));
            }
        }
        // As the regions do not overlap, this sum is also the number of pixels they cover.
        EXPECT_EQ(area, p.plannedArea);
        for (int64_t row = 0; row < m.rows; ++row)
            for (int64_t col = 0; col < m.cols; ++col) {
                if (!m.at(col, row)) continue;
                // Clipped to the frame, since a region inside the frame could never contain a full
                // cell that sticks out of it.
                const VXPixelRect cell{col * 16, row * 16, std::min<int64_t>(16, w - col * 16),
                                       std::min<int64_t>(16, h - row * 16)};
                bool covered = false;
                for (const VXPixelRect& r : p.regions)
                    covered = covered || r.contains(cell);
                // Stricter than pixel coverage: the cell must lie inside a single region, not be
                // split between two.
                EXPECT_TRUE(covered) << col << "," << row;
            }
    }
}

// The scale is 1920 / 960 = 2, so 10.25 with width 5.5 spans 20.5 to 31.5 and grows to 20 to 32.
// Edges may be odd here, as y = 7 shows; evenness is a rule for plans. Huge edges need clamping
// before they become integers, because converting an out-of-range double is undefined.
TEST(DirtyRegionPlanner, NormalizeScalesOutwardsAndClampsToTheFrame) {
    using R = ScreenCapturer::Rect;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<R> rects;
        ScreenCapturer::Size source;
        std::vector<VXPixelRect> want;
    } cases[] = {
        {"points to pixels at twice the scale, outwards",
         {{10.25, 3.5, 5.5, 2.25}},
         {960, 540},
         {{20, 7, 12, 5}}},
        {"clamped to the frame",
         {{-5, -5, 20, 20}, {950, 530, 100, 100}},
         {960, 540},
         {{0, 0, 30, 30}, {1900, 1060, 20, 20}}},
        {"outside the frame, empty or not finite: left out",
         {{2000, 0, 10, 10}, {0, 0, 0, 5}, {0, 0, inf, 5}, {nan, 0, 5, 5}, {1, 1, 1, 1}},
         {960, 540},
         {{2, 2, 2, 2}}},
        {"a zero source size gives nothing", {{1, 1, 1, 1}}, {0, 540}, {}},
        {"a source size that is not a number gives nothing", {{1, 1, 1, 1}}, {nan, 540}, {}},
        {"huge but finite edges stay in the frame",
         {{-1e300, -1e300, 2e300, 2e300}},
         {960, 540},
         {{0, 0, 1920, 1080}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DirtyRegionPlanner::normalize(c.rects, c.source, 1920, 1080), c.want);
    }
    // A target width of zero leaves no pixels to map to, just as a zero source size leaves no
    // scale.
    EXPECT_TRUE(
        DirtyRegionPlanner::normalize(std::vector<R>{{1, 1, 1, 1}}, {960, 540}, 0, 1080).empty());
}

} // namespace
} // namespace vx
