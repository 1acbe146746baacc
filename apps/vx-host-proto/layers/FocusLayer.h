#pragma once
// The sharp focus layer: a still-image stream (media stream 1) of the region the device looks at
// (its viewport or touch, from focus hints) or, failing that, of the area around the mouse
// pointer. A timer plans the region every 33 ms and moves a second capture of just that region;
// each picture of it becomes a whole key image (HEIC) or a changed piece (JPEG), paced against
// the focus share of the link's target rate.
//
// `set` and the planning timer run on the layer's queue, which also starts, moves and stops the
// region capture; pictures arrive on "vx.focus.capture"; hints come from the transport's queue.
// The lock guards every shared field and is never held while encoding or while the capture is
// started, moved or stopped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VXHostKit/streaming/CellGrid.h"
#include "VXHostKit/streaming/FocusCapturer.h"
#include "VXHostKit/streaming/FocusEncoder.h"
#include "VXHostKit/streaming/FocusPacer.h"
#include "VXHostKit/streaming/FocusPlanner.h"
#include "VXHostKit/streaming/FocusSession.h"
#include "VXHostKit/streaming/StageStats.h"
#include "VXWire/media/VXFocusHint.h"
#include "VXWire/session/VXUnitRect.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/TimerClock.h"

namespace vx {

class FocusLayer : public std::enable_shared_from_this<FocusLayer> {
public:
    /// Planning period, and the region capture's frame rate.
    static constexpr std::chrono::milliseconds planEvery{33};
    static constexpr int64_t captureFps = 30;
    /// One datagram short of the media server's 1200, as the device's focus receiver expects.
    static constexpr int64_t maxDatagram = 1199;

    struct Parts {
        /// The X server of the region capture (empty: $DISPLAY).
        std::string displayName = {};
        /// The display the main capture streams; the region is a part of it.
        std::function<uint32_t()> capturedDisplay;
        /// The mouse pointer as fractions of the captured display; absent when it is off that
        /// display or cannot be read. Called on the layer's queue.
        std::function<std::optional<std::pair<double, double>>()> cursor;
        /// The link's target rate in kbit/s (the bitrate option without a media server).
        std::function<int64_t()> targetKbps;
        /// Hands the datagrams of one image to the media server; absent without one.
        std::function<void(std::vector<Bytes>)> send;
        std::shared_ptr<StageStats> stats;
        /// Warnings, written after "aviso: ".
        std::function<void(const std::string&)> warn;
        /// Time and the planning timer; absent: the real clock on the layer's own queue.
        std::shared_ptr<TimerClock> clock = nullptr;
        /// Runs work on the queue the clock's timers run on; absent: the layer's own queue.
        std::function<void(std::function<void()>)> post = nullptr;
    };

    struct Counters {
        int64_t keys = 0;
        int64_t pieces = 0;
        /// Images the pacer refused.
        int64_t dropped = 0;
        /// Image bytes sent.
        int64_t bytes = 0;
        /// The focus stream's last frame identifier.
        uint32_t frameID = 0;
        bool operator==(const Counters&) const = default;
    };

    using PointerSource = std::function<std::optional<std::pair<double, double>>()>;
    /// The mouse pointer on its own X connection, as fractions of the bounds of the display
    /// `display` names when asked.
    static PointerSource pointerOn(std::function<uint32_t()> display);

    static std::shared_ptr<FocusLayer> make(Parts parts);
    ~FocusLayer();
    FocusLayer(const FocusLayer&) = delete;
    FocusLayer& operator=(const FocusLayer&) = delete;

    /// Switches the layer on or off, later, on the layer's queue. Either way the planner, the
    /// session and the pacer start afresh; the viewport, the frame identifier and the counters
    /// are kept.
    void set(bool on);
    /// One focus hint of the device.
    void hint(const VXFocusHint& hint);
    /// Cleared by the thermal mode: no region is planned, so the region capture stops.
    void setThermalAllowed(bool allowed);

    bool active() const;
    /// On, and the region capture has a region: the focus share of the rate is in use.
    bool focusActive() const;
    /// The device's last viewport or prefetch rectangle; a clear hint removes it.
    std::optional<VXUnitRect> clientViewport() const;
    Counters counters() const;
    /// The region being captured now.
    std::optional<VXUnitRect> capturing() const { return capturer_.rect(); }

    /// One planning step; the timer's work, on the layer's queue.
    void plan();
    /// One picture of the region; the capture's callback, on "vx.focus.capture".
    void captured(const FocusCapturer::Frame& frame);

private:
    /// A picture the pacer refused, offered again once the rate has made room for it: the
    /// capture sends nothing more of a region that stays still.
    struct Retry {
        FocusCapturer::Frame frame;
        uint64_t pictures = 0;
        uint64_t dueUs = 0;
    };

    explicit FocusLayer(Parts parts);
    void apply(bool on);
    /// Offers a refused picture again when it is due, nothing newer came and its region is
    /// still the `planned` one.
    void retry(const std::optional<VXUnitRect>& planned);
    /// Everything but what the Part keeps over a switch, back to its start.
    void freshLocked();
    /// Decides, encodes, paces and sends one picture; under `offerLock_`.
    void offer(const FocusCapturer::Frame& frame);

    Parts p_;
    std::unique_ptr<DispatchQueue> queue_; // only when no queue was given
    FocusCapturer capturer_;
    // Used from "vx.focus.capture" only.
    FocusEncoder keyEncoder_;
    FocusEncoder pieceEncoder_;
    TimerClock::Timer timer_; // on the layer's queue
    /// Held while a picture is offered, from the capture or again from the planning timer.
    std::mutex offerLock_;

    mutable std::mutex lock_;
    bool active_ = false;
    bool thermalAllowed_ = true;
    FocusPlanner planner_;
    FocusSession session_;
    FocusPacer pacer_;
    FocusBudget budget_;
    std::shared_ptr<const CellGrid> previous_;
    std::optional<VXUnitRect> clientViewport_;
    Counters counters_;
    /// Pictures captured so far; a newer one takes the place of a refused one.
    uint64_t pictures_ = 0;
    std::optional<Retry> retry_;
};

} // namespace vx
