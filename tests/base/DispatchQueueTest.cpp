#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/DispatchQueue.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(DispatchQueue, RunsWorkInOrderOnItsOwnThread) {
    DispatchQueue q("vx.test");
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i)
        q.async([&seen, i] { seen.push_back(i); });
    bool onQueue = q.sync([&q] { return q.isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(q.isCurrent());
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
}

TEST(DispatchQueue, SyncRefusesToRunOnItsOwnQueue) {
    DispatchQueue q("vx.test");
    bool threw = q.sync([&q] {
        try {
            q.sync([] {});
        } catch (const std::logic_error&) {
            return true;
        }
        return false;
    });
    EXPECT_TRUE(threw);
}

// Nothing runs on a stopped queue any more, so waiting for work there would never end.
TEST(DispatchQueue, SyncRefusesToWaitOnAStoppedQueue) {
    DispatchQueue q("vx.test");
    q.stop();
    EXPECT_THROW(q.sync([] { return 1; }), std::logic_error);
}

TEST(DispatchQueue, TimersFireAndCancel) {
    DispatchQueue q("vx.test");
    std::mutex m;
    std::condition_variable cv;
    int once = 0;
    std::atomic<int> ticks{0};
    std::atomic<int> cancelledRuns{0};

    q.after(1ms, [&] {
        std::lock_guard l(m);
        ++once;
        cv.notify_all();
    });
    auto cancelled = q.after(20ms, [&] { ++cancelledRuns; });
    cancelled.cancel();
    DispatchTimer repeating;
    repeating = q.every(1ms, [&] {
        if (++ticks == 3) {
            std::lock_guard l(m);
            cv.notify_all();
        }
    });
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return once == 1 && ticks >= 3; }));
    }
    repeating.cancel();
    q.sync([] {}); // the cancellation has been applied on the queue
    int after = ticks;
    // Timers run in the order of their deadlines: once a later one ran, the cancelled one-shot
    // (due 20 ms after the start) and thirty turns of the 1 ms timer would have run before it.
    std::promise<void> later;
    q.after(30ms, [&later] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ticks, after);
    EXPECT_EQ(cancelledRuns, 0);
    EXPECT_FALSE(repeating.isActive());
}

// Once the queue is destroyed its thread is gone, so nothing of it can run later: the pending
// work has not run and has been let go.
TEST(DispatchQueue, DestructionDropsPendingTimers) {
    std::atomic<int> runs{0};
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
        DispatchQueue q("vx.test");
        q.after(50ms, [&runs, held] { ++runs; });
        held.reset();
    }
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(watch.expired());
}

// A caller waiting in sync when the queue stops is released with an error; its work never runs.
// The queue is stopped here by the work ahead of it, from its own thread; the next test stops it
// from another thread while that work still runs.
TEST(DispatchQueue, SyncCallersWaitingWhenTheQueueStopsAreReleased) {
    auto q = std::make_unique<DispatchQueue>("vx.test");
    std::promise<void> waiting;
    auto waitingNow = waiting.get_future();
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto result = outcome->get_future();
    std::atomic<bool> ran{false};
    q->async([&] {
        waitingNow.wait();
        // The caller is inside sync once it said so; a moment more lets it reach the wait.
        std::this_thread::sleep_for(20ms);
        q->stop();
    });
    std::thread caller([&q, &ran, &waiting, outcome] {
        waiting.set_value();
        try {
            q->sync([&ran] { ran = true; });
            outcome->set_value("ran");
        } catch (const DispatchQueueStopped&) {
            outcome->set_value("released");
        } catch (const std::logic_error&) {
            outcome->set_value("refused"); // reached sync only after the stop: released too
        }
    });
    // A caller waiting for ever is the fault: leave it behind rather than hang the suite.
    if (result.wait_for(5s) != std::future_status::ready) {
        caller.detach();
        (void)q.release();
        FAIL() << "a sync caller was left waiting after the queue stopped";
    }
    caller.join();
    EXPECT_NE(result.get(), "ran");
    EXPECT_FALSE(ran);
}

TEST(DispatchQueue, StoppingFromAnotherThreadReleasesCallersQueuedBehindTheRunningWork) {
    DispatchQueue q("vx.test");
    std::promise<void> started;
    q.async([&] {
        started.set_value();
        // Runs on until the stop has begun, so that the sync behind it is never reached.
        while (!q.context().stopped())
            std::this_thread::yield();
    });
    started.get_future().wait();
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto result = outcome->get_future();
    std::thread caller([&q, outcome] {
        try {
            q.sync([] { return 1; });
            outcome->set_value("ran");
        } catch (const DispatchQueueStopped&) {
            outcome->set_value("released");
        } catch (const std::logic_error&) {
            outcome->set_value("refused");
        }
    });
    std::this_thread::sleep_for(20ms); // lets the caller reach its wait before the stop
    std::thread stopper([&q] { q.stop(); });
    stopper.join();
    if (result.wait_for(5s) != std::future_status::ready) {
        caller.detach();
        FAIL() << "a sync caller was left waiting after the queue stopped";
    }
    caller.join();
    EXPECT_NE(result.get(), "ran");
}

// Work that destroys its own queue (an owner freeing what it owns from its callback): the queue
// cannot join its own thread, and the io_context that thread is still inside must outlive it.
TEST(DispatchQueue, WorkMayDestroyItsOwnQueue) {
    auto* q = new DispatchQueue("vx.test");
    auto destroyed = std::make_shared<std::promise<void>>();
    auto done = destroyed->get_future();
    std::promise<void> returned;
    std::shared_future<void> back = returned.get_future().share();
    q->async([q, destroyed, back] {
        delete q;
        destroyed->set_value();
        back.wait(); // the test has moved on; returning now re-enters the io_context
    });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    returned.set_value();
}

// The same from stop: stop on the queue's thread, then destruction from another thread while
// that work has not yet returned.
TEST(DispatchQueue, StopFromItsOwnThreadThenDestructionElsewhereIsSafe) {
    auto q = std::make_unique<DispatchQueue>("vx.test");
    auto stopped = std::make_shared<std::promise<void>>();
    auto stoppedNow = stopped->get_future();
    std::promise<void> gone;
    std::shared_future<void> goneNow = gone.get_future().share();
    q->async([queue = q.get(), stopped, goneNow] {
        queue->stop();
        stopped->set_value();
        goneNow.wait();
    });
    ASSERT_EQ(stoppedNow.wait_for(5s), std::future_status::ready);
    q.reset();
    gone.set_value();
}

} // namespace
} // namespace vx
