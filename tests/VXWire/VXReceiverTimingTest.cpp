/*
 * Drives the receiver's timing helpers with made-up clock values, so no test waits or depends on
 * real time. Each helper is fed arrival and capture times, delays or events and answers from the
 * state it has built up, which makes the order of the calls part of each case. The first tests
 * cover measurements (jitter, minimum delay, arrival gaps, queueing), the later ones decisions:
 * when to ask for recovery, reset the decoder, hide a frame or repeat a request.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "VXWire/media/VXReceiverTiming.h"

namespace vx {
namespace {

// Times here are in microseconds; multiplying by this turns milliseconds into them.
constexpr uint64_t ms = 1000;

TEST(VXJitterEstimator, SmoothsTheDeviationOfArrivalFromCaptureSpacing) {
    // Each step moves the estimate by a sixteenth of the distance to the new deviation. In the
    // last one 4 ms of arrival spacing meet 20 ms of capture spacing, so the deviation is 16000
    // and 937.5 + (16000 - 937.5) / 16 = 1878.90625.
    const struct {
        uint64_t arrival, capture;
        double jitter;
    } steps[] = {
        {0, 0, 0},                      // the first pair is only remembered
        {36 * ms, 20 * ms, 1000},       // 16 ms late: a sixteenth of it
        {56 * ms, 40 * ms, 937.5},      // on time: the estimate decays
        {60 * ms, 60 * ms, 1878.90625}, // 16 ms early counts like late
    };
    VXJitterEstimator j;
    for (const auto& s : steps) {
        j.observe(s.arrival, s.capture);
        EXPECT_DOUBLE_EQ(j.jitterUs(), s.jitter) << s.arrival;
    }
}

TEST(VXMinOwdWindow, KeepsTheMinimumOfAboutTheLastTenSeconds) {
    // In the first case the arrival at 12 s pushes out the bucket that held 50, while the one from
    // 1.2 s stays although it is over 10 s old, because only two are left; hence 300. The minimum
    // is signed, as unsynchronised clocks can give delays below zero.
    const struct {
        const char* what;
        std::vector<std::pair<uint64_t, int64_t>> observations; // (arrival, owd)
        std::vector<int64_t> results;
    } cases[] = {
        {"a bucket older than 10 s goes once more than two exist",
         {{0, 100}, {500 * ms, 50}, {1200 * ms, 300}, {12000 * ms, 400}},
         {100, 50, 50, 300}},
        {"two buckets stay however old", {{0, 100}, {20000 * ms, 500}}, {100, 100}},
        {"negative delays (clock offset)",
         {{0, -5000}, {999999, -7000}, {1000000, -6000}},
         {-5000, -7000, -7000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VXMinOwdWindow w;
        EXPECT_EQ(w.minimum(), std::nullopt);
        for (size_t i = 0; i < c.observations.size(); ++i)
            EXPECT_EQ(w.observe(c.observations[i].first, c.observations[i].second), c.results[i])
                << i;
        EXPECT_EQ(w.minimum(), c.results.back());
    }
}

TEST(VXArrivalGapTracker, FilesGapsThatThePacketsDelayExplains) {
    // A gap counts from 5 ms on and if enough of it is the packet's own delay: 2.5 of 5 ms is
    // enough, 20 of 60 ms is not. To become an event it must also exceed the 50 ms threshold;
    // exactly 50 ms reaches only the histogram.
    const struct {
        uint64_t gap;
        int64_t late; // the closing packet's delay above the first one's
        int bucket;   // -1: not in the histogram
        bool event;
    } cases[] = {
        {4999, 4999, -1, false},       {5000, 2500, 0, false}, {60 * ms, 40 * ms, 3, true},
        {60 * ms, 20 * ms, -1, false}, // the sender paused: not the link's doing
        {50 * ms, 40 * ms, 3, false},  // not beyond the event threshold
        {250 * ms, 200 * ms, 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        VXArrivalGapTracker t(50 * ms, 30 * ms);
        const uint64_t a = 10'000 * ms;
        t.observe(a, a - 10 * ms, 1);
        // The first packet took 10 ms. Subtracting late from this capture time makes the second
        // take 10 ms + late, so the delay grows by exactly late.
        t.observe(a + c.gap, a + c.gap - 10 * ms - uint64_t(c.late), 2);
        const auto snap = t.drain();
        for (int b = 0; b < 7; ++b)
            EXPECT_EQ(snap.histogram[size_t(b)], b == c.bucket ? 1 : 0) << b;
        EXPECT_EQ(snap.count, c.event ? 1 : 0);
        if (c.event) {
            ASSERT_EQ(snap.events.size(), 1u);
            EXPECT_EQ(snap.events[0], (VXArrivalGapTracker::GapEvent{a, c.gap, 2}));
            EXPECT_EQ(snap.maxGapUs, c.gap);
        }
    }
}

TEST(VXArrivalGapTracker, StoresSixteenEventsAndSumsTheirBeaconPhase) {
    VXArrivalGapTracker t(50 * ms, 30 * ms);
    // Every arrival falls on a beacon boundary, each 40 ms later than the one before.
    const uint64_t beacon = 102400, start = 100 * beacon;
    // 18 arrivals close 17 gaps, each of 102.4 ms. All 17 are counted and enter the phase sums,
    // though only 16 are stored. On a beacon boundary the phase is 0, so the cosines add up to 17
    // and the sines to 0.
    for (uint32_t i = 0; i < 18; ++i)
        t.observe(start + i * beacon, start + i * (beacon - 40 * ms), i);
    auto snap = t.drain();
    EXPECT_EQ(snap.count, 17);
    EXPECT_EQ(snap.phaseN, 17);
    ASSERT_EQ(snap.events.size(), 16u);
    EXPECT_EQ(snap.events[0], (VXArrivalGapTracker::GapEvent{start, beacon, 1}));
    EXPECT_EQ(snap.maxGapUs, beacon);
    EXPECT_NEAR(snap.phaseCos, 17, 1e-9);
    EXPECT_NEAR(snap.phaseSin, 0, 1e-9);
    EXPECT_EQ(t.drain(), VXArrivalGapTracker::Snapshot{});
    // The last arrival survives the drain.
    t.observe(start + 18 * beacon, start + 18 * (beacon - 40 * ms), 18);
    EXPECT_EQ(t.drain().count, 1);
}

TEST(VXQueueDelayTracker, MeasuresDelayAboveTheMinimumPerInterval) {
    // The delays are 10, 15 and 8 ms, so the results are 0, 5 and 0 as the minimum drops to 8.
    // peek compares 30 with 8 and records nothing, which is why the interval's maximum stays 5 and
    // not 22. Draining an interval clears its range but keeps the minimum: 20 - 8 = 12. The second
    // peak is drained separately.
    VXQueueDelayTracker q;
    EXPECT_EQ(q.peek(1000 * ms, 990 * ms), 0);
    EXPECT_EQ(q.drainInterval(), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(q.observe(1000 * ms, 990 * ms), 0);
    EXPECT_EQ(q.observe(1010 * ms, 995 * ms), 5 * ms);
    EXPECT_EQ(q.observe(1020 * ms, 1012 * ms), 0); // a new minimum
    EXPECT_EQ(q.peek(1030 * ms, 1000 * ms), 22 * ms);
    EXPECT_EQ(q.drainInterval(), (std::pair<int64_t, int64_t>{0, 5 * ms}));
    EXPECT_EQ(q.drainInterval(), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(q.observe(1040 * ms, 1020 * ms), 12 * ms);
    EXPECT_EQ(q.drainInterval(), (std::pair<int64_t, int64_t>{12 * ms, 12 * ms}));
    EXPECT_EQ(q.drainSecondPeak(), 12 * ms);
    EXPECT_EQ(q.drainSecondPeak(), 0);
}

using Action = VXVideoLiveness::Action;

// Decoder stuck after 500 ms, silent after 300 ms, backstop after 1 s; requests 200 ms apart
// (backstop 1 s); three held frames make the decoder busy.
VXVideoLiveness liveness(uint64_t repeatUs = 200 * ms) {
    return VXVideoLiveness(500 * ms, 300 * ms, 1000 * ms, repeatUs, 1000 * ms, 3);
}

TEST(VXVideoLiveness, ASilentDecoderEscalatesFromRecoveryToResets) {
    // One liveness runs through all rows, so each answer depends on the requests before it. Steps
    // come at least 200 ms apart: recovery at 1300, IDR at 1500, then resets. The frame decoded at
    // 1950 puts the sequence back to its start.
    const struct {
        uint64_t at;
        bool decodedBefore;
        Action action;
    } checks[] = {
        {1250 * ms, false, Action::none},            // silent for 250 ms only
        {1300 * ms, false, Action::requestRecovery}, // silent for 300 ms
        {1400 * ms, false, Action::none},            // 100 ms since the request
        {1500 * ms, false, Action::requestIDR},
        {1700 * ms, false, Action::resetDecoder},
        {1900 * ms, false, Action::resetDecoder},
        {2300 * ms, true, Action::requestRecovery}, // a decoded frame starts again
    };
    auto l = liveness();
    EXPECT_EQ(l.check(1000 * ms), Action::none); // not started
    l.start(1000 * ms);
    uint64_t submitted = 1000 * ms;
    for (const auto& c : checks) {
        if (c.decodedBefore) {
            l.decoded(c.at - 350 * ms);
            submitted = c.at - 300 * ms;
        }
        // submitted carries on from row to row, so frames keep coming every 50 ms up to the check.
        for (; submitted <= c.at; submitted += 50 * ms)
            l.frameSubmitted(submitted);
        EXPECT_EQ(l.check(c.at), c.action) << c.at;
    }
    EXPECT_EQ(l.recoveryRequests(), 2);
    EXPECT_EQ(l.idrRequests(), 1);
    EXPECT_EQ(l.decoderResets(), 2);
    EXPECT_EQ(l.backstopRequests(), 0);
    // Once nothing is submitted any more, the decoder is not silent but idle.
    EXPECT_EQ(l.check(2300 * ms + 300 * ms), Action::none);
}

TEST(VXVideoLiveness, PacketsWithoutDecodedFramesTripTheBackstop) {
    auto l = liveness();
    l.start(1000 * ms);
    EXPECT_EQ(l.stalledUs(1000 * ms), 0u);
    // No frame is submitted here, so the decoder does not count as silent. The backstop asks 1 s
    // after the start and again 1 s after that request. Its requests have their own counter, and
    // they do not shorten the stall, which runs until a frame is decoded.
    for (uint64_t t = 1000 * ms; t <= 3000 * ms; t += 50 * ms) {
        l.packet(t);
        const Action expected =
            t == 2000 * ms || t == 3000 * ms ? Action::requestRecovery : Action::none;
        EXPECT_EQ(l.check(t), expected) << t;
    }
    EXPECT_EQ(l.stalledUs(3000 * ms), 2000 * ms);
    EXPECT_EQ(l.backstopRequests(), 2);
    EXPECT_EQ(l.recoveryRequests(), 0);
    l.decoded(3000 * ms);
    EXPECT_EQ(l.stalledUs(3000 * ms), 0u);
}

TEST(VXVideoLiveness, AStuckDecoderIsResetButNotTwiceWithinTheRepeatTime) {
    // Busy again from 1600, the decoder is due for a reset at 2100, which is 600 ms after the
    // first one: enough for a repeat time of 200 ms, too soon for 1 s.
    for (uint64_t repeat : {200 * ms, 1000 * ms}) {
        auto l = liveness(repeat);
        l.start(0);
        l.decoderHolding(3, 1000 * ms);
        EXPECT_EQ(l.check(1499 * ms), Action::none);
        EXPECT_EQ(l.check(1500 * ms), Action::resetDecoder);
        l.decoderHolding(4, 1600 * ms);
        EXPECT_EQ(l.check(2100 * ms), repeat == 200 * ms ? Action::resetDecoder : Action::none);
        l.decoderHolding(2, 2200 * ms); // below the mark: no longer busy
        EXPECT_EQ(l.check(3000 * ms), Action::none);
    }
}

TEST(VXStaleFrameGuard, HidesOldFramesAfterAStallUntilAResyncFrame) {
    // Stall 100 ms, stale beyond 150 ms, window 1 s, resync frames up to 500 ms old shown.
    VXStaleFrameGuard g(100 * ms, 150 * ms, 1000 * ms, 500 * ms);
    using V = VXStaleFrameGuard::Verdict;
    // A frame's age is the larger of queue delay and the caller's age: 20 ms queued but 160 ms old
    // is stale. Before the first stall even 300 ms is shown. A resync frame ends the wait only up
    // to 500 ms, so the one of 600 ms is dropped. In these rows drop(true) goes with a stale frame
    // and drop(false) with a fresh one that must still wait.
    const struct {
        const char* what;
        uint64_t packetAt; // 0: no packet before this frame
        uint64_t firstPacket;
        int64_t queueDelay;
        std::optional<int64_t> age;
        bool resync;
        V verdict;
    } steps[] = {
        {"before any stall", 1000 * ms, 1000 * ms, 300 * ms, {}, false, V::show()},
        {"300 ms old after a stall", 1300 * ms, 1300 * ms, 300 * ms, {}, false, V::drop(true)},
        {"fresh but waiting", 0, 1310 * ms, 20 * ms, {}, false, V::drop(false)},
        {"resync ends the wait", 0, 1320 * ms, 20 * ms, {}, true, V::show()},
        {"then ordinary frames show", 0, 1330 * ms, 20 * ms, {}, false, V::show()},
        {"delay jumps by more than stale", 0, 1340 * ms, 200 * ms, {}, false, V::drop(true)},
        {"a resync frame young enough", 0, 1350 * ms, 200 * ms, {}, true, V::show()},
        {"another stall", 1600 * ms, 1600 * ms, 20 * ms, 600 * ms, true, V::drop(true)},
        {"age from the caller counts", 0, 1610 * ms, 20 * ms, 160 * ms, false, V::drop(true)},
    };
    for (const auto& s : steps) {
        if (s.packetAt) g.packet(s.packetAt);
        EXPECT_EQ(g.frame(s.firstPacket, s.queueDelay, s.age, s.resync), s.verdict) << s.what;
    }
    EXPECT_EQ(g.stalls(), 2);
    EXPECT_EQ(g.jumps(), 1);
    EXPECT_EQ(g.droppedStale(), 4);
    EXPECT_EQ(g.droppedWaiting(), 1);
}

TEST(VXRecoveryRequester, RepeatRttIsTheClockRttPlusQueueingWithinBounds) {
    constexpr auto u64max = std::numeric_limits<uint64_t>::max();
    constexpr auto i64max = std::numeric_limits<int64_t>::max();
    // Without a clock RTT 50 ms is assumed, but a measured 0 is kept as 0. A negative queue delay
    // adds nothing. The sum is capped at 2 s, and the row with both maxima would wrap around if it
    // were added without care.
    const struct {
        std::optional<uint64_t> clockRtt;
        int64_t queueDelay;
        uint64_t expected;
    } cases[] = {
        {std::nullopt, -5, 50000},
        {std::nullopt, 0, 50000},
        {10000, 5000, 15000},
        {1900000, 300000, 2000000},
        {2000000, 0, 2000000},
        {u64max, i64max, 2000000},
        {0, std::numeric_limits<int64_t>::min(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VXRecoveryRequester::repeatRttUs(c.clockRtt, c.queueDelay), c.expected)
            << c.clockRtt.value_or(0) << " " << c.queueDelay;
}

TEST(VXRecoveryRequester, RepeatsOnlyAfterARoundTripWithoutProgress) {
    // A request may repeat after the RTT plus this margin: 50 + 10 = 60 ms. Progress at 30 ms
    // restarts the wait, which moves the next one to 90 ms. force does not wait at all, and after
    // resolved the next need is a new request and goes out at once. Only a refused need counts as
    // suppressed, not an overdue query.
    VXRecoveryRequester r(10 * ms);
    const uint64_t rtt = 50 * ms;
    EXPECT_TRUE(r.need(0, rtt));
    EXPECT_FALSE(r.need(60 * ms - 1, rtt));
    EXPECT_EQ(r.suppressed(), 1);
    EXPECT_FALSE(r.overdue(60 * ms - 1, rtt));
    EXPECT_TRUE(r.overdue(60 * ms, rtt));
    r.progress(30 * ms);
    EXPECT_FALSE(r.need(60 * ms, rtt));
    EXPECT_TRUE(r.need(90 * ms, rtt));
    EXPECT_EQ(r.requests(), 2);
    r.force(95 * ms);
    EXPECT_EQ(r.pendingSinceUs(), 95 * ms);
    EXPECT_EQ(r.requests(), 3);
    r.resolved();
    EXPECT_FALSE(r.isPending());
    r.progress(96 * ms); // nothing pending: nothing to postpone
    EXPECT_FALSE(r.isPending());
    EXPECT_TRUE(r.need(96 * ms, rtt));
    EXPECT_EQ(r.suppressed(), 2);
}

} // namespace
} // namespace vx
