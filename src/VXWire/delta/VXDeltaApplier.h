#pragma once
// The device's judge of incoming delta frames: whether each can be applied to the picture on
// screen, the counters, and the acknowledgement that reports them. Belongs to the device's
// frame receive path; no lock.

#include <cstdint>
#include <optional>

#include "VXWire/delta/VXDeltaFeedback.h"
#include "VXWire/delta/VXDeltaFrame.h"

namespace vx {

class VXDeltaApplier {
public:
    struct Stats {
        int64_t applied = 0;
        int64_t baseMisses = 0;
        /// Late or repeated frames dropped; only counted here, never acknowledged.
        int64_t ignored = 0;
        int64_t corrupt = 0;

        bool operator==(const Stats&) const = default;
    };

    enum class Decision : uint8_t { apply, ignore, refresh };

    /// The displayed picture may exceed a delta frame by this many pixels per side: the video
    /// path pads the picture to whole 16-pixel macroblocks, which a delta frame never counts.
    static constexpr int64_t maxPadding = 15;

    VXDeltaApplier() = default;

    /// A video frame of this size is now on screen.
    void videoDisplayed(uint32_t frameID, int64_t width, int64_t height);
    /// Forgets what is on screen; the size, counters and pending miss stay.
    void reset();
    /// Judges a decoded delta frame before it is applied.
    Decision decide(const VXDeltaFrame& frame);
    /// The frame's regions were applied.
    void applied(const VXDeltaFrame& frame);
    /// The frame's regions failed to decode or apply.
    void corrupt();
    /// A region NACK was sent for the pending miss.
    void handledByRegionNack();
    /// The acknowledgement to send; clears the pending miss.
    VXDeltaAck ack();

    std::optional<uint32_t> displayedFrameID() const { return displayedFrameID_; }
    int64_t displayedWidth() const { return displayedWidth_; }
    int64_t displayedHeight() const { return displayedHeight_; }
    const Stats& stats() const { return stats_; }
    bool baseMissPending() const { return baseMissPending_; }

private:
    Decision miss();

    std::optional<uint32_t> displayedFrameID_;
    int64_t displayedWidth_ = 0;
    int64_t displayedHeight_ = 0;
    Stats stats_;
    bool baseMissPending_ = false;
};

} // namespace vx
