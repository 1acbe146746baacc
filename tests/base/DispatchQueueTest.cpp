#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/DispatchQueue.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(DispatchQueue, RunsWorkInOrderOnItsOwnThread) {
    DispatchQueue q("vx.test");
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i) q.async([&seen, i] { seen.push_back(i); });
    bool onQueue = q.sync([&q] { return q.isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(q.isCurrent());
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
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
    q.sync([] {});  // the cancellation has been applied on the queue
    int after = ticks;
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(ticks, after);
    EXPECT_EQ(cancelledRuns, 0);
    EXPECT_FALSE(repeating.isActive());
}

TEST(DispatchQueue, DestructionDropsPendingTimers) {
    std::atomic<int> runs{0};
    {
        DispatchQueue q("vx.test");
        q.after(50ms, [&] { ++runs; });
    }
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace vx
