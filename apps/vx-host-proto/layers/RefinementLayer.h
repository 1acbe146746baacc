#pragma once
// Lossless refinement: while the screen holds still, the cells the last H.264 picture left lossy
// are sent again exactly, a few at a time, as small delta frames, text and still regions first
// and those nearest the device's point of interest first, within a byte budget. With progressive
// start a new session first gets a coarse keyframe, which this layer then sharpens.
//
// The pipeline tells the layer about every grid, H.264 picture, keyframe and delta it sends; a
// timer ticks it every 16 ms. A pass never waits: it skips while the encoder is busy, while a
// delivery runs, and while any media frame is in flight. Refinement frames leave flight without
// releasing a waiting picture, so a pass made while frames fly could keep the next screen change
// from going out until the screen changes again.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "VXHostKit/streaming/CellGrid.h"
#include "VXHostKit/streaming/LossyRefiner.h"
#include "VXHostKit/streaming/ProgressivePolicy.h"
#include "VXHostKit/streaming/RegionClassifier.h"
#include "VXWire/session/VXPixelRect.h"
#include "apps/vx-host-proto/video/VideoPipeline.h"
#include "base/DispatchQueue.h"
#include "base/TimerClock.h"

namespace vx {

class RefineMode : public VideoPipeline::Refiner {
public:
    /// A place on the captured display in units of 1/65535 per axis.
    using DisplayPoint = std::pair<uint16_t, uint16_t>;

    struct Parts {
        VideoPipeline& pipeline;
        /// The time of a pass.
        std::shared_ptr<TimerClock> clock;
        /// The largest refinement media frame, in bytes.
        int64_t maxRefineBytes = 8192;
        /// Progressive start is configured.
        bool progressive = false;
        /// The class of the frontmost window; asked on the layer's queue only.
        std::function<std::optional<std::string>()> frontmost;
        /// The pointer on the captured display; absent off it or when it cannot be read.
        std::function<std::optional<DisplayPoint>()> pointer;
        /// The centre of the device's viewport, when the device shows only part of the display.
        std::function<std::optional<DisplayPoint>()> viewportCentre;
        /// The video's target rate, kbit/s.
        std::function<int64_t()> targetKbps;
        /// The rate other background media use out of the target, kbit/s.
        std::function<int64_t(int64_t targetKbps)> usedKbps;
        /// Background extras may be sent (the machine is not being held back).
        std::function<bool()> extrasAllowed;
    };

    struct Counters {
        int64_t deltas = 0;
        int64_t bytes = 0;
        int64_t overBudget = 0;
        int64_t pendingCells = 0;
        /// Absent without progressive start.
        std::optional<ProgressivePolicy::Phase> phase;
        /// The region classifier's share of the screen by kind.
        std::map<RegionClassifier::Kind, double> regions;
        bool operator==(const Counters&) const = default;
    };

    static constexpr std::chrono::milliseconds firstTick{1000};
    static constexpr std::chrono::milliseconds tickInterval{16};

    explicit RefineMode(Parts parts);
    RefineMode(const RefineMode&) = delete;
    RefineMode& operator=(const RefineMode&) = delete;
    ~RefineMode() override;

    /// The system pointer on whichever display `capturedDisplay` names, read on one queue: one
    /// round trip per call, the display's bounds looked up again when the display changes or a
    /// second has passed.
    static std::function<std::optional<DisplayPoint>()>
    pointerReader(std::function<uint32_t()> capturedDisplay);

    /// Ticks on `queue`, 1 s from now and then every 16 ms, for the daemon's life.
    void start(DispatchQueue& queue);

    /// The grid of a captured picture, inside delivery.
    void observe(const std::shared_ptr<const CellGrid>& grid) override;
    /// The encoder produced a keyframe.
    void keyframeSent() override;
    /// A new client: with progressive start the thumbnail quantiser to ask the encoder for,
    /// and the phase back to the thumbnail.
    std::optional<int64_t> sessionStarted();
    bool progressive() const { return progressive_.has_value(); }

    /// What the pipeline sent: an H.264 picture, a delta, a scroll copy.
    void h264Sent(int64_t width, int64_t height, int64_t cell) override;
    void deltaSent(std::span<const VXPixelRect> rects) override;
    void scrollCopied(const VXPixelRect& dst, int64_t shift,
                      std::span<const VXPixelRect> pixels) override;

    /// One refinement pass; true when it sent a frame.
    bool tick();

    Counters counters() const;
    /// Cells the device still shows lossy.
    std::vector<int64_t> lossyCells() const;

private:
    std::optional<LossyRefiner::CellPlace> priorityCell(const CellGrid& grid) const;

    const Parts p_;
    mutable std::mutex lock_;
    RegionClassifier classifier_;
    LossyRefiner refiner_;
    std::optional<ProgressivePolicy> progressive_;
    std::shared_ptr<const CellGrid> previous_;
    int64_t deltas_ = 0;
    int64_t bytes_ = 0;
    int64_t overBudget_ = 0;

    DispatchTimer startTimer_;
    DispatchTimer tickTimer_;
};

} // namespace vx
