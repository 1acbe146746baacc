#pragma once
// The text-like content of the latency and delta benchmarks, the same in both so that their
// figures compare.

#include <cstdint>

namespace vx {

/// The colour (0xRRGGBB) at (x, y) of a page of cells of 9x24 pixels holding glyphs of 2x2-pixel
/// strokes on a 3x7 grid, dark on light, an occasional one in blue; `seed` picks the glyphs.
inline uint32_t glyphInk(uint32_t x, uint32_t y, uint32_t seed) {
    const uint32_t cx = x / 9, cy = y / 24, gx = x % 9, gy = y % 24;
    uint32_t h = (cx * 73856093u) ^ (cy * 19349663u) ^ (seed * 83492791u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    const uint32_t glyph = h & 255;
    if (glyph < 40 || gx < 1 || gx >= 7 || gy < 4 || gy >= 18) return 0xF0F0F0;
    const uint32_t bit = (gy - 4) / 2 * 3 + (gx - 1) / 2; // 0..20
    const bool ink = ((glyph * 0x9E3779B1u) >> (bit % 21 + 8)) & 1;
    return ink ? (glyph < 60 ? 0x2050C0 : 0x202020) : 0xF0F0F0;
}

} // namespace vx
