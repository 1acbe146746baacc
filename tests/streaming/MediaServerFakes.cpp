/*
 * Gives tests a clock that moves only when told to: scheduled work waits in a list and runs on the
 * thread that moves the time, ordered by due time and, on a tie, by when it was added. advance()
 * stops the clock at each due time on the way, while runLate() jumps to the end first, so overdue
 * work sees the late time. Both leave the running to run().
 */
#include "streaming/MediaServerFakes.h"

#include <algorithm>

namespace vx::test {

uint64_t StepClock::nowUs() {
    std::lock_guard lock(mutex_);
    return now_;
}

TimerClock::Timer StepClock::add(uint64_t delay, uint64_t interval, std::function<void()> work) {
    auto e = std::make_shared<Entry>();
    std::lock_guard lock(mutex_);
    e->due = now_ + delay;
    e->interval = interval;
    e->order = nextOrder_++;
    e->work = std::move(work);
    entries_.push_back(e);
    std::weak_ptr<Entry> weak = e;
    return Timer([weak] {
        if (auto entry = weak.lock()) entry->cancelled = true;
    });
}

TimerClock::Timer StepClock::after(std::chrono::microseconds delay, std::function<void()> work) {
    return add(uint64_t(std::max<int64_t>(delay.count(), 0)), 0, std::move(work));
}

TimerClock::Timer StepClock::every(std::chrono::microseconds interval,
                                      std::function<void()> work) {
    // run() takes an interval of 0 for one-shot work, so a repeating timer gets at least 1 µs.
    const uint64_t us = std::max<uint64_t>(uint64_t(interval.count()), 1);
    return add(us, us, std::move(work));
}

void StepClock::advance(std::chrono::microseconds d) {
    uint64_t target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + uint64_t(d.count());
    }
    run(target, false);
}

void StepClock::runLate(std::chrono::microseconds d) {
    uint64_t target;
    {
        std::lock_guard lock(mutex_);
        now_ += uint64_t(d.count());
        target = now_;
    }
    run(target, true);
}

void StepClock::run(uint64_t target, bool late) {
    for (;;) {
        std::shared_ptr<Entry> next;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(entries_, [](const auto& e) { return e->cancelled.load(); });
            for (auto& e : entries_) {
                if (e->due > target) continue;
                if (!next || e->due < next->due || (e->due == next->due && e->order < next->order))
                    next = e;
            }
            if (!next) {
                now_ = std::max(now_, target);
                return;
            }
            if (!late) now_ = std::max(now_, next->due);
            if (next->interval) {
                // Counted from the due time, not from now: a 10 ms timer run 35 ms late still
                // fires three times, for 10, 20 and 30 ms.
                next->due += next->interval;
            } else {
                std::erase(entries_, next);
            }
        }
        // The lock is free here, so the work can read the clock, add timers or cancel others; the
        // next round searches the list afresh.
        auto work = next->work;
        work();
    }
}

size_t StepClock::pending() const {
    std::lock_guard lock(mutex_);
    return size_t(std::ranges::count_if(entries_, [](const auto& e) { return !e->cancelled; }));
}

} // namespace vx::test
