/*
 * Hashes an NV12 picture cell by cell and turns the cells that differ between two such grids into
 * rectangles. A grid is built whole from the planes, or patched from an earlier grid where the
 * picture changed; both ways start a cell from the same seed and feed its bytes in the same order,
 * which is what makes their hashes comparable. Comparing two grids gives a mask of the same
 * geometry, and the mask is then measured, coarsened or merged into rectangles clipped to the
 * picture.
 */
#include "VXHostKit/streaming/CellGrid.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vx {

namespace {

// Cell i starts at (i + 1) * kSeed modulo 2^64. The + 1 matters: cell 0 would otherwise start at
// 0, and mixing a zero word into 0 gives 0 again, so leading zero words would leave no trace.
constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMultiplier = 0xFF51AFD7ED558CCDull;

// Rounds up so that a partial cell at the edge counts: 1080 pixels in cells of 16 give 1095 / 16 =
// 68 cells, the last one covering 8 pixels.
int64_t cellsFor(int64_t pixels, int64_t cell) {
    return (pixels + cell - 1) / cell;
}

// Each step can be undone for a given word (xor, multiply by an odd number, xor with the shifted
// self), so two cells at the same place that differ in a single word end with different hashes.
inline uint64_t mix(uint64_t h, uint64_t w) {
    h ^= w;
    h *= kMultiplier;
    // A multiply carries bits upward only; the shift brings the high half back to the low bits.
    return h ^ (h >> 33);
}

// The copy allows any alignment, since cells and strides need not fall on 8-byte borders, and the
// swap gives the same hash on either byte order.
inline uint64_t word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
}

inline uint64_t feed(uint64_t h, const uint8_t* p, size_t n) {
    for (; n >= 8; n -= 8, p += 8)
        h = mix(h, word(p));
    // The bytes after the last whole word go in one at a time as 256 to 511, so a zero tail byte
    // still feeds a non-zero value.
    for (; n > 0; --n, ++p)
        h = mix(h, uint64_t(*p) + 256);
    return h;
}

// One row of bytes into one row of cells. Cells of a row are independent chains, so the
// processor overlaps their multiplies; the fixed width lets the common cell size unroll.
template <size_t Cell>
inline void feedFullCells(uint64_t* hashes, const uint8_t* row, size_t count) {
    // Works only for a Cell divisible by 8, as no tail is fed here. The result must stay the same
    // as feed() over the same bytes, because rehash() goes through feed().
    for (size_t c = 0; c < count; ++c, row += Cell) {
        uint64_t h = hashes[c];
        for (size_t k = 0; k < Cell / 8; ++k)
            h = mix(h, word(row + 8 * k));
        hashes[c] = h;
    }
}

inline void feedRow(uint64_t* hashes, const uint8_t* row, int64_t width, int64_t cell) {
    // A width of 1366 with cells of 16 gives 85 full cells and a rest of 6 bytes, which go into
    // hashes[85], the partial last column.
    const size_t full = size_t(width / cell);
    const size_t rest = size_t(width % cell);
    switch (cell) {
    case 16:
        feedFullCells<16>(hashes, row, full);
        break;
    case 32:
        feedFullCells<32>(hashes, row, full);
        break;
    default:
        for (size_t c = 0; c < full; ++c)
            hashes[c] = feed(hashes[c], row + c * size_t(cell), size_t(cell));
    }
    if (rest > 0) hashes[full] = feed(hashes[full], row + full * size_t(cell), rest);
}

} // namespace

CellGrid::CellGrid(int64_t width, int64_t height, int64_t cell)
    : width(width), height(height), cell(cell), cols(cellsFor(width, cell)),
      rows(cellsFor(height, cell)), hashes(size_t(cols * rows), 0) {}

