#pragma once
// The device draws the pointer itself: while the overlay is on, the capture leaves the pointer
// out of the video, and every 8 ms the host tells the device where the pointer is (a small
// datagram when it moved, changed shape or visibility, and every 250 ms regardless), and sends
// each cursor image once per connection. Only over QUIC: the lab transport has no datagrams.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "VXHostKit/streaming/CursorSendPolicy.h"
#include "VXWire/media/VXCursorShape.h"
#include "apps/vx-host-proto/modes/FeatureMode.h"

namespace vx {

class CursorOverlay final : public FeatureMode {
public:
    static constexpr std::chrono::milliseconds tickInterval{8};
    /// The image is read on the first tick and every twelfth after it (about every 96 ms).
    static constexpr int64_t shapeEvery = 12;

    struct Parts {
        /// The pointer in global display points; absent when it cannot be read.
        std::function<std::optional<CursorSendPolicy::Point>()> location;
        /// The system cursor's image; absent when it cannot be read.
        std::function<std::optional<VXCursorShape>()> currentShape;
        /// The captured display's bounds in global display points; absent when unknown.
        std::function<std::optional<CursorSendPolicy::Rect>()> displayBounds;
        /// One cursor-state datagram; unset without the QUIC media server.
        std::function<void(Bytes datagram)> sendCursor;
        /// Whether the capture draws the pointer; returns at once (the capture is changed on a
        /// task).
        std::function<void(bool shows)> setShowsCursor;
    };

    struct Counters {
        int64_t ticks = 0;
        int64_t sent = 0;
        int64_t shapesSent = 0;
        bool operator==(const Counters&) const = default;
    };

    static std::shared_ptr<CursorOverlay> make(ModeLink link, Parts parts,
                                               std::shared_ptr<TimerClock> clock = nullptr);

    /// Whether the overlay is on; any thread. The capture draws the pointer exactly when it is
    /// off.
    bool active() const { return active_.load(); }
    Counters counters();

    CursorOverlay(ModeLink link, Parts parts, std::shared_ptr<TimerClock> clock);

private:
    bool on() const override { return active_.load(); }
    void switchTo(bool on) override;
    void tick();

    const Parts parts_;
    std::atomic<bool> active_{false};
    // The queue's.
    CursorSendPolicy policy_;
    TimerClock::Timer timer_;
    std::optional<VXCursorShape> shape_;
    std::optional<CursorSendPolicy::Rect> bounds_;
    Counters counters_;
};

} // namespace vx
