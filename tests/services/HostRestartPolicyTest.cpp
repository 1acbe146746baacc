// Exit classification and the restart policy's answers on a hand-moved uptime.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VXHostKit/services/HostRestartPolicy.h"

namespace vx {
namespace {

using Decision = HostRestartPolicy::Decision;

// Pins which endings count as crashes. Codes 0, 1 and 2 do not, nor do signals 1, 2, 9 and 15; the
// other codes and signals listed here do. The supervisor tests rely on this for exit 2 and for
// SIGKILL.
TEST(HostExitTest, CrashesAndDescriptions) {
    struct Case {
        HostExit exit;
        bool crash;
        std::string description;
    };
    const std::vector<Case> cases{
        {{0, false}, false, "código 0"},    {{1, false}, false, "código 1"},
        {{2, false}, false, "código 2"},    {{3, false}, true, "código 3"},
        {{255, false}, true, "código 255"}, {{15, true}, false, "sinal 15"},
        {{9, true}, false, "sinal 9"},      {{2, true}, false, "sinal 2"},
        {{1, true}, false, "sinal 1"},      {{11, true}, true, "sinal 11"},
        {{6, true}, true, "sinal 6"},       {{0, true}, true, "sinal 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.exit.isCrash(), c.crash);
        EXPECT_EQ(c.exit.description(), c.description);
    }
    EXPECT_EQ((HostExit{11, true}), (HostExit{11, true}));
    // The same number as a signal and as an exit code are different exits.
    EXPECT_NE((HostExit{11, true}), (HostExit{11, false}));
}

// The first argument is the current time and the second how long the process had run, in seconds.
// Each restart within the window doubles the delay: 1, 2, 4, 8, 16. The sixth request finds five
// on record and is refused.
TEST(HostRestartPolicyTest, DoublesTheDelayThenGivesUpWithinTheWindow) {
    HostRestartPolicy policy;
    EXPECT_EQ(policy.decide(100, 5), Decision::restart(1, 1));
    EXPECT_EQ(policy.decide(102, 5), Decision::restart(2, 2));
    EXPECT_EQ(policy.decide(110, 5), Decision::restart(4, 3));
    EXPECT_EQ(policy.decide(120, 5), Decision::restart(8, 4));
    EXPECT_EQ(policy.decide(130, 5), Decision::restart(16, 5));
    EXPECT_EQ(policy.decide(140, 5), Decision::giveUp());
    EXPECT_EQ(policy.recent(), (std::vector<double>{100, 102, 110, 120, 130}));
    // Giving up records nothing, so asking again still gives up.
    EXPECT_EQ(policy.decide(141, 5), Decision::giveUp());
    EXPECT_EQ(policy.recent().size(), 5u);
}

TEST(HostRestartPolicyTest, CountsARestartExactlyOneWindowAgo) {
    HostRestartPolicy policy;
    policy.maxRestarts = 1;
    ASSERT_EQ(policy.decide(1000, 1), Decision::restart(1, 1));
    // 1600 - 1000 = 600 is still inside the default window, so the one allowed restart is used up.
    // Half a second later it has aged out and counting begins at 1 again.
    EXPECT_EQ(policy.decide(1600, 1), Decision::giveUp());
    EXPECT_EQ(policy.decide(1600.5, 1), Decision::restart(1, 1));
    EXPECT_EQ(policy.recent(), (std::vector<double>{1600.5}));
}

TEST(HostRestartPolicyTest, AHealthyRunOrAResetStartsAgain) {
    HostRestartPolicy policy;
    for (double t : {10.0, 11.0, 12.0})
        policy.decide(t, 1);
    // A run of 119.9 is too short to count as healthy, so this is the fourth restart, with delay
    // 8.
    EXPECT_EQ(policy.decide(13, 119.9), Decision::restart(8, 4));
    // At 120 the run is healthy and the record is cleared. Age cannot explain it: the restart at
    // 10 is only 290 old, well inside the window.
    EXPECT_EQ(policy.decide(300, 120), Decision::restart(1, 1));

    policy.decide(301, 1);
    policy.reset();
    EXPECT_TRUE(policy.recent().empty());
    EXPECT_EQ(policy.decide(302, 1), Decision::restart(1, 1));
}

TEST(HostRestartPolicyTest, OtherSettingsCapTheDelay) {
    HostRestartPolicy policy;
    policy.maxRestarts = 8;
    policy.baseDelay = 5;
    std::vector<double> delays;
    for (int i = 0; i < 8; ++i)
        delays.push_back(policy.decide(i, 0).after);
    // The fourth delay would be 40, but it is capped at 30, and so are those after it.
    EXPECT_EQ(delays, (std::vector<double>{5, 10, 20, 30, 30, 30, 30, 30}));
    // All eight restarts are still inside the window, so the ninth is refused whatever the delay.
    EXPECT_EQ(policy.decide(9, 0), Decision::giveUp());
}

TEST(HostRestartPolicyTest, Equality) {
    // Two refusals are equal whatever their delay and attempt hold; restarts compare both.
    EXPECT_EQ(Decision::giveUp(), (Decision{Decision::Kind::giveUp, 3, 4}));
    EXPECT_NE(Decision::restart(1, 1), Decision::restart(2, 1));
    EXPECT_NE(Decision::restart(1, 1), Decision::restart(1, 2));
    HostRestartPolicy a, b;
    EXPECT_EQ(a, b);
    // The recorded restarts take part in equality, and so do the settings, as the changed window
    // shows below.
    a.decide(1, 1);
    EXPECT_NE(a, b);
    a.reset();
    EXPECT_EQ(a, b);
    b.window = 60;
    EXPECT_NE(a, b);
}

} // namespace
} // namespace vx
