/*
 * Keeps one lossy flag per picture cell and picks the cells to re-send exactly. h264Sent sizes the
 * grid and sets every flag; deltaSent clears flags and scrollCopied moves them, while
 * pendingCount_ stays equal to the number of set flags. next changes nothing, so it can offer the
 * same cells again until deltaSent clears them. refined and overBudget resize the batch, and
 * refined records the progress h264Sent looks at.
 */
#include "VXHostKit/streaming/LossyRefiner.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace vx {

void LossyRefiner::h264Sent(int64_t width, int64_t height, int64_t cell) {
    // Read before the resets below: refinement was interrupted only if some cells were refined and
    // others are still lossy.
    const bool interrupted = refinedSinceH264_ > 0 && pendingCount_ > 0;
    if (width != width_ || height != height_ || cell != cell_) {
        width_ = width;
        height_ = height;
        cell_ = cell;
        // Rounds up so that a partial last column or row gets a cell: 1920x1080 with cell 16 gives
        // 120 by 68. A cell of 0 gives an empty grid, where deltaSent and scrollCopied skip their
        // divisions.
        cols_ = cell > 0 ? (std::max<int64_t>(width, 0) + cell - 1) / cell : 0;
        rows_ = cell > 0 ? (std::max<int64_t>(height, 0) + cell - 1) / cell : 0;
    }
    lossy_.assign(size_t(cols_ * rows_), 1);
    pendingCount_ = cols_ * rows_;
    // Repeated interruptions take the wait from 30 to 60, 120 and at most 240 ticks; otherwise a
    // quarter comes off, 240 to 180 to 135, down to 30.
    if (interrupted)
        quietWait = std::min(quietWait * 2, maxQuietWait_);
    else
        quietWait = std::max(quietWait - quietWait / 4, minQuietWait_);
    framesSinceH264_ = 0;
    refinedSinceH264_ = 0;
}

void LossyRefiner::deltaSent(std::span<const VXPixelRect> rects) {
    if (cols_ == 0) return;
    for (const VXPixelRect& r : rects) {
        if (r.isEmpty()) continue;
        // Only cells wholly inside the rectangle become exact; the partial last column and row
        // of the picture count as whole when the rectangle reaches the picture's edge.
        const int64_t c0 = std::max<int64_t>((r.x + cell_ - 1) / cell_, 0);
        const int64_t r0 = std::max<int64_t>((r.y + cell_ - 1) / cell_, 0);
        const int64_t c1 = r.maxX() >= width_ ? cols_ : std::min(r.maxX() / cell_, cols_);
        const int64_t r1 = r.maxY() >= height_ ? rows_ : std::min(r.maxY() / cell_, rows_);
        for (int64_t row = r0; row < r1; ++row)
            for (int64_t col = c0; col < c1; ++col) {
                uint8_t& flag = lossy_[size_t(row * cols_ + col)];
                // The flag is 0 or 1, so a cell covered by two rectangles is subtracted only once.
                pendingCount_ -= flag;
                flag = 0;
            }
    }
}

void LossyRefiner::scrollCopied(const VXPixelRect& dst, int64_t shift,
                                std::span<const VXPixelRect> pixels) {
    if (cols_ > 0 && !dst.isEmpty()) {
        // Sources are read from the flags as they were before the copy.
        const std::vector<uint8_t> before = lossy_;
        const int64_t c0 = std::max<int64_t>(dst.x / cell_, 0);
        const int64_t c1 = std::min((dst.maxX() + cell_ - 1) / cell_, cols_);
        const int64_t r0 = std::max<int64_t>(dst.y / cell_, 0);
        const int64_t r1 = std::min((dst.maxY() + cell_ - 1) / cell_, rows_);
        for (int64_t row = r0; row < r1; ++row) {
            // The rows of this cell inside dst, and the cell rows they were copied from.
            const int64_t top = std::max(row * cell_, dst.y);
            const int64_t bottom = std::min((row + 1) * cell_, dst.maxY());
            // A cell can draw on two source rows: with cell 16, dst.y 0 and shift 8, row 0 copies
            // pixel rows 8 to 23, so from is 0 and to is 1.
            const int64_t from = (top + shift) / cell_, to = (bottom - 1 + shift) / cell_;
            const bool wholeRow = (row * cell_ >= dst.y) &&
                                  ((row + 1) * cell_ <= dst.maxY() || dst.maxY() >= height_);
            for (int64_t col = c0; col < c1; ++col) {
                bool sourceLossy = false;
                // Division truncates toward zero, so pixel row -8 would pass for cell row 0.
                // Testing top + shift first catches that and keeps a negative index from reaching
                // before.
                for (int64_t sr = from; sr <= to; ++sr)
                    // A source outside the grid cannot be vouched for.
                    sourceLossy |=
                        top + shift < 0 || sr >= rows_ || before[size_t(sr * cols_ + col)];
                const bool whole = wholeRow && col * cell_ >= dst.x &&
                                   ((col + 1) * cell_ <= dst.maxX() || dst.maxX() >= width_);
                uint8_t& flag = lossy_[size_t(row * cols_ + col)];
                // A partly covered cell also keeps its old loss, since its pixels outside dst did
                // not change.
                const uint8_t next = whole ? uint8_t(sourceLossy) : uint8_t(flag | sourceLossy);
                pendingCount_ += int64_t(next) - int64_t(flag);
                flag = next;
            }
        }
    }
    // Must follow the copy, which could otherwise mark these exact cells lossy again.
    deltaSent(pixels);
}

