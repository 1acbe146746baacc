#pragma once
// Accessibility snapshots of the front window for a device granted semantic_read over QUIC:
// every 250 ms the window is read, and its element list goes to the device when it changed.
// Every switch resets the session, so no action against an earlier list is honoured. While on,
// the session is told that assistive technology is on, or toolkits would show no tree. All
// accessibility calls, the device's actions included, run on the feature's queue.

#include <memory>
#include <optional>

#include "VXHostKit/services/SemanticSession.h"
#include "VXHostKit/streaming/StageStats.h"
#include "VXWire/records/VXSemanticSnapshot.h"
#include "apps/vx-host-proto/modes/FeatureMode.h"

namespace vx {

class SemanticMode final : public FeatureMode {
public:
    static constexpr std::chrono::milliseconds refreshInterval{250};

    /// The bounds of the display now captured, in screen points; absent when unknown.
    using DisplayBounds = std::function<std::optional<SemanticRect>()>;
    /// Turns assistive technology on for as long as what it returns is held; nothing when it
    /// could not.
    using AssistiveTechnology = std::function<std::shared_ptr<void>()>;

    static std::shared_ptr<SemanticMode>
    make(ModeLink link, std::unique_ptr<SemanticSession> session, DisplayBounds display,
         std::shared_ptr<StageStats> stats, std::shared_ptr<TimerClock> clock = nullptr,
         AssistiveTechnology assistive = nullptr);

    /// One device action against the list in force, on the queue (waits for it).
    SemanticSession::ActionResult perform(const VXSemanticAction& action);

    SemanticMode(ModeLink link, std::unique_ptr<SemanticSession> session, DisplayBounds display,
                 std::shared_ptr<StageStats> stats, std::shared_ptr<TimerClock> clock,
                 AssistiveTechnology assistive);

private:
    bool on() const override { return on_; }
    void switchTo(bool on) override;
    void tick();

    const std::unique_ptr<SemanticSession> session_;
    const DisplayBounds display_;
    const std::shared_ptr<StageStats> stats_;
    const AssistiveTechnology assistive_;
    // The queue's.
    std::shared_ptr<void> assistiveOn_;
    TimerClock::Timer timer_;
    bool on_ = false;
};

} // namespace vx
