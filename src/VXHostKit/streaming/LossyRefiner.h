#pragma once
// Which cells of the last H.264 picture the device still shows lossy, and which of them to
// re-send losslessly now. Every cell turns lossy with an H.264 frame and clean again once a
// delta covers it; after a quiet wait the refiner hands out bounded batches, typing and text
// first and nearest to a priority cell. The wait and the batch size adapt: an H.264 frame that
// interrupts refinement doubles the wait, a refusal by the byte budget halves the batch.
//
// A plain value; the refinement layer owns it, locks it and ticks it every 16 ms.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "VXHostKit/streaming/CellGrid.h"
#include "VXHostKit/streaming/RegionClassifier.h"
#include "VXWire/session/VXPixelRect.h"

namespace vx {

class LossyRefiner {
public:
    /// A cell by (column, row).
    using CellPlace = std::pair<int64_t, int64_t>;

    LossyRefiner() = default;
    void reset() { *this = LossyRefiner(); }

    /// An H.264 frame of this size (rounded down to even) with this cell side was sent.
    void h264Sent(int64_t width, int64_t height, int64_t cell);
    /// One refinement tick passed.
    void tick() { ++framesSinceH264_; }
    /// A delta frame carrying these rectangles was sent: the cells they wholly cover are exact.
    void deltaSent(std::span<const VXPixelRect> rects);
    /// A scroll copy moved the device's own pixels from `shift` rows lower (positive: the
    /// content moved up) into `dst`, and `pixels` went exactly. Copied pixels keep whatever loss
    /// they had: a cell wholly inside `dst` takes its source's flag, one partly inside stays
    /// lossy or becomes lossy when its source is; then the pixel rectangles clear cells.
    void scrollCopied(const VXPixelRect& dst, int64_t shift, std::span<const VXPixelRect> pixels);
    /// Lossy cells.
    int64_t pending() const { return pendingCount_; }
    /// The row-major indices of the cells to refine now, possibly none: after the wait (or
    /// `waitOverride` ticks), settled cells not in motion, best first, at most maxCells.
    std::vector<int64_t> next(const RegionClassifier& classifier,
                              std::optional<CellPlace> near = std::nullopt,
                              std::optional<int64_t> waitOverride = std::nullopt) const;
    /// A mask of the given frame size with the refiner's cell, flagged at `indices` (those at or
    /// beyond the cell count are ignored).
    CellMask mask(std::span<const int64_t> indices, int64_t width, int64_t height) const;
    /// A refinement batch of n cells was sent: the next may be larger.
    void refined(int64_t n);
    /// A refinement frame was refused by the byte budget: the next is smaller.
    void overBudget();

    int64_t maxCells = 96;
    int64_t settleFrames = 3;
    int64_t quietWait = 30;

    int64_t minCells() const { return minCells_; }
    int64_t minQuietWait() const { return minQuietWait_; }
    int64_t maxQuietWait() const { return maxQuietWait_; }
    int64_t refinedCells() const { return refinedCells_; }
    int64_t passes() const { return passes_; }
    int64_t cols() const { return cols_; }
    int64_t rows() const { return rows_; }
    int64_t cell() const { return cell_; }
    bool isLossy(int64_t index) const {
        return index >= 0 && size_t(index) < lossy_.size() && lossy_[size_t(index)];
    }

private:
    static constexpr int64_t maxBatch = 256;

    int64_t minCells_ = 8;
    int64_t minQuietWait_ = 30;
    int64_t maxQuietWait_ = 240;
    int64_t framesSinceH264_ = 0;
    int64_t refinedSinceH264_ = 0;
    std::vector<uint8_t> lossy_;
    int64_t pendingCount_ = 0;
    int64_t cols_ = 0;
    int64_t rows_ = 0;
    int64_t cell_ = 16;
    int64_t width_ = 0;
    int64_t height_ = 0;
    int64_t refinedCells_ = 0;
    int64_t passes_ = 0;
};

} // namespace vx
