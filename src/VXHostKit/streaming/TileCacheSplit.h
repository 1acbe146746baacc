#pragma once
// The pixels of a rectangle that remain once some of its whole tiles go as cached references:
// a strip above the tile grid, per tile row the runs between referenced tiles (the margins left
// and right of the grid joining the runs beside them), and a strip below.

#include <cstdint>
#include <span>
#include <vector>

#include "VXWire/session/VXPixelRect.h"

namespace vx {

struct TileCacheSplit {
    /// The rectangles covering `rect` without the `covered` tiles of side `tile`, top to bottom
    /// and left to right; `rect` itself when nothing is covered or it holds no whole tile.
    /// Covered rectangles that are not whole tiles of `rect` are ignored.
    static std::vector<VXPixelRect> pixelRects(const VXPixelRect& rect,
                                               std::span<const VXPixelRect> covered, int64_t tile);
};

} // namespace vx
