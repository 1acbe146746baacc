/*
 * Checks the host's decision on each input event: apply it, or answer that it is a duplicate,
 * expired or denied. The ledger remembers recent identifiers, so an event sent twice takes effect
 * once, and the tests probe the edge of that window and what a new session does to it. Since every
 * decision can change the memory, the order of calls matters throughout.
 */
#include <gtest/gtest.h>

#include "VXProtocol/VXHostInputLedger.h"

namespace vx {
namespace {

using K = VXInputEventKind;
using S = VXInputAckStatus;
constexpr uint64_t now = 10'000;

TEST(VXHostInputLedger, Verdicts) {
    const struct {
        const char* name;
        uint64_t id;
        K kind;
        uint64_t deadline;
        bool allowed;
        S expected;
    } cases[] = {
        {"press in time", 7, K::press, now + 1, true, S::applied},
        {"same identifier, any kind", 7, K::release, 0, true, S::duplicate},
        {"late press", 8, K::press, now - 1, true, S::expired},
        {"late press again stays expired", 8, K::press, now + 5, true, S::expired},
        {"late release is applied", 9, K::release, now - 1, true, S::applied},
        {"late release-all is applied", 10, K::releaseAll, 1, true, S::applied},
        {"late text", 11, K::text, now - 1, true, S::expired},
        {"deadline equal to now", 12, K::press, now, true, S::applied},
        {"no deadline", 13, K::press, 0, true, S::applied},
        {"not allowed", 14, K::press, 0, false, S::denied},
        {"denied was not remembered", 14, K::press, 0, true, S::applied},
        {"not allowed, even a duplicate", 7, K::press, 0, false, S::denied},
        {"no identifier", 0, K::press, 0, true, S::applied},
        {"no identifier again", 0, K::press, 0, true, S::applied},
    };
    // One ledger serves all rows in order. Permission comes before memory, so 7 is denied although
    // it is known; memory comes before the deadline, so 8 stays expired although its second
    // deadline is still ahead. Denied events and identifier 0 are not remembered.
    VXHostInputLedger ledger;
    for (const auto& c : cases)
        EXPECT_EQ(ledger.decide(c.id, c.kind, c.deadline, now, c.allowed), c.expected) << c.name;
    EXPECT_EQ(ledger.stats(),
              (VXHostInputLedger::Stats{.applied = 8, .duplicates = 1, .expired = 3, .denied = 2}));
}

TEST(VXHostInputLedger, RemembersTheLast1024) {
    VXHostInputLedger ledger;
    // Enough identifiers to compact the order list several times on the way.
    const uint64_t count = 3 * 4096 + 1025;
    for (uint64_t id = 1; id <= count; ++id)
        ASSERT_EQ(ledger.decide(id, K::press, 0, now, true), S::applied);
    // With count at 13313 the window holds 12290 to 13313, which is 1024 identifiers.
    const uint64_t oldest = count - 1023;
    EXPECT_EQ(ledger.decide(oldest - 1, K::press, 0, now, true), S::applied);
    // That decision remembered oldest - 1 and forgot `oldest`.
    EXPECT_EQ(ledger.decide(oldest, K::press, 0, now, true), S::applied);
    // Starts at oldest + 2 because applying `oldest` again has pushed out oldest + 1.
    for (uint64_t id = oldest + 2; id <= count; ++id)
        ASSERT_EQ(ledger.decide(id, K::press, 0, now, true), S::duplicate) << id;
}

TEST(VXHostInputLedger, FirstOfAWindowPlusOneIsForgotten) {
    VXHostInputLedger ledger;
    for (uint64_t id = 1; id <= 1025; ++id)
        ledger.decide(id, K::press, 0, now, true);
    // These come before the check of 1, since applying 1 again would push out 2.
    for (uint64_t id = 2; id <= 1025; ++id)
        ASSERT_EQ(ledger.decide(id, K::press, 0, now, true), S::duplicate);
    EXPECT_EQ(ledger.decide(1, K::press, 0, now, true), S::applied);
}

TEST(VXHostInputLedger, SessionsKeepOrForgetTheWindow) {
    VXHostInputLedger ledger;
    EXPECT_FALSE(ledger.beginSession(5));
    ledger.decide(1, K::press, 0, now, true);
    EXPECT_TRUE(ledger.beginSession(5));
    EXPECT_EQ(ledger.decide(1, K::press, 0, now, true), S::duplicate);
    EXPECT_FALSE(ledger.beginSession(6));
    EXPECT_EQ(ledger.decide(1, K::press, 0, now, true), S::applied);
    // A session without an identifier matches no other, not even the next one without, so the
    // window is cleared both times.
    EXPECT_FALSE(ledger.beginSession(std::nullopt));
    EXPECT_EQ(ledger.decide(1, K::press, 0, now, true), S::applied);
    EXPECT_FALSE(ledger.beginSession(std::nullopt));
    EXPECT_EQ(ledger.decide(1, K::press, 0, now, true), S::applied);
    // The counts run on across sessions; only the remembered identifiers are cleared.
    EXPECT_EQ(ledger.stats().applied, 4);
    EXPECT_EQ(ledger.stats().duplicates, 1);
}

} // namespace
} // namespace vx
