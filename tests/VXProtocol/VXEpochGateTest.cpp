/*
 * Checks how a gate sorts incoming epochs into current, previous, future and stale. Advancing
 * turns the old epoch into the previous one, which stays accepted until its grace ends or commit
 * drops it. The time is an argument of each check, so the grace is tested without waiting. A short
 * test at the end covers the wrapping epoch of a session identity.
 */
#include <gtest/gtest.h>

#include "VXProtocol/VXEpochGate.h"
#include "VXProtocol/VXSessionIdentity.h"

namespace vx {
namespace {

using V = VXEpochGate::Verdict;

TEST(VXEpochGate, JudgesCurrentFutureAndStaleByWrappingDifference) {
    // The verdict follows epoch - current in 32 bits: 0 is current, 1 to 0x7FFFFFFF is future, the
    // rest is stale. From 4294967295 to 0 the difference is 1, hence future.
    const struct {
        uint32_t current, epoch;
        V verdict;
    } cases[] = {
        {10, 10, V::current},
        {10, 11, V::future},
        {10, 9, V::stale},
        {4294967295u, 0, V::future},
        {0, 4294967295u, V::stale},
        {10, 10 + 0x7FFFFFFFu, V::future}, // largest forward distance
        {10, 10 + 0x80000000u, V::stale},  // half the circle reads as behind
    };
    for (const auto& c : cases) {
        VXEpochGate gate(c.current);
        EXPECT_EQ(gate.check(c.epoch, 0), c.verdict) << c.current << " judging " << c.epoch;
        EXPECT_EQ(gate.staleRejected(), c.verdict == V::stale ? 1 : 0);
    }
}

TEST(VXEpochGate, PreviousEpochIsAcceptedUntilItsGraceEnds) {
    VXEpochGate gate(10);
    ASSERT_TRUE(gate.advance(11, 1000, 500));
    EXPECT_EQ(gate.current(), 11u);
    EXPECT_EQ(gate.check(11, 1000), V::current);
    EXPECT_EQ(gate.check(10, 1000), V::previous);
    EXPECT_EQ(gate.check(10, 1499), V::previous);
    EXPECT_EQ(gate.staleRejected(), 0);
    // The grace ends at 1000 + 500, and that instant is already outside it.
    EXPECT_EQ(gate.check(10, 1500), V::stale);
    EXPECT_EQ(gate.check(9, 1000), V::stale);
    EXPECT_EQ(gate.staleRejected(), 2);

    EXPECT_FALSE(gate.advance(11, 2000, 500)); // not newer
    EXPECT_FALSE(gate.advance(10, 2000, 500));
    EXPECT_EQ(gate.current(), 11u);
}

TEST(VXEpochGate, CommitForgetsThePreviousEpoch) {
    VXEpochGate gate(10);
    gate.advance(11, 1000, 500);
    gate.commit();
    EXPECT_EQ(gate.check(10, 1000), V::stale);
    EXPECT_EQ(gate.check(10, 0), V::stale);
}

TEST(VXEpochGate, AdvancesAcrossTheWrapAndSaturatesTheGrace) {
    VXEpochGate gate(4294967295u);
    EXPECT_EQ(gate.check(0, 0), V::future);
    // Without saturation the end would wrap to 89, and the old epoch would be refused at once.
    ASSERT_TRUE(gate.advance(0, UINT64_MAX - 10, 100));
    EXPECT_EQ(gate.current(), 0u);
    // The grace runs to the end of time rather than wrapping to the past.
    EXPECT_EQ(gate.check(4294967295u, UINT64_MAX - 1), V::previous);
    EXPECT_EQ(gate.check(4294967295u, UINT64_MAX), V::stale);
}

TEST(VXEpochGate, EqualityComparesEveryField) {
    VXEpochGate a(5), b(5);
    EXPECT_EQ(a, b);
    a.advance(6, 0, 10);
    b.advance(6, 0, 11);
    EXPECT_NE(a, b);
    // Until here the gates differ only in when the grace ends, 10 against 11; commit clears that
    // along with the previous epoch.
    a.commit();
    b.commit();
    EXPECT_EQ(a, b);
    b.check(1, 0);
    EXPECT_NE(a, b); // stale count differs
}

TEST(VXSessionIdentity, NextEpochWraps) {
    VXSessionIdentity id(7, 4294967294u);
    EXPECT_EQ(id.nextEpoch(), 4294967295u);
    EXPECT_EQ(id.nextEpoch(), 0u);
    EXPECT_EQ(id, VXSessionIdentity(7, 0));
    EXPECT_NE(id, VXSessionIdentity(8, 0));
}

} // namespace
} // namespace vx
