/*
 * Feeds an OffChannelDetector hand-written arrival times and checks which silences it reports as
 * gaps, how many it counts and until when it holds. The detectors use a gap length of 60 ms and a
 * hold of 600 ms. A silence counts when it lasts at least the gap length and a ping came less than
 * a second before the last datagram ahead of it, or was that datagram.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VXHostKit/streaming/OffChannelDetector.h"

namespace vx {
namespace {

struct Datagram {
    uint64_t atUs;
    bool ping;
    bool gap; // what uplink answers
};

/// A ping at 1 s, ordinary datagrams every 50 ms (too close for gaps) up to lastUs, then one
/// after a silence at endUs.
std::vector<Datagram> pingThenSteady(uint64_t lastUs, uint64_t endUs, bool endIsGap = false) {
    std::vector<Datagram> v{{1'000'000, true, false}};
    for (uint64_t t = 1'050'000; t < lastUs; t += 50'000)
        v.push_back({t, false, false});
    // With lastUs at 1'999'999 the loop ends at 1'950'000 and this datagram follows 49'999 µs
    // later, so the only silence long enough for a gap is the one before endUs.
    v.push_back({lastUs, false, false});
    v.push_back({endUs, false, endIsGap});
    return v;
}

TEST(OffChannelDetector, GapsAfterRadioPings) {
    const struct {
        const char* name;
        std::vector<Datagram> uplink;
        int64_t gaps;
        uint64_t holdUntilUs;
    } cases[] = {
        {"a silence right after a ping is a gap",
         {{1'000'000, true, false}, {1'070'000, false, true}},
         1,
         1'670'000},
        {"a silence just short of the gap length is not",
         {{1'000'000, true, false}, {1'059'999, false, false}},
         0,
         0},
        {"exactly the gap length counts",
         {{1'000'000, true, false}, {1'060'000, false, true}},
         1,
         1'660'000},
        {"the same silence after ordinary datagrams only counts nothing",
         {{1'000'000, false, false}, {1'020'000, false, false}, {1'090'000, false, false}},
         0,
         0},
        {"a ping more than a second before the last datagram counts nothing",
         pingThenSteady(2'050'000, 2'150'000), 0, 0},
        {"a ping just under a second before the last datagram still counts",
         pingThenSteady(1'999'999, 2'100'000, true), 1, 2'700'000},
        {"a datagram that is not later than the last one counts nothing",
         {{1'000'000, true, false}, {900'000, false, false}, {900'000, true, false}},
         0,
         0},
        {"a ping that ends a gap counts it, and a later gap moves the hold",
         {{1'000'000, true, false},
          {1'080'000, true, true},
          {1'100'000, false, false},
          {1'300'000, false, true}},
         2,
         1'900'000},
        {"without a first datagram there is nothing to measure from",
         {{5'000'000, true, false}},
         0,
         0},
    };
    for (const auto& c : cases) {
        // State carries over from datagram to datagram, so each case needs its own detector. Holds
        // don't add up: with gaps ending at 1'080'000 and 1'300'000, the hold ends at 1'300'000 +
        // 600'000 = 1'900'000.
        OffChannelDetector d(60'000, 600'000);
        for (const Datagram& g : c.uplink)
            EXPECT_EQ(d.uplink(g.atUs, g.ping), g.gap) << c.name << " at " << g.atUs;
        EXPECT_EQ(d.gaps(), c.gaps) << c.name;
        EXPECT_EQ(d.holdUntilUs(), c.holdUntilUs) << c.name;
    }
}

TEST(OffChannelDetector, HoldsUntilTheEndOfTheWindow) {
    OffChannelDetector d(60'000, 600'000);
    EXPECT_FALSE(d.holding(0));
    d.uplink(1'000'000, true);
    ASSERT_TRUE(d.uplink(1'070'000, false));
    // The gap ended at 1'070'000, so the hold covers that instant and ends at 1'670'000, which is
    // itself outside.
    EXPECT_TRUE(d.holding(1'070'000));
    EXPECT_TRUE(d.holding(1'669'999));
    EXPECT_FALSE(d.holding(1'670'000));
}

} // namespace
} // namespace vx