std::vector<int64_t> LossyRefiner::next(const RegionClassifier& classifier,
                                        std::optional<CellPlace> near,
                                        std::optional<int64_t> waitOverride) const {
    if (cols_ == 0 || classifier.cols() != cols_ || classifier.rows() != rows_) return {};
    if (framesSinceH264_ < waitOverride.value_or(quietWait)) return {};
    if (pendingCount_ == 0 || maxCells < 1) return {};

    const auto& history = classifier.history();
    const auto& stable = classifier.stable();
    // (rank, distance, index) packed into one word, so that ordering is one integer compare:
    // rank in the top bits, the distance (below 2^28 for any frame a delta takes) in the middle,
    // the index in the low 32 bits.
    std::vector<uint64_t> order;
    order.reserve(size_t(pendingCount_));
    for (int64_t i = 0; i < int64_t(lossy_.size()); ++i) {
        if (!lossy_[size_t(i)]) continue;
        // Lower ranks go first. A settled cell with change bits but short of stillFrames gets 0, a
        // still one gets 1 (0 when textApp is set), and the rest stay at 2.
        uint64_t rank = 2;
        if (size_t(i) < history.size()) {
            const uint32_t h = history[size_t(i)];
            const int64_t s = stable[size_t(i)];
            if (s < settleFrames || std::popcount(h) >= classifier.motionChanges) continue;
            if (s >= classifier.stillFrames)
                rank = classifier.textApp ? 0 : 1;
            else if (h != 0)
                rank = 0;
        } else if (settleFrames > 0) {
            continue;
        }
        // With 120 columns and near (10, 2), index 371 is column 11, row 3, at distance 2. Without
        // near, equal ranks go in index order.
        const uint64_t distance =
            near ? uint64_t(std::abs(i % cols_ - near->first) + std::abs(i / cols_ - near->second))
                 : 0;
        order.push_back(rank << 60 | std::min<uint64_t>(distance, (1u << 28) - 1) << 32 |
                        uint64_t(i));
    }
    const size_t take = std::min(order.size(), size_t(maxCells));
    std::partial_sort(order.begin(), order.begin() + ptrdiff_t(take), order.end());
    std::vector<int64_t> out(take);
    for (size_t k = 0; k < take; ++k)
        out[k] = int64_t(order[k] & 0xFFFFFFFFu);
    return out;
}

CellMask LossyRefiner::mask(std::span<const int64_t> indices, int64_t width, int64_t height) const {
    CellMask m(width, height, cell_);
    for (int64_t i : indices)
        if (i >= 0 && size_t(i) < m.bits.size()) m.bits[size_t(i)] = 1;
    return m;
}

void LossyRefiner::refined(int64_t n) {
    refinedCells_ += n;
    refinedSinceH264_ += n;
    ++passes_;
    maxCells = std::min(maxCells + 8, maxBatch);
}

void LossyRefiner::overBudget() {
    // Shrinks faster than refined grows: 96 drops to 48, and six accepted batches bring it back.
    maxCells = std::max(maxCells / 2, minCells_);
}

} // namespace vx
