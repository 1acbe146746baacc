#pragma once
// Scrolls as copies: shortly after the device sent a scroll, the newest picture is compared row
// by row with the one the device holds; when the content of the changed area moved vertically,
// the region-delta branch sends one copy rectangle of the device's own picture plus the strip
// the move exposed, instead of the whole area again.
//
// The reference is the picture the device last received: a picture becomes it only once it was
// sent (a skipped one never does), and its strip hashes are kept from the detection that made
// them. Called inside delivery; the scroll time is written by the frame handler. The lock is
// never held while hashing or comparing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "VXHostKit/streaming/CellGrid.h"
#include "VXHostKit/streaming/ScrollDetector.h"
#include "VXHostKit/streaming/StageStats.h"
#include "base/NV12Image.h"

namespace vx {

class ScrollMode {
public:
    /// The layer looks for scrolls this long after the device's last scroll event.
    static constexpr uint64_t activeUs = 300'000;
    static constexpr int64_t maxShift = 400;
    static constexpr double minMatch = 0.9;
    static constexpr int64_t minRows = 16;

    struct Detection {
        ScrollDetector::Result result;
        /// The hashes of the picture, which become the reference once its copy was sent.
        std::shared_ptr<const StripHashes> strips;
    };

    explicit ScrollMode(std::shared_ptr<StageStats> stats) : stats_(std::move(stats)) {}
    ScrollMode(const ScrollMode&) = delete;
    ScrollMode& operator=(const ScrollMode&) = delete;

    /// The device announced copy regions (and deltas).
    void setClientSupports(bool supports);
    bool clientSupports() const;
    /// The device sent a scroll event.
    void scrolled(uint64_t nowUs);

    /// A scroll of `picture` against the picture the device holds, or nothing.
    std::optional<Detection> detect(const NV12Image& picture,
                                    const std::shared_ptr<const CellGrid>& grid, uint64_t nowUs);
    /// A picture with this grid was sent; `strips` for a scroll copy, else none.
    void sent(const std::shared_ptr<const CellGrid>& grid,
              std::shared_ptr<const StripHashes> strips = nullptr);
    /// A scroll copy of this picture was sent.
    void copied(const std::shared_ptr<const CellGrid>& grid,
                std::shared_ptr<const StripHashes> strips);
    /// A new client: no reference and no support until it announces it again.
    void reset();

    int64_t copies() const;

private:
    struct Pending {
        std::shared_ptr<const CellGrid> grid;
        std::shared_ptr<const StripHashes> strips;
    };

    const std::shared_ptr<StageStats> stats_;
    mutable std::mutex lock_;
    bool clientSupports_ = false;
    std::shared_ptr<const StripHashes> refStrips_;
    std::shared_ptr<const CellGrid> refGrid_;
    std::optional<Pending> pending_;
    std::optional<uint64_t> lastScrollUs_;
    int64_t copies_ = 0;
    /// Hashes nobody holds any more, whose storage the next detection fills again.
    std::shared_ptr<StripHashes> spare_;

    void recycleLocked(std::shared_ptr<const StripHashes> strips);
};

} // namespace vx
