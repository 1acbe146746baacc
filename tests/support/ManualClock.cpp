/*
 * Keeps a hand-driven time and a list of timers, and runs due work on the thread that calls
 * advance or runLate. Both compute a target and hand it to run, which picks one timer at a time
 * under the mutex and calls its work with the mutex released.
 */
#include "support/ManualClock.h"

#include <algorithm>

namespace vx::test {

uint64_t ManualClock::nowUs() {
    std::lock_guard lock(mutex_);
    return now_;
}

TimerClock::Timer ManualClock::add(uint64_t delay, uint64_t interval, std::function<void()> work) {
    auto e = std::make_shared<Entry>();
    std::lock_guard lock(mutex_);
    e->due = now_ + delay;
    e->interval = interval;
    e->order = nextOrder_++;
    e->work = std::move(work);
    entries_.push_back(e);
    std::weak_ptr<Entry> weak = e;
    // The handle holds a weak reference, so cancelling after a one-shot has run does nothing.
    // Cancelling just sets a flag; the entry is removed on a later pass of run.
    return Timer([weak] {
        if (auto entry = weak.lock()) entry->cancelled = true;
    });
}

TimerClock::Timer ManualClock::after(std::chrono::microseconds delay, std::function<void()> work) {
    // Listed once it can run, so that a test seeing the request can move the clock past it.
    Timer timer = add(uint64_t(std::max<int64_t>(delay.count(), 0)), 0, std::move(work));
    std::lock_guard lock(mutex_);
    requested_.push_back(delay);
    return timer;
}

TimerClock::Timer ManualClock::every(std::chrono::microseconds interval,
                                     std::function<void()> work) {
    // At least 1, because an interval of 0 marks a one-shot entry.
    uint64_t us = std::max<uint64_t>(uint64_t(interval.count()), 1);
    return add(us, us, std::move(work));
}

int ManualClock::advance(std::chrono::microseconds d) {
    uint64_t target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + uint64_t(d.count());
    }
    return run(target, false);
}

int ManualClock::runLate(std::chrono::microseconds d) {
    uint64_t target;
    {
        std::lock_guard lock(mutex_);
        now_ += uint64_t(d.count());
        target = now_;
    }
    return run(target, true);
}

// From time 0 with a 10 µs repeating timer, advance(35) runs it at 10, 20 and 30 and ends at 35,
// while runLate(35) runs it three times at 35. The list is searched afresh each time, so work that
// adds a timer due by the target has it run in the same call.
int ManualClock::run(uint64_t target, bool late) {
    int ran = 0;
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
                return ran;
            }
            if (!late) now_ = std::max(now_, next->due);
            // Rearmed or removed before the work runs, so that the work sees the list already up
            // to date.
            if (next->interval) {
                next->due += next->interval;
            } else {
                std::erase(entries_, next);
            }
        }
        if (!next->interval) ++ran;
        auto work = next->work; // a repeating timer may be cancelled from inside its work
        work();
    }
}

int ManualClock::repeating() const {
    std::lock_guard lock(mutex_);
    return int(std::ranges::count_if(
        entries_, [](const auto& e) { return e->interval && !e->cancelled.load(); }));
}

size_t ManualClock::pending() const {
    std::lock_guard lock(mutex_);
    // Repeating timers count here as well.
    return size_t(std::ranges::count_if(entries_, [](const auto& e) { return !e->cancelled; }));
}

std::vector<std::chrono::microseconds> ManualClock::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

} // namespace vx::test