// Reads the planes row by row and keeps each cell's unfinished chain in grid.hashes between rows.
// All luma goes in before any chroma. Chroma row t belongs to luma rows 2t and 2t + 1; the even
// cell size keeps both in one row of cells.
CellGrid CellGrid::hash(int64_t width, int64_t height, int64_t cell, const uint8_t* y,
                        size_t yStride, const uint8_t* uv, size_t uvStride) {
    CellGrid grid(width, height, cell);
    uint64_t* h = grid.hashes.data();
    for (size_t i = 0; i < grid.hashes.size(); ++i)
        h[i] = uint64_t(i + 1) * kSeed;
    for (int64_t r = 0; r < height; ++r)
        feedRow(h + (r / cell) * grid.cols, y + size_t(r) * yStride, width, cell);
    // A chroma row holds `width` bytes of Cb,Cr pairs: the same byte columns as the luma row.
    for (int64_t t = 0; t < height / 2; ++t)
        feedRow(h + (2 * t / cell) * grid.cols, uv + size_t(t) * uvStride, width, cell);
    return grid;
}

// Goes cell by cell instead of row by row, which feeds each cell the same byte sequence as hash().
// A change to the feeding order or the seed in one of the two has to be made in the other, or
// unchanged cells would show up as different.
CellGrid CellGrid::rehash(const CellGrid& previous, std::span<const VXPixelRect> areas,
                          const uint8_t* y, size_t yStride, const uint8_t* uv, size_t uvStride) {
    CellGrid grid = previous;
    if (grid.cols < 1 || grid.rows < 1) return grid;
    // Each touched cell once, however many areas overlap it.
    CellMask touched(grid.width, grid.height, grid.cell);
    for (const VXPixelRect& a : areas)
        touched.mark(a);
    const int64_t cell = grid.cell;
    // The bytes of one cell in the order hash() feeds them: its luma rows, then its chroma rows.
    for (int64_t r = 0; r < grid.rows; ++r) {
        const int64_t top = r * cell, bottom = std::min(top + cell, grid.height);
        for (int64_t c = 0; c < grid.cols; ++c) {
            const size_t i = size_t(r * grid.cols + c);
            if (!touched.bits[i]) continue;
            const size_t left = size_t(c * cell);
            const size_t bytes = size_t(std::min(cell, grid.width - c * cell));
            // A chain cannot be patched in the middle, so a touched cell starts over from its seed
            // and reads all its rows.
            uint64_t h = uint64_t(i + 1) * kSeed;
            for (int64_t row = top; row < bottom; ++row)
                h = feed(h, y + size_t(row) * yStride + left, bytes);
            // With cells of 16, row 1 spans luma rows 16 to 31 and so chroma rows 8 to 15. The
            // height / 2 bound stops at the last chroma row when the picture ends inside the cell.
            for (int64_t t = (top + 1) / 2; t < grid.height / 2 && 2 * t < bottom; ++t)
                h = feed(h, uv + size_t(t) * uvStride + left, bytes);
            grid.hashes[i] = h;
        }
    }
    return grid;
}

CellMask CellGrid::diff(const CellGrid* previous) const {
    CellMask mask(width, height, cell);
    // Grids of different geometry have no cells in common to compare, so everything counts as
    // changed. The size check also keeps the loop below inside both arrays.
    if (!previous || previous->width != width || previous->height != height ||
        previous->cell != cell || previous->hashes.size() != hashes.size()) {
        std::fill(mask.bits.begin(), mask.bits.end(), uint8_t(1));
        return mask;
    }
    const uint64_t* a = hashes.data();
    const uint64_t* b = previous->hashes.data();
    uint8_t* out = mask.bits.data();
    for (size_t i = 0; i < hashes.size(); ++i)
        out[i] = a[i] != b[i];
    return mask;
}

CellMask::CellMask(int64_t width, int64_t height, int64_t cell)
    : width(width), height(height), cell(cell), cols(cellsFor(width, cell)),
      rows(cellsFor(height, cell)), bits(size_t(cols * rows), 0) {}

