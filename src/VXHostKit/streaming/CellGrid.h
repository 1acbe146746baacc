#pragma once
// Change detection for region deltas: a captured NV12 picture cut into square cells, one 64-bit
// content hash per cell (CellGrid), and the set of cells that differ between two grids
// (CellMask). Grids are made once per captured frame and then shared, never copied: the delta
// session, its frame history and the layers after it hold them as shared_ptr<const CellGrid>.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "VXWire/session/VXPixelRect.h"

namespace vx {

struct CellMask;

struct CellGrid {
    int64_t width = 0;
    int64_t height = 0;
    /// Side of a square cell in pixels: even and at least 2.
    int64_t cell = 16;
    int64_t cols = 0;
    int64_t rows = 0;
    /// Row-major, cols x rows entries.
    std::vector<uint64_t> hashes;

    CellGrid() = default;
    /// All hashes 0. The caller passes an even cell of at least 2 and a size not below 0.
    CellGrid(int64_t width, int64_t height, int64_t cell);

    /// The grid of a picture given as its luma plane and its interleaved chroma plane, for
    /// `width` x `height` pixels as they stand: `height` luma rows and height / 2 chroma rows.
    /// A cell hashes its luma rows, then its chroma rows, so equal pixels give equal hashes; the
    /// seed makes a cell's hash depend on its place.
    static CellGrid hash(int64_t width, int64_t height, int64_t cell, const uint8_t* y,
                         size_t yStride, const uint8_t* uv, size_t uvStride);

    /// The grid of a picture that differs from the one `previous` was made of only inside
    /// `areas` (pixels): the cells they touch are hashed again, the others kept. Equal to hash()
    /// of the whole picture; `previous` must have the picture's width, height and cell.
    static CellGrid rehash(const CellGrid& previous, std::span<const VXPixelRect> areas,
                           const uint8_t* y, size_t yStride, const uint8_t* uv, size_t uvStride);

    /// The cells that differ from `previous`; every cell when there is none or it has another
    /// width, height or cell.
    CellMask diff(const CellGrid* previous) const;

    bool operator==(const CellGrid&) const = default;
};

struct CellMask {
    int64_t width = 0;
    int64_t height = 0;
    int64_t cell = 16;
    int64_t cols = 0;
    int64_t rows = 0;
    /// One changed flag (0 or 1) per cell, row-major.
    std::vector<uint8_t> bits;

    CellMask() = default;
    /// All clear; the same preconditions as the grid's.
    CellMask(int64_t width, int64_t height, int64_t cell);

    bool at(int64_t col, int64_t row) const { return bits[size_t(row * cols + col)] != 0; }
    void set(int64_t col, int64_t row, bool on) { bits[size_t(row * cols + col)] = on; }

    /// Flags every cell the rectangle touches; an empty rectangle, or one wholly left of or
    /// above the picture by a cell or more, or beyond its right or bottom edge, flags nothing.
    void mark(const VXPixelRect& rect);

    int64_t dirtyCells() const;
    /// Pixel area of the flagged cells, the partial cells at the right and bottom edges clipped
    /// to the picture.
    int64_t dirtyArea() const;
    /// Rectangles covering exactly the flagged cells: runs along a row, joined with the runs
    /// below them while their column ranges are identical; clipped to the picture.
    std::vector<VXPixelRect> runs() const;
    /// The same picture with cells `factor` times larger; a coarse cell is flagged when any of
    /// its fine cells is.
    CellMask coarsened(int64_t factor) const;

    bool operator==(const CellMask&) const = default;
};

} // namespace vx
