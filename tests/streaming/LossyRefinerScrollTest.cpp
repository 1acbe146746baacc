#include <gtest/gtest.h>

#include <set>

#include "VXHostKit/streaming/LossyRefiner.h"

namespace vx {
namespace {

// 4 x 8 cells of 16 pixels; the last cell row only 8 pixels high (64 x 120).
constexpr int64_t W = 64, H = 120, cell = 16, cols = 4, rows = 8;

// The refiner after an H.264 frame and deltas that left only `lossy` cells
// lossy.
LossyRefiner withLossy(const std::set<int64_t>& lossy) {
    LossyRefiner r;
    r.h264Sent(W, H, cell);
    for (int64_t i = 0; i < cols * rows; ++i)
        if (!lossy.contains(i)) {
            const int64_t col = i % cols, row = i / cols;
            const VXPixelRect one[] = {
                {col * cell, row * cell, cell, std::min(cell, H - row * cell)}};
            r.deltaSent(one);
        }
    return r;
}

// The same bookkeeping by pixel rows: a row of a column is lossy when its cell
// is; the copy moves the rows' flags inside dst; a cell is lossy when any of
// its rows is; then the exact rectangles clear whole cells.
std::set<int64_t> expected(const std::set<int64_t>& lossy, const VXPixelRect& dst, int64_t shift,
                           const std::vector<VXPixelRect>& pixels) {
    std::vector<std::vector<bool>> rowsLossy(static_cast<size_t>(cols),
                                             std::vector<bool>(size_t(H)));
    for (int64_t c = 0; c < cols; ++c)
        for (int64_t y = 0; y < H; ++y)
            rowsLossy[size_t(c)][size_t(y)] = lossy.contains(y / cell * cols + c);
    auto after = rowsLossy;
    for (int64_t c = dst.x / cell; c < dst.maxX() / cell; ++c)
        for (int64_t y = dst.y; y < dst.maxY(); ++y)
            after[size_t(c)][size_t(y)] = rowsLossy[size_t(c)][size_t(y + shift)];
    std::set<int64_t> out;
    for (int64_t i = 0; i < cols * rows; ++i) {
        const int64_t c = i % cols, top = i / cols * cell;
        for (int64_t y = top; y < std::min(top + cell, H); ++y)
            if (after[size_t(c)][size_t(y)]) out.insert(i);
    }
    for (const VXPixelRect& p : pixels)
        for (int64_t i = 0; i < cols * rows; ++i) {
            const int64_t c = i % cols, top = i / cols * cell;
            const VXPixelRect r{c * cell, top, cell, std::min(cell, H - top)};
            if (p.contains(r)) out.erase(i);
        }
    return out;
}

std::set<int64_t> lossyOf(const LossyRefiner& r) {
    std::set<int64_t> out;
    for (int64_t i = 0; i < cols * rows; ++i)
        if (r.isLossy(i)) out.insert(i);
    return out;
}

// A band of the screen scrolled: the copied rows keep the loss of the rows they
// come from, whether the move is by less than a cell, exactly one, or nearly
// two.
TEST(LossyRefiner, AScrollCopyCarriesTheLossOfItsSourceRows) {
    // Lossy: column 1 of cell row 3 (rows 48...63), all of cell row 6, column 3
    // of row 0.
    const std::set<int64_t> lossy{13, 24, 25, 26, 27, 3};
    for (int64_t shift : {2, 16, 30, -2, -16, -30}) {
        SCOPED_TRACE(::testing::Message() << "shift " << shift);
        // The band between a fixed header and footer (rows 16 ... 112), the
        // uncovered rows sent as pixels.
        const int64_t y0 = 16, y1 = 112;
        const VXPixelRect dst = shift > 0 ? VXPixelRect{0, y0, W, y1 - shift - y0}
                                          : VXPixelRect{0, y0 - shift, W, y1 - y0 + shift};
        const std::vector<VXPixelRect> pixels{shift > 0 ? VXPixelRect{0, y1 - shift, W, shift}
                                                        : VXPixelRect{0, y0, W, -shift}};
        LossyRefiner r = withLossy(lossy);
        r.scrollCopied(dst, shift, pixels);
        const auto want = expected(lossy, dst, shift, pixels);
        EXPECT_EQ(lossyOf(r), want);
        EXPECT_EQ(r.pending(), int64_t(want.size()));
    }
}

TEST(LossyRefiner, AScrollCopyOverExactSourcesClearsOnlyWholeCells) {
    // Everything exact but cell row 2; a copy of exact rows (from 24 lower) into
    // rows 40 ... 72: cell row 3 (48...63) is wholly inside and takes its exact
    // source; cell row 2 (32...47) is partly inside and stays lossy; cell row 4
    // (64...79) is partly inside with an exact source and stays as it was.
    const std::set<int64_t> lossy{8, 9, 10, 11};
    LossyRefiner r = withLossy(lossy);
    r.scrollCopied({0, 40, W, 32}, 24, {});
    EXPECT_EQ(lossyOf(r), lossy);
    // The same copy from lossy rows (shift -8: rows 32...63 come to 40...71).
    LossyRefiner s = withLossy(lossy);
    s.scrollCopied({0, 40, W, 32}, -8, {});
    EXPECT_EQ(lossyOf(s), (std::set<int64_t>{8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(lossyOf(s), expected(lossy, {0, 40, W, 32}, -8, {}));
    // Before any H.264 frame there is nothing to carry.
    LossyRefiner none;
    const VXPixelRect any[] = {{0, 0, 64, 64}};
    none.scrollCopied({0, 16, W, 32}, 16, any);
    EXPECT_EQ(none.pending(), 0);
}

} // namespace
} // namespace vx