void CellMask::mark(const VXPixelRect& r) {
    if (r.width < 1 || r.height < 1 || cols < 1 || rows < 1) return;
    // The last column comes from the last pixel inside the rectangle, hence the - 1: with cells of
    // 16, x 0 and width 16 touch column 0 only, while x 10 and width 10 end at pixel 19 and touch
    // columns 0 and 1.
    const int64_t c0 = std::max<int64_t>(0, r.x / cell);
    const int64_t c1 = std::min((r.x + r.width - 1) / cell, cols - 1);
    const int64_t r0 = std::max<int64_t>(0, r.y / cell);
    const int64_t r1 = std::min((r.y + r.height - 1) / cell, rows - 1);
    if (c1 < c0 || r1 < r0) return;
    for (int64_t row = r0; row <= r1; ++row)
        std::fill_n(bits.begin() + ptrdiff_t(row * cols + c0), c1 - c0 + 1, uint8_t(1));
}

// Counts bytes equal to 1, so it relies on flags being stored as 0 or 1.
int64_t CellMask::dirtyCells() const {
    return std::count(bits.begin(), bits.end(), uint8_t(1));
}

int64_t CellMask::dirtyArea() const {
    int64_t area = 0;
    for (int64_t row = 0; row < rows; ++row) {
        const int64_t h = std::min(cell, height - row * cell);
        const uint8_t* b = bits.data() + row * cols;
        int64_t w = 0;
        for (int64_t col = 0; col < cols; ++col)
            if (b[col]) w += std::min(cell, width - col * cell);
        area += w * h;
    }
    return area;
}

// Sweeps the rows from the top, holding the column runs that may still grow downward. A run with
// the same first and end column in the next row continues; otherwise its rectangle is written out.
// Rectangles therefore come in the order they close, not sorted by their top. With cells of 16,
// columns 1 and 2 flagged in rows 0 and 1 of a larger picture give one rectangle at (16, 0) of 32
// x 32.
std::vector<VXPixelRect> CellMask::runs() const {
    // Columns first up to but not including end, flagged without a break since the given row.
    struct Open {
        int64_t first, end, row;
    };
    struct Run {
        int64_t first, end;
        bool used;
    };
    std::vector<VXPixelRect> out;
    std::vector<Open> open, next;
    std::vector<Run> rowRuns;
    // The pass with row == rows sees no flags and closes every run still open.
    for (int64_t row = 0; row <= rows; ++row) {
        rowRuns.clear();
        if (row < rows) {
            const uint8_t* b = bits.data() + row * cols;
            for (int64_t col = 0; col < cols;) {
                if (!b[col]) {
                    ++col;
                    continue;
                }
                const int64_t first = col;
                while (col < cols && b[col])
                    ++col;
                rowRuns.push_back({first, col, false});
            }
        }
        next.clear();
        for (const Open& o : open) {
            // Row runs are sorted and disjoint: at most one starts where this open run does.
            auto it = std::lower_bound(rowRuns.begin(), rowRuns.end(), o.first,
                                       [](const Run& run, int64_t v) { return run.first < v; });
            if (it != rowRuns.end() && it->first == o.first && it->end == o.end && !it->used) {
                // A run taken over by an open one must not be opened a second time by the loop
                // below.
                it->used = true;
                next.push_back(o);
                continue;
            }
            const int64_t x = o.first * cell;
            const int64_t y = o.row * cell;
            // The current row is the first one no longer covered, so row * cell is the exclusive
            // bottom edge, clipped where the last row of cells is partial.
            out.push_back(
                {x, y, std::min(o.end * cell, width) - x, std::min(row * cell, height) - y});
        }
        for (const Run& run : rowRuns)
            if (!run.used) next.push_back({run.first, run.end, row});
        std::swap(open, next);
    }
    return out;
}

// Needs a factor of at least 1. Rounding up twice gives the same count as once, so col / factor
// stays inside the coarse row: 5 columns with factor 4 make 2 coarse ones, and column 4 lands in
// the second.
CellMask CellMask::coarsened(int64_t factor) const {
    CellMask coarse(width, height, cell * factor);
    for (int64_t row = 0; row < rows; ++row) {
        const uint8_t* b = bits.data() + row * cols;
        uint8_t* cb = coarse.bits.data() + (row / factor) * coarse.cols;
        for (int64_t col = 0; col < cols; ++col)
            if (b[col]) cb[col / factor] = 1;
    }
    return coarse;
}

} // namespace vx
