#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/capability.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/DispatchQueue.h"
#include "device/PresentationQueue.h"
#include "platform/sched/ThreadPriority.h"
#include "support/ThreadScheduling.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

// libavcodec's slice threads wait for one another at every picture: one of them at a lower
// nice than the decoder's queue, while every core is taken, holds each picture until it is given
// a core. They start when the decoder opens, on whichever thread opens it.
TEST(PresentationQueue, TheDecodersOwnThreadsRunAtItsQueuesRaisedNice) {
    if (!test::haveCapability(CAP_SYS_NICE)) GTEST_SKIP() << "needs CAP_SYS_NICE";
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no slice threads";
    DispatchQueue deviceQueue("vx.test.device");
    device::PresentationQueue presentation(deviceQueue, 0ms, [] {});
    std::set<pid_t> before;
    for (const auto& [tid, s] : test::allThreads())
        before.insert(tid);
    ASSERT_EQ(presentation.start(), std::nullopt);
    ASSERT_TRUE(presentation.decoding());
    std::vector<int> started;
    for (const auto& [tid, s] : test::allThreads())
        if (!before.contains(tid)) started.push_back(s.nice);
    ASSERT_FALSE(started.empty());
    EXPECT_THAT(started, ::testing::Each(ThreadPriority::kNice));
}

} // namespace
} // namespace vx
