/*
 * Decides when to look at the screen, using one timer that serves both reported changes and
 * polling. Each input updates the state and calls reschedule, which asks due for the next time and
 * arms the timer; fire runs the look and reschedules by its outcome. Inputs arriving during the
 * look only record state, because fire reschedules afterwards. Nothing is locked, so calls and
 * timer callbacks must not overlap.
 */
#include "VXHostKit/streaming/CaptureTrigger.h"

#include <algorithm>

namespace vx {

namespace {

uint64_t intervalOf(int64_t fps) {
    return 1'000'000 / uint64_t(std::clamp<int64_t>(fps, 1, 1'000'000));
}

} // namespace

CaptureTrigger::CaptureTrigger(std::shared_ptr<TimerClock> clock, int64_t fps,
                               std::function<Outcome()> look)
    : clock_(std::move(clock)), look_(std::move(look)), intervalUs_(intervalOf(fps)) {}

CaptureTrigger::~CaptureTrigger() {
    timer_.cancel();
}

void CaptureTrigger::start(bool polling) {
    started_ = true;
    polling_ = polling;
    pending_ = true; // the first frame is the whole screen
    reschedule();
}

void CaptureTrigger::changed() {
    if (!started_) return;
    pending_ = true;
    if (!running_) reschedule();
}

void CaptureTrigger::setRate(int64_t fps) {
    intervalUs_ = intervalOf(fps);
    if (!running_) reschedule();
}

void CaptureTrigger::setPolling(bool on) {
    polling_ = on;
    if (!running_) reschedule();
}

void CaptureTrigger::stop() {
    started_ = false;
    timer_.cancel();
}

// A pending change waits one interval from the last frame: at 60 fps (16,666 us) with a frame at
// 1,000,000, a change at 1,005,000 is due at 1,016,666 and one at 1,500,000 at once. A held-back
// one also counts from the last look, or a missing picture would be retried without pause.
std::optional<uint64_t> CaptureTrigger::due(uint64_t nowUs) const {
    if (!started_) return std::nullopt;
    if (pending_) {
        uint64_t at = lastFrameUs_ ? *lastFrameUs_ + intervalUs_ : nowUs;
        if (heldBack_ && lastLookUs_) at = std::max(at, *lastLookUs_ + intervalUs_);
        return std::max(at, nowUs);
    }
    if (polling_) return lastLookUs_ ? std::max(*lastLookUs_ + intervalUs_, nowUs) : nowUs;
    return std::nullopt;
}

void CaptureTrigger::reschedule() {
    const uint64_t now = clock_->nowUs();
    const std::optional<uint64_t> at = due(now);
    // A burst of changes yields the same due time, so the armed timer is kept.
    if (timer_ && at && *at == timerDueUs_) return;
    timer_.cancel();
    if (!at) return;
    timerDueUs_ = *at;
    timer_ = clock_->after(std::chrono::microseconds(*at - now), [this] { fire(); });
}

void CaptureTrigger::fire() {
    // Cleared so that reschedule does not take the timer that just fired for one still armed.
    timer_ = {};
    if (!started_) return;
    const uint64_t now = clock_->nowUs();
    running_ = true;
    // Cleared before the look, so a change reported during it stays pending for the next one.
    pending_ = heldBack_ = false;
    lastLookUs_ = now;
    // A copy: the owner may destroy this trigger, and with it `look_`, during the look.
    const auto look = look_;
    switch (look()) {
    case Outcome::gone:
        // Returns without touching a member, since this object may no longer exist.
        return;
    case Outcome::stop:
        running_ = false;
        stop();
        return;
    case Outcome::frame:
        lastFrameUs_ = now;
        break;
    case Outcome::nothing:
        break;
    case Outcome::noPicture:
        pending_ = heldBack_ = true;
        ++skipped_;
        break;
    }
    running_ = false;
    reschedule();
}

} // namespace vx
