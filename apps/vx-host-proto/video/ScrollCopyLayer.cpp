// Scrolls found by comparing the newest picture with the one the device holds.

#include "apps/vx-host-proto/video/ScrollCopyLayer.h"

#include <utility>

#include "base/MonoClock.h"

namespace vx {

void ScrollMode::setClientSupports(bool supports) {
    std::lock_guard lock(lock_);
    clientSupports_ = supports;
}

bool ScrollMode::clientSupports() const {
    std::lock_guard lock(lock_);
    return clientSupports_;
}

void ScrollMode::scrolled(uint64_t nowUs) {
    std::lock_guard lock(lock_);
    lastScrollUs_ = nowUs;
}

// The caller holds lock_ and moves its pointer in, so a count of one means this parameter is the
// last owner and the const can be cast away. Hashes still held elsewhere are left for their last
// holder to free.
void ScrollMode::recycleLocked(std::shared_ptr<const StripHashes> strips) {
    // Only hashes no detection or caller still reads.
    if (strips && strips.use_count() == 1)
        spare_ = std::const_pointer_cast<StripHashes>(std::move(strips));
}

std::optional<ScrollMode::Detection> ScrollMode::detect(const NV12Image& picture,
                                                        const std::shared_ptr<const CellGrid>& grid,
                                                        uint64_t nowUs) {
    std::shared_ptr<const StripHashes> ref;
    std::shared_ptr<const CellGrid> refGrid;
    std::shared_ptr<StripHashes> strips;
    {
        std::lock_guard lock(lock_);
        // The limit is inclusive: after a scroll at 1,000,000 us, detection runs up to 1,300,000.
        const bool active = clientSupports_ && lastScrollUs_ && nowUs - *lastScrollUs_ <= activeUs;
        if (!active) return std::nullopt;
        ref = refStrips_;
        refGrid = refGrid_;
        // Taken out under the lock, so that two detections never fill the same storage.
        strips = std::exchange(spare_, nullptr);
    }
    if (!strips) strips = std::make_shared<StripHashes>();
    strips->assign(picture.y(), picture.yStride(), picture.width() & ~int64_t(1),
                   picture.height() & ~int64_t(1));

    // Parks the hashes with their grid until sent() tells whether this picture went out.
    auto keep = [&] {
        std::lock_guard lock(lock_);
        if (pending_) recycleLocked(std::move(pending_->strips));
        pending_ = Pending{grid, std::move(strips)};
    };
    // With no reference there is nothing to compare, but the hashes are kept so that sending this
    // picture can make them the first one.
    if (!ref) {
        keep();
        return std::nullopt;
    }
    const uint64_t t0 = MonoClock::nowUs();
    std::optional<VXPixelRect> area;
    if (refGrid && grid) area = ScrollDetector::box(grid->diff(refGrid.get()));
    if (area) {
        auto found = ScrollDetector::detect(*ref, *strips, *area, maxShift, minMatch, minRows);
        if (found) {
            if (stats_) stats_->record("scroll_detect", MonoClock::nowUs() - t0);
            // These hashes bypass pending_: they become the reference only if the caller hands
            // them back through copied() or sent().
            return Detection{std::move(*found), std::move(strips)};
        }
    }
    keep();
    if (stats_) stats_->record("scroll_detect", MonoClock::nowUs() - t0);
    return std::nullopt;
}

void ScrollMode::sent(const std::shared_ptr<const CellGrid>& grid,
                      std::shared_ptr<const StripHashes> strips) {
    std::lock_guard lock(lock_);
    refGrid_ = grid;
    // Moving the old reference out leaves none unless a branch below sets it; older hashes beside
    // the new grid would describe a different picture.
    std::shared_ptr<const StripHashes> old = std::move(refStrips_);
    if (strips) {
        refStrips_ = std::move(strips);
    } else if (pending_ && pending_->grid && grid &&
               (pending_->grid == grid || *pending_->grid == *grid)) {
        refStrips_ = std::move(pending_->strips);
    }
    if (pending_) recycleLocked(std::move(pending_->strips));
    pending_.reset();
    recycleLocked(std::move(old));
}

void ScrollMode::copied(const std::shared_ptr<const CellGrid>& grid,
                        std::shared_ptr<const StripHashes> strips) {
    // sent() takes lock_ itself and the mutex is not recursive, so the lock below must come after
    // it.
    sent(grid, std::move(strips));
    std::lock_guard lock(lock_);
    ++copies_;
}

// The last scroll time, the copy count and the spare storage survive.
void ScrollMode::reset() {
    std::lock_guard lock(lock_);
    pending_.reset();
    refStrips_.reset();
    refGrid_.reset();
    clientSupports_ = false;
}

int64_t ScrollMode::copies() const {
    std::lock_guard lock(lock_);
    return copies_;
}

} // namespace vx
