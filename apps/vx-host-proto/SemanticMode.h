#pragma once
// Accessibility snapshots of the front window for a device granted semantic_read over QUIC:
// every 250 ms the window is read, and its element list goes to the device when it changed.
// Every switch resets the session, so no action against an earlier list is honoured. All
// accessibility calls, the device's actions included, run on the feature's queue.

#include <memory>
#include <optional>

#include "VXHostKit/services/SemanticSession.h"
#include "VXHostKit/streaming/StageStats.h"
#include "VXWire/records/VXSemanticSnapshot.h"
#include "apps/vx-host-proto/FeatureMode.h"

namespace vx {

class SemanticMode final : public FeatureMode {
public:
    static constexpr std::chrono::milliseconds refreshInterval{250};

    /// The bounds of the display now captured, in screen points; absent when unknown.
    using DisplayBounds = std::function<std::optional<SemanticRect>()>;

    static std::shared_ptr<SemanticMode>
    make(ModeLink link, std::unique_ptr<SemanticSession> session, DisplayBounds display,
         std::shared_ptr<StageStats> stats, std::shared_ptr<TimerClock> clock = nullptr);

    /// One device action against the list in force, on the queue (waits for it).
    SemanticSession::ActionResult perform(const VXSemanticAction& action);

    SemanticMode(ModeLink link, std::unique_ptr<SemanticSession> session, DisplayBounds display,
                 std::shared_ptr<StageStats> stats, std::shared_ptr<TimerClock> clock);

private:
    bool on() const override { return on_; }
    void switchTo(bool on) override;
    void tick();

    const std::unique_ptr<SemanticSession> session_;
    const DisplayBounds display_;
    const std::shared_ptr<StageStats> stats_;
    // The queue's.
    TimerClock::Timer timer_;
    bool on_ = false;
};

} // namespace vx
