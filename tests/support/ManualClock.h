#pragma once
// A clock for tests of owners that take the TimerClock seam.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/TimerClock.h"

namespace vx::test {

/// Time that moves only when a test says so. Timers run inside `advance`, which the test calls
/// on the owner's queue, so that they run there as real ones would.
class ManualClock final : public TimerClock {
public:
    explicit ManualClock(uint64_t startUs = 1'000'000'000) : now_(startUs) {}

    uint64_t nowUs() override;
    Timer after(std::chrono::microseconds delay, std::function<void()> work) override;
    Timer every(std::chrono::microseconds interval, std::function<void()> work) override;

    /// Moves the time on by `d`, running the timers that fall due in the order of their due
    /// times, each at its own time. Returns how many one-shot timers ran.
    int advance(std::chrono::microseconds d);
    /// Moves the time on by `d` without running anything, then runs what fell due, late: a
    /// queue that was busy. Returns how many one-shot timers ran.
    int runLate(std::chrono::microseconds d);
    /// Timers armed and not yet run or cancelled.
    size_t pending() const;
    /// Repeating timers not cancelled.
    int repeating() const;
    /// Every delay asked for with `after`, in order.
    std::vector<std::chrono::microseconds> requested() const;

private:
    struct Entry {
        uint64_t due = 0;
        uint64_t interval = 0; // 0: once
        uint64_t order = 0;
        std::function<void()> work;
        std::atomic<bool> cancelled{false};
    };
    Timer add(uint64_t delay, uint64_t interval, std::function<void()> work);
    /// Runs every timer due by `target`; with `late`, all at the current time.
    int run(uint64_t target, bool late);

    mutable std::mutex mutex_;
    uint64_t now_;
    uint64_t nextOrder_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::vector<std::chrono::microseconds> requested_;
};

} // namespace vx::test
