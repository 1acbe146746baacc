#pragma once
// The one seam through which the link's owners read the time and arm timers. The system clock
// reads MonoClock and runs its timers on the owner's queue; tests put a clock in its place that
// they move by hand, so that timeouts, lingers, reopen delays and time-to-live rules are checked
// without waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/DispatchQueue.h"

namespace vx {

class TimerClock {
public:
    /// Cancels its timer; cancelling twice, or a timer that already ran, does nothing.
    class Timer {
    public:
        Timer() = default;
        explicit Timer(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
        void cancel() {
            auto c = std::move(cancel_);
            cancel_ = nullptr;
            if (c) c();
        }
        explicit operator bool() const { return static_cast<bool>(cancel_); }

    private:
        std::function<void()> cancel_;
    };

    virtual ~TimerClock() = default;

    /// Microseconds of the clock; the system clock is MonoClock.
    virtual uint64_t nowUs() = 0;
    /// Runs `work` on the owner's queue once, `delay` from now.
    virtual Timer after(std::chrono::microseconds delay, std::function<void()> work) = 0;
    /// Runs `work` on the owner's queue every `interval`, the first time one interval from now.
    virtual Timer every(std::chrono::microseconds interval, std::function<void()> work) = 0;

    /// The real clock, with timers on `queue`.
    static std::shared_ptr<TimerClock> system(DispatchQueue& queue);
};

} // namespace vx
