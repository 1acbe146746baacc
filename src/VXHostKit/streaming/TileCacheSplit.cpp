/*
 * Cuts a rectangle into the pieces still to be sent as pixels. It marks the covered tiles in a
 * grid of the rectangle's whole tiles, then walks each row, closing a run at a covered tile and
 * opening one at the next uncovered tile.
 */
#include "VXHostKit/streaming/TileCacheSplit.h"

namespace vx {

std::vector<VXPixelRect> TileCacheSplit::pixelRects(const VXPixelRect& rect,
                                                    std::span<const VXPixelRect> covered,
                                                    int64_t tile) {
    if (covered.empty() || tile < 1 || rect.isEmpty()) return {rect};
    // The whole tiles of the rectangle: columns c0 ..< c1, rows r0 ..< r1 of the tile grid.
    const int64_t c0 = (rect.x + tile - 1) / tile, c1 = rect.maxX() / tile;
    // Starts round up and ends round down, which leaves partial tiles out: an extent from 10 to
    // 210 with tile 64 gives 1 ..< 3, the span 64 to 192.
    const int64_t r0 = (rect.y + tile - 1) / tile, r1 = rect.maxY() / tile;
    if (c0 >= c1 || r0 >= r1) return {rect};
    const int64_t cols = c1 - c0;
    std::vector<uint8_t> isCovered(size_t(cols * (r1 - r0)), 0);
    for (const VXPixelRect& t : covered) {
        if (t.width != tile || t.height != tile || t.x % tile != 0 || t.y % tile != 0) continue;
        const int64_t c = t.x / tile, r = t.y / tile;
        if (c >= c0 && c < c1 && r >= r0 && r < r1) isCovered[size_t((r - r0) * cols + c - c0)] = 1;
    }

    const int64_t T = r0 * tile, B = r1 * tile, R = c1 * tile;
    std::vector<VXPixelRect> out;
    if (rect.y < T) out.push_back({rect.x, rect.y, rect.width, T - rect.y});
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t y = r * tile;
        int64_t runStart = rect.x;
        bool open = true;
        for (int64_t c = c0; c < c1; ++c) {
            const int64_t x = c * tile;
            if (isCovered[size_t((r - r0) * cols + c - c0)]) {
                // The run is empty when the rectangle starts on the grid and its first tile is
                // covered.
                if (open && runStart < x) out.push_back({runStart, y, x - runStart, tile});
                open = false;
            } else if (!open) {
                runStart = x;
                open = true;
            }
        }
        // An open run takes in the right margin; after a covered last tile the margin stands
        // alone. For 10 to 210 with only column 1 covered, the row gives 10 to 64 and 128 to 210.
        if (open) {
            if (rect.maxX() - runStart > 0)
                out.push_back({runStart, y, rect.maxX() - runStart, tile});
        } else if (R < rect.maxX()) {
            out.push_back({R, y, rect.maxX() - R, tile});
        }
    }
    if (B < rect.maxY()) out.push_back({rect.x, B, rect.width, rect.maxY() - B});
    return out;
}

} // namespace vx
