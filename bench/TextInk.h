#pragma once
// The glyph-like text page of the encoder benchmarks, the same in each so that their figures
// compare: dark marks (luma 40) on a light page (luma 235).

#include <cstdint>

namespace vx {

/// Whether the pixel at column `x` and page row `y` is ink: cells of 10x20 pixels, marks on rows
/// 4-15 and columns 1-7 of a cell, one cell in five left empty; `page` picks other text.
inline bool textInk(int x, int y, int page = 0) {
    const int line = y / 20, row = y % 20, cell = x / 10, col = x % 10;
    // Unsigned throughout: many pages overflow an int.
    const uint32_t glyph =
        (uint32_t(line) * 7919u + uint32_t(cell) * 104729u + uint32_t(page) * 15485863u) *
        2654435761u;
    return row >= 4 && row < 16 && col >= 1 && col < 8 && glyph % 5 != 0 &&
           ((glyph >> ((row * 7 + col) % 29)) & 1);
}

} // namespace vx
