// Accessibility snapshots of the front window for the device, and its actions on them.

#include "apps/vx-host-proto/modes/SemanticMode.h"

#include <algorithm>
#include <utility>

#include "base/MonoClock.h"

namespace vx {

// Reads the window on a repeating timer and sends on what the session returns. switchTo() starts
// and stops that timer, tick() does one read, and perform() puts a device's action on the same
// queue, where the session and the switch state are used.
std::shared_ptr<SemanticMode>
SemanticMode::make(ModeLink link, std::unique_ptr<SemanticSession> session, DisplayBounds display,
                   std::shared_ptr<StageStats> stats, std::shared_ptr<TimerClock> clock,
                   AssistiveTechnology assistive) {
    return std::make_shared<SemanticMode>(std::move(link), std::move(session), std::move(display),
                                          std::move(stats), std::move(clock), std::move(assistive));
}

SemanticMode::SemanticMode(ModeLink link, std::unique_ptr<SemanticSession> session,
                           DisplayBounds display, std::shared_ptr<StageStats> stats,
                           std::shared_ptr<TimerClock> clock, AssistiveTechnology assistive)
    : FeatureMode("vx.semantic", std::move(link), std::move(clock)), session_(std::move(session)),
      display_(std::move(display)), stats_(std::move(stats)), assistive_(std::move(assistive)) {}

void SemanticMode::switchTo(bool on) {
    on_ = on;
    timer_.cancel();
    session_->reset();
    // Off: what the session said before comes back.
    assistiveOn_.reset();
    // The earlier hold is released before a new one is taken. Without a function, or when it
    // returns nothing, the timer still starts.
    if (on && assistive_) assistiveOn_ = assistive_();
    if (on) timer_ = repeat(refreshInterval, &SemanticMode::tick, true);
}

void SemanticMode::tick() {
    // Checked on each tick, since the link's grants can change while the timer runs. A failed
    // check skips this read and leaves the timer going.
    if (!on_ || !link_.quic() || !link_.allows(HostCapability::semanticRead)) return;
    const uint64_t t0 = MonoClock::nowUs();
    std::optional<VXSemanticSnapshot> snapshot;
    // Without the display's bounds there is nothing to place the elements against.
    if (const std::optional<SemanticRect> display = display_())
        snapshot = session_->refresh(*display);
    const uint64_t t1 = MonoClock::nowUs();
    // The min keeps the unsigned subtraction from wrapping: with t0 = 500 and t1 = 480 it records
    // 0.
    if (stats_) stats_->record("semantic_read", t1 - std::min(t1, t0));
    if (snapshot) link_.send(snapshot->rpcResponse());
}

SemanticSession::ActionResult SemanticMode::perform(const VXSemanticAction& action) {
    return queue_->sync([&] { return session_->perform(action); });
}

} // namespace vx
