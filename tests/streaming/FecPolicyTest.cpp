/*
 * Feeds FecPolicy with receiver reports and checks the smoothed loss it derives, when it switches
 * parity on and off, and how many parity packets it then grants. ReceiverCounters turns
 * per-interval numbers into the running counters a device would report, so the policy has to work
 * from differences between successive reports. The first report therefore just sets the starting
 * point, and each test sends one before expecting a loss. Tables pin exact values, and seeded
 * random runs check the bounds.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "VXHostKit/streaming/FecPolicy.h"
#include "streaming/ReceiverCounters.h"

// g++ 12 warns when a designated initializer leaves members at their defaults, which is what the
// tables below mean to do.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vx {
namespace {

using test::Interval;
using test::ReceiverCounters;

/// The media server's settings.
FecPolicy serverPolicy(bool enabled = true) {
    // The loss that switches parity on and the loss below which ordinary frames get none are both
    // 0.01 here; 32 is the smallest ordinary frame that gets parity.
    return FecPolicy(enabled, 0.01, 32, 0.01);
}

/// A policy whose smoothed loss went from 0 to lost / 500 with one report of 100 packets.
FecPolicy withLoss(int64_t lostOfHundred, uint32_t jitterUs = 0, bool enabled = true) {
    FecPolicy p = serverPolicy(enabled);
    ReceiverCounters device;
    // The first report is the baseline. The second then carries a loss of lost / 100, of which a
    // fifth enters the average: 25 lost gives 0.25 / 5 = 0.05.
    p.observe(device.next({}), 1'000);
    p.observe(
        device.next({.received = 100 - lostOfHundred, .lost = lostOfHundred, .jitterUs = jitterUs}),
        2'000);
    return p;
}

TEST(FecPolicy, SmoothedRealLossSwitchesParityOnAndOff) {
    // One report and the state expected after it. A holdUntilUs of 0 means no hold is requested
    // before the report, and held is the running total of held reports, not the number for this
    // step.
    struct Step {
        Interval in;
        uint64_t holdUntilUs = 0;
        double loss;
        bool active;
        int64_t held = 0;
    };
    // A report's loss is (lost - delayed) / (received + lost), never below zero. With 16 received,
    // 6 lost and 1 delayed that is 5 / 22, and a fifth of it enters the average. The 19-packet
    // report is dropped rather than carried over: the next one gives 4 / 20 / 5 = 0.04 exactly.
    // Starting at 0xFFFFFFF0, 16 more packets wrap a 32-bit counter to zero, so differences must
    // be taken modulo 2^32.
    const struct {
        const char* name;
        uint32_t counterStart;
        std::vector<Step> steps;
    } cases[] = {
        {"a first report only stores itself",
         0,
         {{.in = {.received = 0, .lost = 500}, .loss = 0, .active = false}}},
        {"19 expected packets change nothing; 20 do",
         0,
         {{.in = {}, .loss = 0, .active = false},
          {.in = {.received = 15, .lost = 4}, .loss = 0, .active = false},
          {.in = {.received = 16, .lost = 4}, .loss = 0.04, .active = true}}},
        {"packets that turned up late are not lost, across the counters' wrap",
         0xFFFF'FFF0,
         {{.in = {}, .loss = 0, .active = false},
          {.in = {.received = 16, .lost = 4, .delayed = 4}, .loss = 0, .active = false},
          {.in = {.received = 16, .lost = 4, .delayed = 5}, .loss = 0, .active = false},
          {.in = {.received = 16, .lost = 6, .delayed = 1}, .loss = 5.0 / 22 / 5, .active = true}}},
        {"a report going backwards replaces the previous one without changing the loss",
         1000,
         {{.in = {}, .loss = 0, .active = false},
          {.in = {.received = -50}, .loss = 0, .active = false},
          {.in = {.received = 16, .lost = 4}, .loss = 0.04, .active = true}}},
        {"reports during an off-channel hold are counted, not used, and still compared with",
         0,
         {{.in = {}, .loss = 0, .active = false},
          {.in = {.received = 50, .lost = 50},
           .holdUntilUs = 3'001,
           .loss = 0,
           .active = false,
           .held = 1},
          {.in = {.received = 50, .lost = 50}, .loss = 0, .active = false, .held = 2},
          {.in = {.received = 16, .lost = 4}, .loss = 0.04, .active = true, .held = 2}}},
        {"parity goes off once the loss has halved below the threshold",
         0,
         {{.in = {}, .loss = 0, .active = false},
          {.in = {.received = 75, .lost = 25}, .loss = 0.05, .active = true},
          // Each clean report keeps four fifths: 0.05 * 0.8^n falls under 0.005 at n = 11.
          {.in = {.received = 100}, .loss = 0.04, .active = true},
          {.in = {.received = 100}, .loss = 0.032, .active = true},
          {.in = {.received = 100}, .loss = 0.0256, .active = true},
          {.in = {.received = 100}, .loss = 0.02048, .active = true},
          {.in = {.received = 100}, .loss = 0.016384, .active = true},
          {.in = {.received = 100}, .loss = 0.0131072, .active = true},
          {.in = {.received = 100}, .loss = 0.01048576, .active = true},
          {.in = {.received = 100}, .loss = 0.008388608, .active = true},
          {.in = {.received = 100}, .loss = 0.0067108864, .active = true},
          {.in = {.received = 100}, .loss = 0.00536870912, .active = true},
          {.in = {.received = 100}, .loss = 0.004294967296, .active = false},
          // Back on only at the full threshold again.
          {.in = {.received = 96, .lost = 4}, .loss = 0.0114359738368, .active = true}}},
    };
    for (const auto& c : cases) {
        FecPolicy p = serverPolicy();
        ReceiverCounters device(c.counterStart);
        uint64_t now = 1'000;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(::testing::Message() << c.name << ", report " << i);
            // The hold must be set before the report it should catch. Reports come at 1000, 2000,
            // 3000 and so on, so a hold until 3001 set before the second catches the second and
            // third, and the fourth at 4000 counts again. That one yields 0.04 because the held
            // reports still moved the baseline.
            if (s.holdUntilUs) p.holdForOffChannel(s.holdUntilUs);
            p.observe(device.next(s.in), now);
            now += 1'000;
            EXPECT_NEAR(p.loss(), s.loss, 1e-12);
            EXPECT_EQ(p.active(), s.active);
            EXPECT_EQ(p.heldReports(), s.held);
        }
    }
}

// Jitter is taken even where the loss is left alone: from the first report, and from one that is
// both held and going backwards.
TEST(FecPolicy, TakesTheJitterOfEveryReport) {
    FecPolicy p = serverPolicy();
    ReceiverCounters device;
    p.observe(device.next({.jitterUs = 7'000}), 1'000);
    EXPECT_EQ(p.jitterUs(), 7'000);
    p.holdForOffChannel(10'000);
    p.observe(device.next({.received = -1, .jitterUs = 9'000}), 2'000);
    EXPECT_EQ(p.jitterUs(), 9'000);
}

// The count is the data packets times a rate, rounded up and limited to 255. A frame's rate is
// twice the loss, up to 20 %; a resync's lies between 5 % and 30 %. Jitter multiplies the rate by
// 1 + jitter / 20 ms, at most 2. For a frame at 5 % loss with 20 ms of jitter, 40 packets give 40
// x 0.1 x 2 = 8. Four lost of a hundred smooth to 0.008, under the threshold, so parity stays off.
TEST(FecPolicy, ParityCounts) {
    const struct {
        const char* name;
        int64_t lostOfHundred; // smoothed loss = lostOfHundred / 500
        uint32_t jitterUs;
        int64_t dataPackets;
        bool resync;
        int64_t want;
    } cases[] = {
        {"resync at 1 % loss takes the 5 % floor", 5, 0, 10, true, 1},
        {"resync at 1 % loss, 40 packets", 5, 0, 40, true, 2},
        // 1.5 x 0.05 is a hair over 0.075, so 40 packets give a hair over 3: 4.
        {"resync, jitter 10 ms, product a hair over 3", 5, 10'000, 40, true, 4},
        {"resync at 10 % loss reaches the 30 % cap", 50, 0, 100, true, 30},
        {"resync, 300 packets at 30 %", 50, 0, 300, true, 90},
        {"resync, 1000 packets at 30 %: at most 255", 50, 0, 1'000, true, 255},
        {"resync, one packet", 5, 0, 1, true, 1},
        {"frame at 5 % loss: 10 %", 25, 0, 40, false, 4},
        {"frame at 5 % loss, jitter 20 ms doubles", 25, 20'000, 40, false, 8},
        {"frame at 5 % loss, jitter 60 ms only doubles", 25, 60'000, 40, false, 8},
        // 0.1 x 1.5 is a hair over 0.15, so 40 packets give a hair over 6: 7.
        {"frame, jitter 10 ms, product a hair over 6", 25, 10'000, 40, false, 7},
        {"frame at 20 % loss reaches the 20 % cap", 100, 0, 100, false, 20},
        {"frame of 31 packets never gets parity", 100, 40'000, 31, false, 0},
        {"frame of 32 packets does", 5, 0, 32, false, 1},
        {"no data packets", 50, 0, 0, true, 0},
        {"a negative count", 50, 0, -3, false, 0},
        {"inactive", 4, 0, 100, true, 0},
    };
    for (const auto& c : cases) {
        const FecPolicy p = withLoss(c.lostOfHundred, c.jitterUs);
        EXPECT_EQ(p.parity(c.dataPackets, c.resync), c.want) << c.name;
        // The same loss and jitter through a disabled policy must give nothing, whatever the frame
        // kind.
        EXPECT_EQ(withLoss(c.lostOfHundred, c.jitterUs, false).parity(c.dataPackets, c.resync), 0)
            << "disabled: " << c.name;
    }
}

TEST(FecPolicy, FramesBelowTheLossFloorGetNoParityWhileResyncFramesDo) {
    // Active from 5 %, then clean reports down to 0.8 %: still active, under pFrameMinLoss.
    FecPolicy p = serverPolicy();
    ReceiverCounters device;
    p.observe(device.next({}), 1'000);
    p.observe(device.next({.received = 75, .lost = 25}), 2'000);
    // Nine clean reports bring the loss to 0.05 x 0.8^9 = 0.0067. That lies between the switch-off
    // point of 0.005 and the 0.01 floor for frames, the one band where the two kinds of frame
    // differ.
    for (int i = 0; i < 9; ++i)
        p.observe(device.next({.received = 100}), 3'000 + uint64_t(i));
    ASSERT_TRUE(p.active());
    ASSERT_LT(p.loss(), 0.01);
    EXPECT_EQ(p.parity(100, false), 0);
    // The resync rate has its own floor of 5 %, so 100 packets still get 5.
    EXPECT_EQ(p.parity(100, true), 5);
}

// Seeded random reports, holds and frame sizes: the count never exceeds the data count or 255,
// and is 0 when parity is off.
TEST(FecPolicy, ParityStaysWithinItsBoundsOverRandomReports) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        auto below = [&](uint64_t n) { return int64_t(rng() % n); };
        // Seeds 5, 10, 15 and 20 run with the policy disabled.
        const bool enabled = seed % 5 != 0;
        // The settings are drawn too, including a threshold of 0 and a minimum frame size of 0.
        // The checks below therefore rely on no particular setting.
        FecPolicy p(enabled, 0.001 * double(below(30)), below(64),
                    0.001 + 0.001 * double(below(40)));
        ReceiverCounters device{uint32_t(rng())};
        uint64_t now = 0;
        for (int i = 0; i < 2'000; ++i) {
            now += 100'000;
            // Reports are 100 ms apart and a hold lasts less than 2 s, so one hold can swallow up
            // to 20 reports.
            if (below(50) == 0) p.holdForOffChannel(now + uint64_t(below(2'000'000)));
            Interval in{.received = below(300),
                        .lost = below(4) == 0 ? below(200) : 0,
                        .delayed = below(10) == 0 ? below(20) : 0,
                        .jitterUs = uint32_t(below(80'000))};
            // A negative step makes the received counter go backwards, as in the table above.
            if (below(40) == 0) in.received = -below(500);
            p.observe(device.next(in), now);
            ASSERT_GE(p.loss(), 0.0);
            ASSERT_LE(p.loss(), 1.0);
            for (int k = 0; k < 4; ++k) {
                // From -5 to 1194, so that empty and negative counts and counts beyond 255 all
                // occur.
                const int64_t n = below(1'200) - 5;
                const bool resync = below(2) == 0;
                const int64_t parity = p.parity(n, resync);
                ASSERT_GE(parity, 0);
                ASSERT_LE(parity, std::max<int64_t>(n, 0));
                ASSERT_LE(parity, 255);
                if (!enabled || !p.active()) {
                    ASSERT_EQ(parity, 0);
                }
            }
        }
    }
}

} // namespace
} // namespace vx
