#pragma once
// Time and timers of a device-side client. The system clock runs its timers on the client's
// queue and reads the raw uptime clock; tests put a clock in its place that they move by hand,
// so that reopen delays, stability periods and time-to-live rules are checked without waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/DispatchQueue.h"

namespace vx {

class VXClientClock {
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

    virtual ~VXClientClock() = default;

    /// Microseconds of the clock; the system clock is MonoClock.
    virtual uint64_t nowUs() = 0;
    /// Runs `work` on the client's queue once, `delay` from now.
    virtual Timer after(std::chrono::microseconds delay, std::function<void()> work) = 0;
    /// Runs `work` on the client's queue every `interval`, the first time one interval from now.
    virtual Timer every(std::chrono::microseconds interval, std::function<void()> work) = 0;

    /// The real clock, with timers on `queue`.
    static std::shared_ptr<VXClientClock> system(DispatchQueue& queue);
};

} // namespace vx
