#pragma once
// When the screen capture looks at the screen. `fps` is the highest rate, not a fixed tick: a
// change the X server reports is taken at once when the previous frame is at least one interval
// old, else at the end of that interval, so a burst of changes still gives at most `fps` frames a
// second and a quiet screen gives none. The pointer's moves come with no event, so while it is
// drawn the screen is also looked at once an interval. Timers run on the owner's clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/TimerClock.h"

namespace vx {

class CaptureTrigger {
public:
    /// What a look at the screen came to.
    enum class Outcome {
        frame,     // a frame was made
        nothing,   // nothing had changed
        noPicture, // every picture is held downstream: the change waits for the next interval
        stop,      // the capture ended: no more looks
        gone,      // the owner, and this trigger with it, was destroyed during the look
    };

    /// `look` runs on the clock's queue whenever a look is due. No look until `start`.
    CaptureTrigger(std::shared_ptr<TimerClock> clock, int64_t fps, std::function<Outcome()> look);
    ~CaptureTrigger();
    CaptureTrigger(const CaptureTrigger&) = delete;
    CaptureTrigger& operator=(const CaptureTrigger&) = delete;

    /// The first look, at once; with `polling`, one an interval after every look.
    void start(bool polling);
    /// The screen reports a change.
    void changed();
    /// Frames at most max(`fps`, 1) a second from now on, kept apart from the last frame.
    void setRate(int64_t fps);
    void setPolling(bool on);
    /// No look after this.
    void stop();

    uint64_t intervalUs() const { return intervalUs_; }
    /// Looks that found every picture held downstream.
    uint64_t skipped() const { return skipped_; }

private:
    std::optional<uint64_t> due(uint64_t nowUs) const;
    void reschedule();
    void fire();

    std::shared_ptr<TimerClock> clock_;
    std::function<Outcome()> look_;
    uint64_t intervalUs_;
    std::optional<uint64_t> lastFrameUs_;
    std::optional<uint64_t> lastLookUs_;
    bool pending_ = false;  // a change not yet taken
    bool heldBack_ = false; // the last look found no free picture
    bool polling_ = false;
    bool started_ = false;
    bool running_ = false; // inside `look`
    TimerClock::Timer timer_;
    uint64_t timerDueUs_ = 0;
    uint64_t skipped_ = 0;
};

} // namespace vx
