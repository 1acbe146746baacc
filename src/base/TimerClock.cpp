/*
 * Supplies the real TimerClock: time comes from MonoClock, timers from the given DispatchQueue,
 * and each queue timer goes back to the caller inside a Timer that cancels it.
 */
#include "base/TimerClock.h"

#include "base/MonoClock.h"

namespace vx {

namespace {

class SystemClock final : public TimerClock {
public:
    explicit SystemClock(DispatchQueue& queue) : queue_(queue) {}

    uint64_t nowUs() override { return MonoClock::nowUs(); }

    Timer after(std::chrono::microseconds delay, std::function<void()> work) override {
        return wrap(queue_.after(delay, std::move(work)));
    }
    Timer every(std::chrono::microseconds interval, std::function<void()> work) override {
        return wrap(queue_.every(interval, std::move(work)));
    }

private:
    static Timer wrap(DispatchTimer timer) {
        // The closure holds its own handle; mutable lets it call cancel() on that copy.
        return Timer([timer]() mutable { timer.cancel(); });
    }
    // Held by reference, so the queue must outlive this clock.
    DispatchQueue& queue_;
};

} // namespace

std::shared_ptr<TimerClock> TimerClock::system(DispatchQueue& queue) {
    return std::make_shared<SystemClock>(queue);
}

} // namespace vx
