#pragma once
// The menu app keeps its state on one thread. Everything that reaches that thread from elsewhere
// (replies, the daemon's lines, timers) comes through this seam: the app's event loop in the
// program, a hand-driven one in tests.

#include <chrono>
#include <functional>

#include "base/TimerClock.h"

namespace vx {

class MenuExecutor {
public:
    virtual ~MenuExecutor() = default;

    /// Runs `work` on the main thread after what is already queued there. Any thread.
    virtual void main(std::function<void()> work) = 0;
    /// Runs `work` off the main thread; slow work that must not hold up the menu.
    virtual void background(std::function<void()> work) = 0;
    /// Runs `work` on the main thread once, `delay` from now. Main thread only.
    virtual TimerClock::Timer after(std::chrono::microseconds delay,
                                    std::function<void()> work) = 0;
    /// Runs `work` on the main thread every `interval`, the first time one interval from now.
    virtual TimerClock::Timer every(std::chrono::microseconds interval,
                                    std::function<void()> work) = 0;
};

} // namespace vx
