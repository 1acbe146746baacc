/*
 * Feeds a rate controller scripted or random receiver reports at made-up times and checks the
 * target, the applied rate and the decisions it issues. The scenario table is plain data; play()
 * turns its per-interval counts into running totals for the device and the host and compares the
 * controller with the row after the step. The reset and locale tests replay rows of the same
 * table, so changing a row affects them too. The other tests call the controller directly for
 * priming, the drained window and pacing, and a seeded random run checks rules that must hold
 * whatever the input. Time is passed in as a number, so nothing here waits.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "VXHostKit/streaming/RateController.h"
#include "streaming/ReceiverCounters.h"
#include "support/CommaDecimalLocale.h"
#include "support/TestSupport.h"

// g++ 12 warns when a designated initializer leaves members at their defaults, which is what the
// tables below mean to do.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vx {
namespace {

using test::Interval;
using test::ReceiverCounters;

// Host time of the first step: well past the start of the uptime clock, as in a real session.
constexpr uint64_t t0Us = 10'000'000;

// One call into the controller and what must follow from it. The target and the decision are
// separate expectations because the target may creep up with no decision issued: a row with only a
// target also demands that nothing was issued.
struct Step {
    enum Kind { report, silence };
    Kind kind = report;
    uint64_t atMs = 0; // after t0Us
    // Counts for this interval alone, not totals. A negative received count makes the running
    // total go backwards, as after a device restart.
    Interval in{};
    /// Datagrams the pacer sent since the previous step; -1: as many as were received and lost.
    int64_t sent = -1;
    /// When set, holdForOffChannel(t0Us + holdUntilMs) before the step.
    uint64_t holdUntilMs = 0;
    /// Target of the decision the step must issue; nothing: no decision.
    std::optional<int64_t> decision;
    /// Target after the step.
    int64_t target = 0;
    /// The decision's exact reason, when the case pins it.
    const char* reason = nullptr;
};

// One session on a new device, with its steps in time order. Packet totals and the controller's
// memory carry over from step to step, so inserting or removing a row can change what later rows
// should expect.
struct Scenario {
    const char* name;
    int64_t maxKbps;
    // Nothing here leaves the minimum to the controller: 4,000 kbit/s, or the maximum when that is
    // lower.
    std::optional<int64_t> minKbps;
    bool enabled;
    // Where the device's counters begin. The backwards scenario starts at 1,000 so that its step
    // of -500 packets lowers the total without taking it below zero.
    uint32_t counterStart;
    std::vector<Step> steps;
};

// Runs the steps against a controller the caller has built, which must be new or reset, because
// the device and the host's packet total start over here. A failed ASSERT leaves only this
// function, so the calling test goes on with its next scenario.
void play(const Scenario& s, RateController& rc) {
    ReceiverCounters device(s.counterStart);
    int64_t hostSent = 0;
    for (const Step& step : s.steps) {
        SCOPED_TRACE(::testing::Message() << s.name << " at " << step.atMs << " ms");
        // The hold has to be in place before the report, since the report of that same step is
        // already expected to be judged as off the channel. Zero means no hold.
        if (step.holdUntilMs) rc.holdForOffChannel(t0Us + step.holdUntilMs * 1000);
        // With sent left at -1, the host's total grows by exactly what the device accounts for, so
        // no shortfall appears. A row that sets sent to 100 with 40 received makes one: 60 packets
        // neither arrived nor were counted as lost.
        hostSent += step.sent >= 0 ? step.sent : step.in.received + step.in.lost;
        const uint64_t now = t0Us + step.atMs * 1000;
        const int64_t before = rc.targetKbps();
        // Only a report step advances the device's counters. A silence step moves just the clock
        // and the host's total, so the next report still covers the time since the one before it.
        const auto d = step.kind == Step::report ? rc.update(device.next(step.in), hostSent, now)
                                                 : rc.checkSilence(hostSent, now);
        // Checked before the decision because it applies to steps without one too.
        EXPECT_EQ(rc.targetKbps(), step.target);
        // Must be an ASSERT: the lines below dereference both optionals.
        ASSERT_EQ(d.has_value(), step.decision.has_value());
        if (!d) continue;
        EXPECT_EQ(d->targetKbps, *step.decision);
        // The applied rate is the one last issued, so it catches up with the target only when a
        // decision comes out.
        EXPECT_EQ(rc.appliedKbps(), *step.decision);
        EXPECT_EQ(d->paceMbps, rc.pace(d->targetKbps));
        // Compared with the target before the step, not with the applied rate, which can lag
        // behind it by almost 3 %.
        EXPECT_EQ(d->decreased, d->targetKbps < before);
        if (step.reason) {
            EXPECT_EQ(d->reason, step.reason);
        }
    }
}

// One clean interval: 100 packets, no loss, no dropped frames and an empty queue. As the first
// step of a scenario it only gives the controller a report to compare the next one with.
constexpr Interval calm{.received = 100};

// Built on the first call and shared by the tests. The severe queue scenario must stay first,
// because the reset test takes it with front() and expects it to end at 11,250.
const std::vector<Scenario>& scenarios() {
    using S = Step;
    // The figures follow a few sums, cut to whole kbit/s. A severe sign or a silence leaves three
    // quarters (20,000 to 15,000; 11,250 to 8,437), a milder one 85 % (20,000 to 17,000). A rise
    // is 8 % a second, at least 250 kbit/s a second: after 100 ms, 9,217 * 1.008 = 9,290.7 gives
    // 9,290, which is 3.2 % over the applied 9,000 and so is issued. Loss is counted over the last
    // five intervals: six intervals of 100 packets read "de 500".
    static const std::vector<Scenario> all = {
        {"a severe queue cuts at once, then at most once a second",
         20'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 100, .in = {.received = 100, .queueDelayUs = 70'000}, .target = 20'000},
             {.atMs = 200,
              .in = {.received = 100, .queueDelayUs = 160'000},
              .decision = 15'000,
              .target = 15'000,
              .reason = "residual 0.0% (bruta 0 de 200) · descartes 0 · fila 70 → 160 ms"},
             {.atMs = 700, .in = {.received = 100, .queueDelayUs = 160'000}, .target = 15'000},
             {.atMs = 1300,
              .in = {.received = 100, .queueDelayUs = 160'000},
              .decision = 11'250,
              .target = 11'250},
         }},
        {"calm reports raise the target silently until 3 % over the applied rate",
         12'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 12'000},
             {.atMs = 100, .in = {.received = 100, .queueDelayUs = 70'000}, .target = 12'000},
             {.atMs = 200,
              .in = {.received = 100, .queueDelayUs = 160'000},
              .decision = 9'000,
              .target = 9'000},
             // Increases wait 2 s after a decrease.
             {.atMs = 2100, .in = calm, .target = 9'000},
             {.atMs = 2200, .in = calm, .target = 9'072},
             {.atMs = 2300, .in = calm, .target = 9'144},
             {.atMs = 2400, .in = calm, .target = 9'217},
             {.atMs = 2500, .in = calm, .decision = 9'290, .target = 9'290, .reason = "subindo"},
             // Anything at or over 30 ms of queue blocks increases without being a bad sign.
             {.atMs = 2600, .in = {.received = 100, .queueDelayUs = 30'000}, .target = 9'290},
         }},
        {"a shortfall is bad twice; reaching the maximum issues even under 3 %",
         3'000,
         1'000,
         true,
         0,
         {
             {.in = calm, .target = 3'000},
             {.atMs = 100, .in = {.received = 40}, .sent = 100, .target = 3'000},
             {.atMs = 200,
              .in = {.received = 40},
              .sent = 100,
              .decision = 2'550,
              .target = 2'550,
              .reason = "residual 0.0% (bruta 0 de 80) · descartes 0 · fila 0 → 0 ms · recebeu 40 "
                        "de 100"},
             // Steps of at least 250 kbit/s a second, for at most half a second of interval.
             {.atMs = 2200, .in = calm, .decision = 2'675, .target = 2'675},
             {.atMs = 2700, .in = calm, .decision = 2'800, .target = 2'800},
             {.atMs = 3200, .in = calm, .decision = 2'925, .target = 2'925},
             {.atMs = 3700, .in = calm, .decision = 3'000, .target = 3'000},
             {.atMs = 4200, .in = calm, .target = 3'000},
         }},
        {"fewer than 40 packets sent is no shortfall",
         20'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 100, .in = {.received = 10}, .sent = 39, .target = 20'000},
             {.atMs = 200, .in = {.received = 10}, .sent = 39, .target = 20'000},
             {.atMs = 300, .in = {.received = 10}, .sent = 39, .target = 20'000},
         }},
        {"one dropped frame cuts on the third report in a row",
         20'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 100,
              .in = {.received = 100, .dropped = 1, .queueDelayUs = 10'000},
              .target = 20'000},
             {.atMs = 200,
              .in = {.received = 100, .dropped = 1, .queueDelayUs = 10'000},
              .target = 20'000},
             {.atMs = 300, .in = calm, .target = 20'000}, // calm: the streak starts again
             {.atMs = 400, .in = {.received = 100, .dropped = 1}, .target = 20'000},
             {.atMs = 500, .in = {.received = 100, .dropped = 1}, .target = 20'000},
             {.atMs = 600,
              .in = {.received = 100, .dropped = 1},
              .decision = 17'000,
              .target = 17'000,
              .reason = "residual 0.0% (bruta 0 de 500) · descartes 1 · fila 0 → 0 ms"},
         }},
        {"one dropped frame under a warning queue cuts on the second report",
         20'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 100,
              .in = {.received = 100, .dropped = 1, .queueDelayUs = 30'000},
              .target = 20'000},
             {.atMs = 200,
              .in = {.received = 100, .dropped = 1, .queueDelayUs = 30'000},
              .decision = 17'000,
              .target = 17'000},
         }},
        {"two dropped frames cut at once under a warning queue, else on the third report",
         20'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 100,
              .in = {.received = 100, .dropped = 2, .queueDelayUs = 29'000},
              .target = 20'000},
             {.atMs = 200,
              .in = {.received = 100, .dropped = 2, .queueDelayUs = 29'000},
              .target = 20'000},
             {.atMs = 300,
              .in = {.received = 100, .dropped = 2, .queueDelayUs = 29'000},
              .decision = 17'000,
              .target = 17'000},
             {.atMs = 1300,
              .in = {.received = 100, .dropped = 2, .queueDelayUs = 40'000},
              .decision = 12'750,
              .target = 12'750},
         }},
        {"5 % residual loss in a mild queue is bad twice, across the counters' wrap",
         20'000,
         {},
         true,
         0xFFFF'FFA0,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 100, .in = {.received = 95, .lost = 5}, .target = 20'000},
             {.atMs = 200,
              .in = {.received = 95, .lost = 5},
              .decision = 17'000,
              .target = 17'000,
              .reason = "residual 5.0% (bruta 10 de 200) · descartes 0 · fila 0 → 0 ms"},
         }},
        {"11 % residual loss cuts at once",
         20'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 100,
              .in = {.received = 89, .lost = 11},
              .decision = 15'000,
              .target = 15'000},
         }},
        {"lost packets that were recovered are no loss",
         20'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 100, .in = {.received = 100, .lost = 11, .recovered = 11}, .target = 20'000},
             {.atMs = 200, .in = {.received = 100, .lost = 11, .recovered = 11}, .target = 20'000},
         }},
        {"off the channel, loss and queue are calm and the target does not rise",
         20'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 100, .in = {.received = 100, .queueDelayUs = 70'000}, .target = 20'000},
             {.atMs = 200,
              .in = {.received = 100, .queueDelayUs = 160'000},
              .decision = 15'000,
              .target = 15'000},
             {.atMs = 2300,
              .in = {.received = 100, .queueDelayUs = 200'000},
              .holdUntilMs = 6000,
              .target = 15'000},
             {.atMs = 2400, .in = calm, .target = 15'000},
             {.atMs = 5900, .in = {.received = 40, .lost = 60}, .target = 15'000},
             // The hold is over: 60 lost of the last 500 (12 %) cuts.
             {.atMs = 6000, .in = calm, .decision = 11'250, .target = 11'250},
         }},
        {"the hold ends and the target rises after an off-channel spell",
         20'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 100, .in = {.received = 100, .queueDelayUs = 70'000}, .target = 20'000},
             {.atMs = 200,
              .in = {.received = 100, .queueDelayUs = 160'000},
              .decision = 15'000,
              .target = 15'000},
             {.atMs = 2300,
              .in = {.received = 100, .queueDelayUs = 200'000},
              .holdUntilMs = 6000,
              .target = 15'000},
             {.atMs = 2400, .in = {.received = 100, .queueDelayUs = 200'000}, .target = 15'000},
             {.atMs = 6100, .in = calm, .decision = 15'600, .target = 15'600, .reason = "subindo"},
         }},
        {"after 5 s of off-channel reports the queue rules apply again",
         20'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 100,
              .in = {.received = 100, .queueDelayUs = 200'000},
              .holdUntilMs = 20'000,
              .target = 20'000},
             {.atMs = 1100, .in = {.received = 100, .queueDelayUs = 200'000}, .target = 20'000},
             {.atMs = 5099, .in = {.received = 100, .queueDelayUs = 200'000}, .target = 20'000},
             {.atMs = 5100,
              .in = {.received = 100, .queueDelayUs = 200'000},
              .decision = 15'000,
              .target = 15'000,
              .reason = "residual 0.0% (bruta 0 de 400) · descartes 0 · fila 200 → 200 ms · fora "
                        "do canal"},
             // A falling high queue is calm while off; a rising one is bad twice.
             {.atMs = 6600, .in = {.received = 100, .queueDelayUs = 100'000}, .target = 15'000},
             {.atMs = 7100, .in = {.received = 100, .queueDelayUs = 100'000}, .target = 15'000},
             {.atMs = 7600,
              .in = {.received = 100, .queueDelayUs = 100'000},
              .decision = 12'750,
              .target = 12'750},
             // Loss still does not count while off.
             {.atMs = 8700, .in = {.received = 50, .lost = 50}, .target = 12'750},
         }},
        {"a disabled controller never moves",
         20'000,
         {},
         false,
         0,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 100, .in = {.received = 100, .queueDelayUs = 70'000}, .target = 20'000},
             {.atMs = 200, .in = {.received = 100, .queueDelayUs = 160'000}, .target = 20'000},
             {.atMs = 1300, .in = {.received = 50, .lost = 50}, .target = 20'000},
             {.kind = S::silence, .atMs = 2400, .sent = 100, .target = 20'000},
         }},
        {"with a maximum under 4,000 the minimum equals it and the target never moves",
         3'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 3'000},
             {.atMs = 100, .in = {.received = 100, .queueDelayUs = 70'000}, .target = 3'000},
             {.atMs = 200, .in = {.received = 100, .queueDelayUs = 160'000}, .target = 3'000},
             {.kind = S::silence, .atMs = 1300, .sent = 100, .target = 3'000},
         }},
        {"the target stops at the minimum",
         6'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 6'000},
             {.atMs = 100, .in = {.received = 50, .lost = 50}, .decision = 4'500, .target = 4'500},
             {.atMs = 1100, .in = {.received = 50, .lost = 50}, .decision = 4'000, .target = 4'000},
             {.atMs = 2100, .in = {.received = 50, .lost = 50}, .target = 4'000},
         }},
        {"a silence cuts by a quarter once a second while the host keeps sending",
         20'000,
         {},
         true,
         0,
         {
             {.in = calm, .target = 20'000},
             {.kind = S::silence, .atMs = 600, .sent = 39, .target = 20'000},
             {.kind = S::silence, .atMs = 700, .sent = 0, .target = 20'000}, // 39 since

             {.kind = S::silence,
              .atMs = 700,
              .sent = 1,
              .decision = 15'000,
              .target = 15'000,
              .reason = "sem relatório do aparelho há 700 ms"},
             {.kind = S::silence, .atMs = 1600, .sent = 100, .target = 15'000},
             {.kind = S::silence,
              .atMs = 1700,
              .sent = 100,
              .decision = 11'250,
              .target = 11'250,
              .reason = "sem relatório do aparelho há 1700 ms"},
             {.atMs = 1800, .in = calm, .target = 11'250},
             {.kind = S::silence, .atMs = 2400, .sent = 100, .target = 11'250},
             {.kind = S::silence, .atMs = 2600, .sent = 0, .target = 11'250}, // 1 s spacing
             {.kind = S::silence,
              .atMs = 2700,
              .sent = 0,
              .decision = 8'437,
              .target = 8'437,
              .reason = "sem relatório do aparelho há 900 ms"},
         }},
        // A report whose counters went backwards is ignored without becoming the previous
        // report: later reports are compared with the last accepted one, and the silence runs
        // from it.
        {"a report with counters going backwards is ignored",
         20'000,
         {},
         true,
         1000,
         {
             {.in = calm, .target = 20'000},
             {.atMs = 300, .in = {.received = -500}, .sent = 0, .target = 20'000},
             {.kind = S::silence,
              .atMs = 700,
              .sent = 50,
              .decision = 15'000,
              .target = 15'000,
              .reason = "sem relatório do aparelho há 700 ms"},
             // 20 lost of 120 since the accepted report: 16.7 % cuts (against the ignored one it
             // would be 20 of 620, not yet a cut).
             {.atMs = 1800,
              .in = {.received = 600, .lost = 20},
              .sent = 120,
              .decision = 11'250,
              .target = 11'250,
              .reason = "residual 16.7% (bruta 20 de 120) · descartes 0 · fila 0 → 0 ms"},
         }},
    };
    return all;
}

// Runs the whole table, with a new controller for each row so that no streak, hold or earlier cut
// leaks into the next one.
TEST(RateController, Scenarios) {
    for (const Scenario& s : scenarios()) {
        RateController rc(s.maxKbps, 100.0, s.minKbps, s.enabled);
        play(s, rc);
    }
}

// Replaying the same script is the real check. It begins again at the same host time and with
// counters back at zero, so a previous report, a packet total or the time of a cut left over from
// the first run would alter the second.
TEST(RateController, ResetStartsOverFromTheMaximum) {
    const Scenario& severe = scenarios().front();
    RateController rc(severe.maxKbps, 100.0);
    play(severe, rc);
    // Makes sure the first run did move the controller; otherwise the checks after the reset would
    // hold without it doing anything.
    ASSERT_EQ(rc.targetKbps(), 11'250);

    rc.reset();
    EXPECT_EQ(rc.targetKbps(), 20'000);
    EXPECT_EQ(rc.appliedKbps(), 20'000);
    EXPECT_EQ(rc.drainWindow(), RateController::Window{});
    // The whole session plays again the same way: nothing of the last one was kept.
    play(severe, rc);
}

// The first report holds totals since an unknown moment, so its 500 packets and 400 ms of queue
// must neither cut nor enter the window. The silence check then sees 1,039 - 1,000 = 39 packets
// sent since that report, one fewer than the 40 it takes to cut, even after 5 s.
TEST(RateController, FirstReportOnlyPrimes) {
    RateController rc(20'000, 100.0);
    VXReceiverReport r;
    r.packetsReceived = 500;
    r.queueDelayUs = 400'000;
    EXPECT_EQ(rc.update(r, 1000, t0Us), std::nullopt);
    EXPECT_EQ(rc.drainWindow(), RateController::Window{});
    // Reports stopped, but nothing was sent since the first one.
    EXPECT_EQ(rc.checkSilence(1039, t0Us + 5'000'000), std::nullopt);
    // Without any report there is no silence to speak of.
    RateController fresh(20'000, 100.0);
    // A million packets over a minute still do not count as a silence, because there is no report
    // to measure it from.
    EXPECT_EQ(fresh.checkSilence(1'000'000, t0Us + 60'000'000), std::nullopt);
}

// Five reports go in but three are counted: the first only primes and the fourth goes backwards.
// The totals are sums of differences between accepted reports, while queue and jitter keep their
// largest value and the bandwidth its latest.
TEST(RateController, WindowCountsSinceTheLastDrain) {
    RateController rc(20'000, 100.0);
    ReceiverCounters device;
    rc.update(device.next({}), 0, t0Us);
    rc.update(device.next({.received = 90,
                           .lost = 10,
                           .recovered = 4,
                           .queueDelayUs = 70'000,
                           .jitterUs = 3'000}),
              100, t0Us + 100'000);
    // Set on the device's report itself, as the interval carries no bandwidth. This value goes out
    // with the next report and is replaced before the last one, so the window must end with 8,000.
    device.report.estimatedBandwidthKbps = 9'000;
    // Ends between the reports at 200 ms and 400 ms, so just the first of them counts as off the
    // channel. It also keeps that report's 160 ms of queue from cutting, which the unchanged
    // 20,000 target below relies on.
    rc.holdForOffChannel(t0Us + 250'000);
    rc.update(
        device.next({.received = 100, .dropped = 2, .queueDelayUs = 160'000, .jitterUs = 1'000}),
        200, t0Us + 200'000);
    device.report.estimatedBandwidthKbps = 8'000;
    // Ignored: counters went backwards.
    rc.update(device.next({.received = -1, .queueDelayUs = 900'000, .jitterUs = 99'000}), 300,
              t0Us + 300'000);
    // Not off any more; residual 6 of 196 is bad once, no change.
    rc.update(device.next({.received = 1, .queueDelayUs = 20'000}), 400, t0Us + 400'000);

    // Received is 90 + 100 + 0: the ignored report took one packet off the total and the last one
    // put it back, so the last accepted interval adds none. The ignored report's 900 ms of queue
    // and 99 ms of jitter must not show up in the maxima.
    RateController::Window want;
    want.reports = 3;
    want.packetsReceived = 190;
    want.packetsLost = 10;
    want.packetsRecovered = 4;
    want.framesDropped = 2;
    want.maxQueueDelayUs = 160'000;
    want.maxJitterUs = 3'000;
    want.minTargetKbps = 20'000;
    want.maxTargetKbps = 20'000;
    want.lastBandwidthKbps = 8'000;
    want.offChannelReports = 1;
    // The first drain returns the counts and clears them, so a second one right after it must
    // equal an empty window.
    EXPECT_EQ(rc.drainWindow(), want);
    EXPECT_EQ(rc.drainWindow(), RateController::Window{});

    // A cut shows as a decrease with the target range it spanned.
    rc.update(device.next({.received = 50, .lost = 50}), 500, t0Us + 1'500'000);
    // Half the packets lost cuts at once, from 20,000 to 15,000. Both ends of the range read
    // 15,000 because the window takes the target as it stands after the report, not the value it
    // fell from.
    const auto w = rc.drainWindow();
    EXPECT_EQ(w.decreases, 1);
    EXPECT_EQ(w.minTargetKbps, 15'000);
    EXPECT_EQ(w.maxTargetKbps, 15'000);
    EXPECT_EQ(w.reports, 1);
}

// The pace in Mbit/s is 3 * kbps / 1000, held between 10 and the given maximum. 3,334 gives
// 10.002, just over the floor; 2,000 would give 6 and is raised to 10; 40,000 would give 120 and
// is lowered to 100. That last case also shows that pace() does not first limit the bitrate to the
// controller's own maximum of 20,000.
TEST(RateController, PaceIsThreeTimesTheBitrateWithinBounds) {
    const struct {
        double maxPace;
        int64_t kbps;
        double want;
    } cases[] = {
        {100.0, 2'000, 10.0}, {100.0, 3'334, 10.002}, {100.0, 20'000, 60.0},  {60.0, 20'000, 60.0},
        {50.0, 20'000, 50.0}, {100.0, 0, 10.0},       {100.0, 40'000, 100.0},
    };
    for (const auto& c : cases) {
        RateController rc(20'000, c.maxPace);
        EXPECT_DOUBLE_EQ(rc.pace(c.kbps), c.want) << c.maxPace << " " << c.kbps;
    }
    // An explicit minimum may be lower than the default 4,000, but one above the maximum is
    // brought down to it: 30,000 becomes 20,000.
    RateController rc(20'000, 80.0, 1'000);
    EXPECT_EQ(rc.minKbps(), 1'000);
    EXPECT_EQ(rc.minPaceMbps(), 10.0);
    EXPECT_EQ(rc.maxPaceMbps(), 80.0);
    EXPECT_EQ(RateController(2'000, 80.0, 1'000).minKbps(), 1'000);
    EXPECT_EQ(RateController(20'000, 80.0, 30'000).minKbps(), 20'000);
}

// Seeded random sessions: loss, drops, queue swings, off-channel holds, silences and counters
// going backwards, with the watchdog's silence check every 50 ms.
TEST(RateController, InvariantsHoldOverRandomSessions) {
    // The expected targets are not computed here; only the bounds, the spacing of changes and the
    // conditions for a decision are checked. The seed fixes the whole session, so a failure can be
    // repeated from the seed in its trace.
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        // Plain modulo instead of a standard distribution, whose results may differ between
        // libraries. n must not be zero. Adding, removing or reordering a draw changes the rest of
        // the session for that seed.
        auto below = [&](uint64_t n) { return int64_t(rng() % n); };
        // Seeds 8, 16, 24, 32 and 40 run a disabled controller.
        const bool enabled = seed % 8 != 0;
        const int64_t maxKbps = 2'000 + below(30'000);
        // From 500 to 6,499, so it can exceed a small maximum, which starts at 2,000.
        const std::optional<int64_t> minKbps =
            seed % 3 == 0 ? std::optional<int64_t>(500 + below(6'000)) : std::nullopt;
        RateController rc(maxKbps, 10.0 + double(below(100)), minKbps, enabled);
        // The lowest target allowed, worked out separately from the controller: the explicit
        // minimum or 4,000, but never over the maximum. With a maximum of 2,500 and no minimum it
        // is 2,500, and the target cannot move at all.
        const int64_t low = std::min(minKbps.value_or(4'000), maxKbps);

        ReceiverCounters device{uint32_t(rng())};
        int64_t hostSent = 0;
        uint64_t now = uint64_t(below(5)) * 1'000'000; // sometimes right at the clock's start
        // Empty until the first cut, so the spacing checks do not take the start of the session
        // for a decrease.
        std::optional<uint64_t> lastDecrease;
        int64_t queueUs = 0;
        uint64_t silentUntil = 0;
        // 3,000 ticks of 50 ms make 150 s of host time, enough for several stormy and calm spells.
        for (int tick = 0; tick < 3'000; ++tick) {
            now += 50'000;
            const int64_t before = rc.targetKbps();
            const int64_t appliedBefore = rc.appliedKbps();
            std::optional<RateController::Decision> d;
            hostSent += below(30);
            // About once in 400 ticks, or 20 s, reports stop for 0.3 to 3.3 s. The host keeps
            // sending meanwhile, so a long enough silence can cut.
            if (below(400) == 0) silentUntil = now + 300'000 + uint64_t(below(3'000'000));
            if (below(150) == 0) rc.holdForOffChannel(now + uint64_t(below(8'000'000)));
            // Even ticks bring a report and odd ones the silence check, so outside a silence the
            // reports are 100 ms apart.
            if (now < silentUntil || tick % 2 == 1) {
                d = rc.checkSilence(hostSent, now);
            } else {
                // Stormy and calm spells of 10 s take turns, so that the target both falls and
                // climbs back.
                const bool stormy = (tick / 200) % 2 == 0;
                // In a storm the queue wanders by up to 40 ms a report between 0 and 400 ms, which
                // gives it the rising and falling runs the queue rules look at. In a calm spell it
                // stays under 25 ms, below the 30 ms that would block increases.
                queueUs = stormy ? std::clamp<int64_t>(queueUs + below(80'001) - 40'000, 0, 400'000)
                                 : below(25'000);
                Interval in{.received = below(120),
                            .lost = stormy && below(10) == 0 ? below(25) : 0,
                            .dropped = stormy && below(20) == 0 ? 1 + below(3) : 0,
                            .queueDelayUs = uint32_t(queueUs),
                            .jitterUs = uint32_t(below(40'000))};
                // Never more than were lost; the + 1 also keeps the divisor from being zero when
                // nothing was.
                in.recovered = below(in.lost + 1);
                // The device's total stays lowered afterwards, so several following reports can
                // also be behind the last accepted one until new packets make up the difference.
                if (below(60) == 0) in.received = -below(1'000); // a reset or reordered report
                d = rc.update(device.next(in), hostSent, now);
            }
            const int64_t after = rc.targetKbps();
            ASSERT_GE(after, low);
            ASSERT_LE(after, maxKbps);
            if (!enabled) {
                ASSERT_FALSE(d.has_value());
                ASSERT_EQ(after, maxKbps);
            }
            // Covers cuts from reports and from silences alike: they share the spacing of one
            // second, so one kind must not follow the other any sooner.
            if (after < before) {
                if (lastDecrease) {
                    ASSERT_GE(now - *lastDecrease, 1'000'000u);
                }
                lastDecrease = now;
            }
            // Applies to silent rises as well, since it compares targets and not issued decisions.
            if (after > before && lastDecrease) {
                ASSERT_GE(now - *lastDecrease, 2'000'000u);
            }
            if (d) {
                ASSERT_EQ(d->targetKbps, after);
                ASSERT_EQ(rc.appliedKbps(), after);
                // Measured from the applied rate, because several small rises may have gone by
                // since it was issued. From 9,000, a target of 9,217 is not enough and 9,290 is.
                // The maximum is let through at any distance, or the last step, such as 2,925 to
                // 3,000 (2.6 %), would never reach the encoder.
                const bool issuable = after < appliedBefore ||
                                      double(after) >= double(appliedBefore) * 1.03 ||
                                      after == maxKbps;
                ASSERT_TRUE(issuable) << appliedBefore << " -> " << after;
                ASSERT_EQ(d->decreased, after < before);
                ASSERT_EQ(d->paceMbps, rc.pace(after));
            } else {
                // The target may have moved on this tick, but without a decision the applied rate
                // must not.
                ASSERT_EQ(rc.appliedKbps(), appliedBefore);
            }
        }
    }
}

// Under a comma-decimal locale (the tray app sets one) the reasons still read "0.0" and "5.0".
TEST(RateController, ReasonsIgnoreTheProcessLocale) {
    // Has to stay in scope while the scenarios play, since the reasons are formatted during those
    // calls.
    const test::CommaDecimalLocale locale;
    // If the locale could not be set, the loop below would pass without proving anything, so the
    // test fails here instead.
    ASSERT_TRUE(locale.active());

    for (const Scenario& s : scenarios()) {
        RateController rc(s.maxKbps, 100.0, s.minKbps, s.enabled);
        play(s, rc); // checks every pinned reason, "0.0" and "5.0" among them
    }
}

} // namespace
} // namespace vx
