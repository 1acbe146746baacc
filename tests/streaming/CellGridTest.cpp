/*
 * Checks change detection on a two-plane picture: CellGrid hashes each square cell over its luma
 * and chroma, diff compares two grids into a CellMask, and the mask is then counted, marked,
 * coarsened or turned into rectangles. The grid tests build their pictures with Planes, change
 * some bytes and hash again, with one uniform picture made by hand. The mask tests need no pixels
 * and set flags directly. Sizes are mostly not multiples of the cell, so that clipped cells in the
 * last column and row are covered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "VXHostKit/streaming/CellGrid.h"

namespace vx {
namespace {

// Two planes with rows wider than the picture; the bytes past each row's end are noise that no
// hash may read.
struct Planes {
    int64_t width, height;
    // The two strides differ, and both exceed the width, so a hash that used one plane's stride
    // for the other, or the width for either, would read wrong bytes.
    size_t yStride, uvStride;
    std::vector<uint8_t> y, uv;

    Planes(int64_t w, int64_t h)
        : width(w), height(h), yStride(size_t(w) + 11), uvStride(size_t(w) + 5) {
        y.assign(yStride * size_t(h), 0xEE);
        // Chroma has half as many rows as luma, rounded down; the extra row keeps the filler value
        // and isn't part of the picture.
        uv.assign(uvStride * size_t(h / 2 + 1), 0xEE);
        for (int64_t r = 0; r < h; ++r)
            for (int64_t x = 0; x < w; ++x)
                luma(x, r) = uint8_t((x * 7 + r * 13) & 255);
        for (int64_t t = 0; t < h / 2; ++t)
            for (int64_t x = 0; x < w; ++x)
                chroma(x, t) = uint8_t((x * 3 + t * 5 + 1) & 255);
    }
    uint8_t& luma(int64_t x, int64_t r) { return y[size_t(r) * yStride + size_t(x)]; }
    uint8_t& chroma(int64_t x, int64_t t) { return uv[size_t(t) * uvStride + size_t(x)]; }
    CellGrid grid(int64_t cell) const {
        return CellGrid::hash(width, height, cell, y.data(), yStride, uv.data(), uvStride);
    }
    // Overwrites just the bytes between the picture's width and the stride. The pixels stay as
    // they are, so a grid taken afterwards must equal the one taken before.
    void scribblePadding() {
        for (int64_t r = 0; r < height; ++r)
            std::memset(&y[size_t(r) * yStride + size_t(width)], r, yStride - size_t(width));
        for (int64_t t = 0; t < height / 2; ++t)
            std::memset(&uv[size_t(t) * uvStride + size_t(width)], t + 1, uvStride - size_t(width));
    }
};

TEST(CellGrid, HashesMatchTheReferenceValues) {
    // Computed apart from this code, from the definition: seeds (i + 1) x 0x9E3779B97F4A7C15,
    // each cell's luma rows then chroma rows, 8-byte little-endian words, then single bytes + 256.
    const struct {
        int64_t w, h, cell;
        std::vector<uint64_t> want;
    } cases[] = {
        {21, 6, 16, {0x2ce3d4a87de7b763, 0x185b62fe42c081ae}}, // partial cells only
        {36,
         18,
         16,
         {0x7617c0967441d3fe, 0xaf8b41578e7e1e1a, 0xdfb980351e350315, 0xf3821406c999df15,
          0x7a40f9ae8565c9dc, 0xb94c1cb56cf28d40}},
        {20,
         7,
         6, // odd height: three chroma rows; a cell of 6 bytes is all tail
         {0x75095584bda03f28, 0x10470c9b98e03978, 0x01928c37f32a4e75, 0x83ed8243727886cc,
          0x465745cfead3af59, 0x4e8c515478815854, 0x3567a1abbb1cddf3, 0x2f62d12765415e96}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " cell " << c.cell);
        Planes p(c.w, c.h);
        CellGrid g = p.grid(c.cell);
        // The number of hashes follows from rounding up: 36 x 18 with cells of 16 gives 3 x 2 = 6,
        // and 20 x 7 with cells of 6 gives 4 x 2 = 8.
        EXPECT_EQ(g.hashes, c.want);
        p.scribblePadding();
        EXPECT_EQ(p.grid(c.cell), g);
    }
}

TEST(CellGrid, OnePixelChangeFlagsExactlyItsCell) {
    Planes p(100, 70); // 7 x 5 cells, the last column 4 wide and the last row 6 high
    const CellGrid before = p.grid(16);
    EXPECT_EQ(before.cols, 7);
    EXPECT_EQ(before.rows, 5);
    // Hashing the same picture twice must flag none of the 35 cells; otherwise the single flags
    // expected below would prove nothing.
    EXPECT_TRUE(p.grid(16).diff(&before).bits == std::vector<uint8_t>(35, 0));

    // A chroma row t belongs to pixel rows 2t and 2t + 1. Row 34 thus covers pixel rows 68 and 69,
    // and 68 / 16 gives cell row 4. For luma, x = 97 lies in the last column, which starts at 96
    // and is only 4 bytes wide, too short for an 8-byte word.
    const struct {
        const char* name;
        bool chroma;
        int64_t x, row;
        int64_t col, cellRow;
    } cases[] = {
        {"luma, inside", false, 37, 20, 2, 1},
        {"luma, last partial cell", false, 99, 69, 6, 4},
        {"luma, tail byte of a partial cell", false, 97, 3, 6, 0},
        {"chroma row 8 belongs to pixel rows 16 and 17", true, 16, 8, 1, 1},
        {"chroma row 7 belongs to pixel rows 14 and 15", true, 16, 7, 1, 0},
        {"chroma, last row", true, 98, 34, 6, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh picture for each case, so that exactly one bit differs from the grid taken
        // before.
        Planes q(100, 70);
        (c.chroma ? q.chroma(c.x, c.row) : q.luma(c.x, c.row)) ^= 1;
        CellMask m = q.grid(16).diff(&before);
        EXPECT_EQ(m.dirtyCells(), 1);
        EXPECT_TRUE(m.at(c.col, c.cellRow));
    }
}

TEST(CellGrid, RehashingTheChangedAreasGivesTheGridOfTheWholePicture) {
    // A picture changed inside the areas and, in one case, outside them too: the cells the areas
    // touch are hashed again and equal the whole picture's; a change outside stays unseen.
    const struct {
        const char* name;
        int64_t w, h, cell;
        std::vector<VXPixelRect> areas;
        bool changeOutside;
    } cases[] = {
        {"one area inside a cell", 100, 70, 16, {{18, 20, 4, 4}}, false},
        {"areas across cell borders, the partial last column and row", 100, 70, 16,
         {{10, 10, 30, 12}, {90, 60, 10, 10}}, false},
        {"odd height, a cell of 6 bytes", 20, 7, 6, {{0, 4, 20, 3}}, false},
        {"areas reaching past the picture and empty ones", 64, 48, 32,
         {{40, 30, 100, 100}, {0, 0, 0, 5}}, false},
        {"overlapping areas", 96, 64, 32, {{0, 0, 50, 40}, {20, 10, 50, 40}}, false},
        {"a change outside the areas", 100, 70, 16, {{18, 20, 4, 4}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Planes p(c.w, c.h);
        const CellGrid before = p.grid(c.cell);
        for (const VXPixelRect& a : c.areas)
            for (int64_t r = a.y; r < std::min(a.maxY(), c.h); ++r)
                for (int64_t x = a.x; x < std::min(a.maxX(), c.w); ++x) {
                    p.luma(x, r) ^= 0x5A;
                    // With an odd height the last pixel row has no chroma row of its own: at
                    // height 7, row 6 would map to chroma row 3, but the picture has only rows 0
                    // to 2.
                    if (r / 2 < c.h / 2) p.chroma(x, r / 2) ^= 0x33;
                }
        // The bottom right pixel (99, 69) is in cell (6, 4), while the area given touches only
        // cell (1, 1).
        if (c.changeOutside) p.luma(c.w - 1, c.h - 1) ^= 1;
        const CellGrid after = CellGrid::rehash(before, c.areas, p.y.data(), p.yStride,
                                                p.uv.data(), p.uvStride);
        const CellGrid whole = p.grid(c.cell);
        if (!c.changeOutside) {
            EXPECT_EQ(after, whole);
            // Shows that the edits really changed a hash; without it, a rehash that merely copied
            // the old grid could pass when nothing differed.
            EXPECT_NE(after, before);
        } else {
            // The rehashed grid still has the old hash for the cell outside the areas, so
            // comparing it with the full grid flags that one cell.
            CellMask missed = whole.diff(&after);
            EXPECT_EQ(missed.dirtyCells(), 1);
            EXPECT_TRUE(missed.at(whole.cols - 1, whole.rows - 1));
        }
    }
}

TEST(CellGrid, DiffAgainstNothingOrAnotherGeometryFlagsEveryCell) {
    Planes p(64, 48);
    const CellGrid g = p.grid(16);
    const CellGrid otherCell = p.grid(32);
    // A width of 62 also gives 4 x 3 cells, so the cell counts alone can't tell this grid from the
    // other; the picture's width has to be compared too.
    const CellGrid otherWidth = Planes(62, 48).grid(16);
    for (const CellGrid* previous :
         {static_cast<const CellGrid*>(nullptr), &otherCell, &otherWidth}) {
        CellMask m = g.diff(previous);
        EXPECT_EQ(m.dirtyCells(), 12);
        EXPECT_EQ(m.width, 64);
        EXPECT_EQ(m.cell, 16);
    }
    // Equal pixels in another place hash differently: the seed depends on the cell.
    std::vector<uint8_t> flat(64 * 48, 128);
    CellGrid uniform = CellGrid::hash(64, 48, 16, flat.data(), 64, flat.data(), 64);
    EXPECT_NE(uniform.hashes[0], uniform.hashes[1]);
}

TEST(CellMask, FullHDGeometryAndClippedArea) {
    CellMask m(1920, 1080, 16);
    EXPECT_EQ(m.cols, 120);
    EXPECT_EQ(m.rows, 68);
    m.set(5, 67, true); // the bottom row covers 8 pixel rows
    EXPECT_EQ(m.dirtyArea(), 16 * 8);
    CellMask edge(100, 70, 16);
    edge.set(6, 4, true);
    edge.set(0, 0, true);
    // Cell (6, 4) starts at pixel (96, 64) and is clipped to 4 x 6 = 24 pixels; the whole cell
    // adds 256. The area counts pixels inside the frame, unlike dirtyCells.
    EXPECT_EQ(edge.dirtyArea(), 4 * 6 + 256);
    EXPECT_EQ(edge.dirtyCells(), 2);
}

TEST(CellMask, MarkFlagsTheCellsARectangleTouches) {
    // The mask has 4 x 3 cells. A rectangle's end is exclusive: from x = -40 with width 42 it ends
    // at 2, so only column 0 is touched. From (40, 40) the first cell is (2, 2), since 40 / 16 is
    // 2, and clipping leaves columns 2 and 3 of the last row.
    const struct {
        const char* name;
        VXPixelRect rect;
        std::vector<std::pair<int64_t, int64_t>> cells; // (col, row)
    } cases[] = {
        {"one pixel", {17, 33, 1, 1}, {{1, 2}}},
        {"straddling four cells", {15, 15, 2, 2}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
        {"a negative start flags from 0", {-40, -3, 42, 5}, {{0, 0}}},
        {"ending a whole cell left of the frame flags nothing", {-40, 0, 20, 16}, {}},
        {"ending a whole cell above the frame flags nothing", {0, -50, 16, 30}, {}},
        {"beyond the right edge flags nothing", {64, 0, 16, 16}, {}},
        {"reaching past the edge is clipped", {40, 40, 1000, 1000}, {{2, 2}, {3, 2}}},
        {"empty", {8, 8, 0, 5}, {}},
        {"negative size", {8, 8, 5, -5}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CellMask m(64, 48, 16);
        m.mark(c.rect);
        CellMask want(64, 48, 16);
        for (auto [col, row] : c.cells)
            want.set(col, row, true);
        EXPECT_EQ(m, want);
    }
    // A frame without pixels has no cells, so marking must not touch any, even for a rectangle of
    // positive size.
    CellMask none(0, 0, 16);
    none.mark({0, 0, 10, 10});
    EXPECT_EQ(none.dirtyCells(), 0);
}

TEST(CellMask, RunsJoinOnlyIdenticalColumnRangesAndClipToTheFrame) {
    // Runs are listed by where they end, not where they begin. In the third case the one in column
    // 2 ends after the first row and comes first, while the one in column 0 goes on to a height of
    // 32. Clipping turns the last column into x = 48, width 2, and three rows into height 40
    // instead of 48.
    const struct {
        const char* name;
        std::vector<const char*> rows; // '#' flagged
        std::vector<VXPixelRect> want;
    } cases[] = {
        {"an L gives two runs: the lower one differs in columns",
         {"##..", "#...", "...."},
         {{0, 0, 32, 16}, {0, 16, 16, 16}}},
        {"a block is one run", {".##.", ".##.", "...."}, {{16, 0, 32, 32}}},
        {"runs close in the order they were opened",
         {"#.#.", "#...", "...."},
         {{32, 0, 16, 16}, {0, 0, 16, 32}}},
        {"partial edge cells are clipped", {"...#", "...#", "...#"}, {{48, 0, 2, 40}}},
        {"empty", {"....", "....", "...."}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CellMask m(50, 40, 16); // 4 x 3 cells, the last column 2 wide, the last row 8 high
        for (int64_t row = 0; row < 3; ++row)
            for (int64_t col = 0; col < 4; ++col)
                m.set(col, row, c.rows[size_t(row)][col] == '#');
        EXPECT_EQ(m.runs(), c.want);
    }
}

TEST(CellMask, CoarsenedFlagsACoarseCellWhenAnyFineCellIs) {
    CellMask m(200, 100, 16); // 13 x 7 fine cells
    m.set(12, 6, true);
    m.set(3, 0, true);
    CellMask c = m.coarsened(4);
    EXPECT_EQ(c.cell, 64);
    EXPECT_EQ(c.cols, 4);
    EXPECT_EQ(c.rows, 2);
    // Fine cell (12, 6) falls into coarse cell (12 / 4, 6 / 4) = (3, 1), and (3, 0) into (0, 0).
    // The frame size stays 200 x 100, so the coarse edge cells are partial as well.
    CellMask want(200, 100, 64);
    want.set(3, 1, true);
    want.set(0, 0, true);
    EXPECT_EQ(c, want);
}

} // namespace
} // namespace vx
