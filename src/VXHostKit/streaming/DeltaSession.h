#pragma once
// The region-delta state of the one connected device. Each captured frame is hashed into a cell
// grid and compared with the grid of the last frame the device was sent (the reference); the
// changed cells are planned into rectangles and the delta policy says whether they go as a delta,
// as a full H.264 frame or not at all. The grids of recently sent frames are kept by frame
// identifier, so that a device that could not apply a delta can have a few rectangles refreshed
// relative to the frame it still shows (a region NACK); full frames handed to the encoder wait
// here for their identifiers.
//
// Shared by the capture path, the feedback handlers, the capability handler and the refine
// timer: every operation on mutable state holds the session's lock, and calls out only into the
// policy, the planner and the history, which are plain values.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "VXHostKit/streaming/CellGrid.h"
#include "VXHostKit/streaming/DeltaPolicy.h"
#include "VXHostKit/streaming/DirtyRegionPlanner.h"
#include "VXMedia/VXFrameHistory.h"
#include "VXWire/delta/VXDeltaCodec.h"
#include "VXWire/delta/VXDeltaFeedback.h"
#include "VXWire/session/VXPixelRect.h"
#include "base/NV12Image.h"

namespace vx {

class DeltaSession {
public:
    using Grid = std::shared_ptr<const CellGrid>;

    /// Never reset.
    struct RefreshCounters {
        /// Region NACKs received.
        int64_t nacks = 0;
        /// Selective refreshes sent as deltas.
        int64_t refreshes = 0;
        /// Region NACKs or refreshes answered by a forced full frame.
        int64_t fullFrames = 0;

        bool operator==(const RefreshCounters&) const = default;
    };

    struct Outcome {
        DeltaPolicy::Decision decision;
        DirtyRegionPlanner::Plan plan;
        /// The hashing time passed in, handed back for the statistics.
        uint64_t hashUs = 0;
        /// Per mille of the cells the capture named dirty that the hashes confirm as changed.
        std::optional<int64_t> tileHitPermille;
        /// For a selective refresh: the frame the delta applies to.
        std::optional<uint32_t> refreshBase;
    };

    struct Hashed {
        Grid grid;
        uint64_t us = 0;
    };

    DeltaSession(DeltaPolicy::Mode mode, DirtyRegionPlanner planner, DeltaPolicy policy,
                 VXDeltaCodec codec, bool regionRefresh);

    DeltaPolicy::Mode mode() const { return mode_; }
    const DirtyRegionPlanner& planner() const { return planner_; }
    VXDeltaCodec codec() const { return codec_; }
    bool regionRefresh() const { return regionRefresh_; }

    /// Set from the device's capabilities; delta support is also cleared when the device keeps
    /// missing bases.
    bool clientSupportsDelta() const;
    void setClientSupportsDelta(bool on);
    bool clientSupportsRegionRefresh() const;
    void setClientSupportsRegionRefresh(bool on);
    /// Whether the delta frames sent now invite region NACKs.
    bool acceptsRegionNack() const;

    RefreshCounters refreshCounters() const;
    DeltaPolicy::Counters counters() const;
    /// Deltas since the last full frame: the next delta starts a chain when it is 0.
    int64_t chainLength() const;
    bool inMotion() const;
    /// Deltas sent that the device has not acknowledged yet.
    int64_t unconfirmedDeltas() const;

    /// The grid of a captured picture with the time it took, in µs; nothing for a picture that
    /// cannot be hashed (the frame then goes to the encoder without the session). The next
    /// picture of the same capture is hashed only where the capture says it changed.
    std::optional<Hashed> grid(const NV12Image* picture) const;

    /// What to do with a captured frame: `grid` is its grid, `captureRects` the capture's dirty
    /// rectangles in pixels (absent when it gave none).
    Outcome decide(const CellGrid& grid, uint64_t hashUs,
                   std::optional<std::span<const VXPixelRect>> captureRects, uint64_t nowUs,
                   bool h264InFlight);
    /// The policy's byte budget for a built delta (frame and media header).
    bool budget(int64_t bytes, uint64_t nowUs);
    /// What was actually done with the frame: exactly once per decided frame. `frameID` is the
    /// identifier a delta got; `captureUs` the capture time of a frame handed to the encoder;
    /// `refreshBase` what decide returned.
    void commit(const DeltaPolicy::Decision& decision, Grid grid, uint64_t nowUs,
                std::optional<uint32_t> frameID, std::optional<uint64_t> captureUs,
                std::optional<uint32_t> refreshBase);
    /// The full frame captured at captureUs got its frame identifier.
    void h264Sent(uint64_t captureUs, uint32_t frameID);
    /// A refinement frame went out: the device's picture now matches the reference.
    void refineSent(uint32_t frameID);
    /// A region NACK: true when a selective refresh will go out (the caller resubmits the
    /// latest frame so that it goes at once), false when a full frame was forced instead.
    bool requestRefresh(const VXRegionNack& nack);

    void observeH264(int64_t bytes, bool keyframe);
    /// From the device's delta acknowledgement.
    void clientAcked(uint32_t lastFrameID);
    void forceFullFrame();
    /// No base, no reference, no history: when streaming (re)starts, and with clientChanged when
    /// a client connects (the client's capabilities are then forgotten too).
    void reset(bool clientChanged);

private:
    struct PendingRefresh {
        uint32_t base = 0;
        Grid grid;
        std::vector<VXPixelRect> bad;
    };
    struct PendingH264 {
        uint64_t captureUs = 0;
        Grid grid;
    };
    static constexpr size_t maxPendingH264 = 8;

    std::optional<Outcome> refreshOutcome(const CellGrid& grid, uint64_t hashUs, bool h264InFlight);
    std::optional<int64_t> tileHit(const CellMask& changed,
                                   std::optional<std::span<const VXPixelRect>> captureRects) const;

    const DeltaPolicy::Mode mode_;
    const DirtyRegionPlanner planner_;
    const VXDeltaCodec codec_;
    const bool regionRefresh_;

    /// The last grid made, and the picture it was made of, for the next one.
    struct LastGrid {
        uint64_t capture = 0;
        uint64_t sequence = 0;
        Grid grid;
    };
    mutable std::mutex gridLock_;
    mutable LastGrid lastGrid_;

    mutable std::mutex lock_;
    DeltaPolicy policy_;
    Grid reference_;
    bool clientSupports_ = false;
    bool clientRefresh_ = false;
    VXFrameHistory<Grid> history_;
    std::deque<PendingH264> pendingH264_;
    std::optional<PendingRefresh> refreshFrom_;
    RefreshCounters refresh_;
};

} // namespace vx
