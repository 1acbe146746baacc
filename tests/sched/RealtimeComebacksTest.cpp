// Each demoted thread comes back on its own time, on a clock moved by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/sched/RealtimeComebacks.h"
#include "platform/sched/ThreadPriority.h"
#include "support/ManualClock.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(RealtimeComebacks, EachDemotedThreadComesBackOnItsOwnTime) {
    constexpr uint64_t back = ThreadPriority::kComebackUs / 1'000'000;
    const struct {
        const char* name;
        // Seconds from the start at which each thread is demoted, in order.
        std::vector<std::pair<uint64_t, std::string>> demotions;
        // Seconds at which each thread comes back, in order.
        std::vector<std::pair<uint64_t, std::string>> returns;
    } cases[] = {
        {"one", {{0, "a"}}, {{back, "a"}}},
        {"a second while the first waits", {{0, "a"}, {30, "b"}}, {{back, "a"}, {30 + back, "b"}}},
        {"two at once", {{5, "a"}, {5, "b"}}, {{5 + back, "a"}, {5 + back, "b"}}},
        {"the same thread again after its return",
         {{0, "a"}, {back + 10, "a"}},
         {{back, "a"}, {2 * back + 10, "a"}}},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<test::ManualClock>();
        const uint64_t startUs = clock->nowUs();
        auto seconds = [&](uint64_t us) { return (us - startUs) / 1'000'000; };
        // The threads' table as ThreadPriority keeps it: when each was last demoted, and whether
        // it is back.
        std::map<std::string, uint64_t> demotedAt;
        auto comebacks = RealtimeComebacks::make(clock, [&](uint64_t nowUs) {
            std::vector<std::string> out;
            for (auto it = demotedAt.begin(); it != demotedAt.end();) {
                if (nowUs - it->second >= ThreadPriority::kComebackUs) {
                    out.push_back(it->first);
                    it = demotedAt.erase(it);
                } else {
                    ++it;
                }
            }
            return out;
        });
        std::vector<std::pair<uint64_t, std::string>> returns;
        comebacks->returned = [&](const std::string& name) {
            returns.emplace_back(seconds(clock->nowUs()), name);
        };
        for (const auto& [at, name] : c.demotions) {
            clock->advance(std::chrono::microseconds(startUs + at * 1'000'000 - clock->nowUs()));
            demotedAt[name] = clock->nowUs();
            comebacks->demoted();
        }
        clock->advance(std::chrono::microseconds(3 * ThreadPriority::kComebackUs));
        EXPECT_EQ(returns, c.returns) << c.name;
    }
}

} // namespace
} // namespace vx
