/*
 * Drives the choice between delta, full frame and skip with hand-made plans and times, so no
 * picture or clock is needed. The policy's state builds up over calls: decide() judges a plan and
 * remembers it for motion, sent() records what went out, confirmed() takes acknowledgements and
 * budget() judges a size. One test replays scripts of such calls through a common runner; the
 * others call the policy directly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VXHostKit/streaming/DeltaPolicy.h"
#include "VXWire/delta/VXDeltaFrame.h"

namespace vx {
namespace {

using Mode = DeltaPolicy::Mode;
using Reason = DeltaPolicy::Reason;
using Decision = DeltaPolicy::Decision;
using Plan = DirtyRegionPlanner::Plan;

const VXPixelRect someRect{32, 16, 64, 16};

// The large flag is set by hand and not derived from the area, so the same 64 x 16 rectangle
// serves as a small and a large change.
Plan changed(bool large = false) {
    return Plan{{someRect}, someRect.area(), someRect.area(), 1920 * 1080, large};
}
Plan unchanged() {
    return Plan::empty(1920 * 1080);
}
Decision full(Reason r) {
    return Decision::fullFrame(r);
}
const Decision delta = Decision::delta({someRect});

constexpr uint64_t ms = 1000;

// One call in a script. In {S::sentDelta, 0, {}, 10} the {} only fills the place of want, so that
// 10 lands in value.
struct Step {
    enum Kind {
        decide,
        decideLarge,
        decideEmpty,
        decideInFlight,
        sentFull,
        sentDelta,
        budget,
        ack
    };
    Kind kind;
    uint64_t atUs = 0;
    Decision want = Decision::skip(); // for the decide kinds
    int64_t value = 0;                // frame identifier for sentDelta and ack, bytes for budget
    bool accepted = false;            // for budget
};

// Replays the steps on one policy, so each answer depends on the steps before it. A decide step
// records nothing as sent; a script that needs a chain must add sentDelta itself.
void run(DeltaPolicy& p, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i << " at " << s.atUs << " µs");
        switch (s.kind) {
        case Step::decide:
            EXPECT_EQ(p.decide(changed(), s.atUs, Mode::on, true, false), s.want);
            break;
        case Step::decideLarge:
            EXPECT_EQ(p.decide(changed(true), s.atUs, Mode::on, true, false), s.want);
            break;
        case Step::decideEmpty:
            EXPECT_EQ(p.decide(unchanged(), s.atUs, Mode::on, true, false), s.want);
            break;
        case Step::decideInFlight:
            EXPECT_EQ(p.decide(changed(), s.atUs, Mode::on, true, true), s.want);
            break;
        case Step::sentFull:
            p.sent(full(Reason::forced), s.atUs, std::nullopt);
            break;
        case Step::sentDelta:
            p.sent(delta, s.atUs, uint32_t(s.value));
            break;
        case Step::budget:
            EXPECT_EQ(p.budget(s.value, s.atUs), s.accepted);
            break;
        case Step::ack:
            p.confirmed(uint32_t(s.value));
            break;
        }
    }
}

// Motion starts with three changes at most 30 ms apart: 0, 30 and 60 ms start it, 0, 31 and 62 ms
// do not. It holds for one second from its start, here until 1060 ms, and the lone change at 500
// ms does not prolong it.
TEST(DeltaPolicy, Sequences) {
    using S = Step;
    // An empty plan is skipped even during motion, but without a base it still needs a full frame.
    // In-flight and large are reported ahead of motion, yet such changes still count towards a
    // run: 0, 20 and 40 ms, the last in flight, hold motion until 1040 ms.
    const struct {
        const char* name;
        // Two large plans among the last four start motion too; with three small ones between
        // them, the first has left the window. A refused budget turns the plan just decided into a
        // large one, so it can be the second of the two.
        std::vector<Step> steps;
        // Counts entries into motion, not the frames it turns into full ones: the script held for
        // a second reports motion three times but enters it once.
        int64_t motionEntries;
    } cases[] = {
        {"no base until a full frame is recorded",
         {{S::decide, 0, full(Reason::noBase)},
          {S::decideEmpty, 0, full(Reason::noBase)},
          {S::sentFull, 0},
          {S::decide, 100 * ms, delta}},
         0},
        {"an unchanged frame is skipped even in motion and with H.264 in flight",
         {{S::sentFull, 0},
          {S::decide, 0, delta},
          {S::decide, 30 * ms, delta},
          {S::decide, 60 * ms, full(Reason::motion)},
          {S::decideEmpty, 70 * ms, Decision::skip()},
          {S::decideInFlight, 200 * ms, full(Reason::inFlight)},
          {S::decideEmpty, 210 * ms, Decision::skip()}},
         1},
        {"three changes within 60 ms start motion, held for a second",
         {{S::sentFull, 0},
          {S::decide, 0, delta},
          {S::sentDelta, 0, {}, 10},
          {S::decide, 30 * ms, delta},
          {S::sentDelta, 30 * ms, {}, 11},
          {S::ack, 40 * ms, {}, 11},
          {S::decide, 60 * ms, full(Reason::motion)},
          {S::sentFull, 60 * ms},
          {S::decide, 500 * ms, full(Reason::motion)},
          {S::decide, 1059 * ms, full(Reason::motion)},
          {S::decide, 1060 * ms, delta}},
         1},
        {"a run whose last change goes while H.264 is in flight still starts motion",
         {{S::sentFull, 0},
          {S::decide, 0, delta},
          {S::decide, 20 * ms, delta},
          {S::decideInFlight, 40 * ms, full(Reason::inFlight)},
          {S::decide, 100 * ms, full(Reason::motion)},
          {S::decide, 1039 * ms, full(Reason::motion)},
          {S::decide, 1040 * ms, delta}},
         1},
        {"a run ended by a large change starts motion",
         {{S::sentFull, 0},
          {S::decide, 0, delta},
          {S::decide, 20 * ms, delta},
          {S::decideLarge, 40 * ms, full(Reason::large)},
          {S::decide, 100 * ms, full(Reason::motion)}},
         1},
        {"changes 31 ms apart are no motion",
         {{S::sentFull, 0},
          {S::decide, 0, delta},
          {S::decide, 31 * ms, delta},
          {S::decide, 62 * ms, delta},
          {S::decide, 93 * ms, delta}},
         0},
        {"a second large plan among four starts motion and is itself reported large",
         {{S::sentFull, 0},
          {S::decideLarge, 0, full(Reason::large)},
          {S::decide, 100 * ms, delta},
          {S::decideLarge, 200 * ms, full(Reason::large)},
          {S::decide, 300 * ms, full(Reason::motion)}},
         1},
        {"large plans five apart are no motion",
         {{S::sentFull, 0},
          {S::decideLarge, 0, full(Reason::large)},
          {S::decide, 100 * ms, delta},
          {S::decide, 200 * ms, delta},
          {S::decide, 300 * ms, delta},
          {S::decideLarge, 400 * ms, full(Reason::large)},
          {S::decide, 500 * ms, delta}},
         0},
        {"a refused budget marks the last plan large and can start motion",
         {{S::sentFull, 0},
          {S::decideLarge, 0, full(Reason::large)},
          {S::decide, 100 * ms, delta},
          {S::budget, 100 * ms, {}, 20000, false},
          {S::decide, 200 * ms, full(Reason::motion)}},
         1},
        {"a single unconfirmed delta older than 500 ms",
         {{S::sentFull, 0},
          {S::sentDelta, 100 * ms, {}, 5},
          {S::decide, 599 * ms, delta},
          {S::decide, 700 * ms, full(Reason::unconfirmed)},
          {S::ack, 700 * ms, {}, 4}, // older than the last delta: changes nothing
          {S::decide, 800 * ms, full(Reason::unconfirmed)},
          {S::ack, 800 * ms, {}, 5},
          {S::decide, 900 * ms, delta}},
         0},
        {"an acknowledgement past a 32-bit wrap confirms",
         {{S::sentFull, 0},
          {S::sentDelta, 0, {}, 0xFFFFFFFF},
          {S::ack, 0, {}, 2},
          {S::decide, 600 * ms, delta}},
         0},
        {"a full frame ends the chain and the unconfirmed window",
         {{S::sentFull, 0},
          {S::sentDelta, 0, {}, 1},
          {S::sentFull, 100 * ms},
          {S::decide, 900 * ms, delta}},
         0},
        {"a chain older than 10 s",
         {{S::sentFull, 0},
          {S::sentDelta, 1'000 * ms, {}, 1},
          {S::ack, 1'000 * ms, {}, 1},
          {S::decide, 10'999 * ms, delta},
          {S::decide, 11'000 * ms, full(Reason::chainAge)}},
         0},
    };
    // A chain's age runs from its first delta, not from the full frame before it: begun at 1,000
    // ms, it passes at 10,999 ms and ends at 11,000 ms. Identifiers are compared across the wrap,
    // so an acknowledgement of 2 covers 0xFFFFFFFF.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeltaPolicy p;
        run(p, c.steps);
        EXPECT_EQ(p.counters().motionEntries, c.motionEntries);
    }
}

// The new policy has no base, yet the first two calls report off and missing support, so both are
// checked before the base.
TEST(DeltaPolicy, ModeAndSupportComeFirstAndResetForces) {
    DeltaPolicy p;
    EXPECT_EQ(p.decide(changed(), 0, Mode::off, true, false), full(Reason::off));
    EXPECT_EQ(p.decide(changed(), 0, Mode::shadow, false, false), full(Reason::noClientSupport));
    p.sent(full(Reason::noBase), 0, std::nullopt);
    EXPECT_TRUE(p.hasBase());
    EXPECT_TRUE(p.decide(changed(), 0, Mode::shadow, true, false).isDelta());

    // The base is gone, but the reason is forced and not noBase, as a pending force comes first.
    // Recording a full frame clears it.
    p.reset();
    EXPECT_FALSE(p.hasBase());
    EXPECT_EQ(p.decide(changed(), 0, Mode::on, true, false), full(Reason::forced));
    EXPECT_EQ(p.counters().forcedRefreshes, 0); // a reset forces without counting
    p.sent(full(Reason::forced), 0, std::nullopt);
    EXPECT_TRUE(p.decide(changed(), 0, Mode::on, true, false).isDelta());

    p.forceFullFrame();
    p.forceFullFrame();
    EXPECT_EQ(p.counters().forcedRefreshes, 1);
    EXPECT_EQ(p.decide(changed(), 0, Mode::on, true, false), full(Reason::forced));
    p.sent(full(Reason::forced), 0, std::nullopt);
    p.sent(Decision::skip(), 0, std::nullopt);
    // Counts come from sent(), not decide(), so the off and noClientSupport answers above leave no
    // entry.
    EXPECT_EQ(p.counters().fullFrames,
              (std::map<Reason, int64_t>{{Reason::noBase, 1}, {Reason::forced, 2}}));
    EXPECT_EQ(p.counters().skips, 1);
}

TEST(DeltaPolicy, ThirtyUnconfirmedDeltasForceAFullFrame) {
    DeltaPolicy::Config config;
    config.maxUnconfirmedUs = 60'000'000; // only the count matters here
    DeltaPolicy p(config);
    p.sent(full(Reason::noBase), 0, std::nullopt);
    uint64_t t = 0;
    // Steps of 100 ms avoid motion. The thirtieth delta may still go, with 29 outstanding.
    for (uint32_t id = 1; id <= 30; ++id, t += 100 * ms) {
        ASSERT_TRUE(p.decide(changed(), t, Mode::on, true, false).isDelta()) << id;
        p.sent(delta, t, id);
    }
    EXPECT_EQ(p.unconfirmedFrames(), 30);
    // Deciding on a full frame does not end the chain; recording one with sent() does. The chain
    // therefore still counts 30 afterwards.
    EXPECT_EQ(p.decide(changed(), t, Mode::on, true, false), full(Reason::unconfirmed));
    EXPECT_EQ(p.chainFrames(), 30);
    EXPECT_EQ(p.chainStartUs(), 0u);
}

TEST(DeltaPolicy, SixHundredDeltasEndTheChain) {
    DeltaPolicy p;
    p.sent(full(Reason::noBase), 0, std::nullopt);
    uint64_t t = 0;
    // Confirming each delta keeps the unconfirmed limit out of play, 600 steps of 10 ms stay below
    // the 10 s age limit, and with no decide() in the loop no motion can build up.
    for (uint32_t id = 1; id <= 600; ++id, t += 10 * ms) {
        p.sent(delta, t, id);
        p.confirmed(id);
    }
    EXPECT_EQ(p.decide(changed(), t, Mode::on, true, false), full(Reason::chainFrames));
}

// With no H.264 size known only the fixed cap applies, and 16384 itself passes. Once 3000 bytes is
// typical, 3750 passes at 1.25 times that, while 5000 fails although it is far below the cap.
TEST(DeltaPolicy, BudgetAgainstTheTypicalH264Frame) {
    DeltaPolicy p;
    EXPECT_FALSE(p.budget(20000, 0)); // over maxDeltaBytes with no H.264 size known
    EXPECT_TRUE(p.budget(16384, 0));
    p.observeH264(3000, false);
    EXPECT_EQ(p.typicalH264Bytes(), 3000.0);
    EXPECT_TRUE(p.budget(900, 0)); // small: no comparison
    EXPECT_TRUE(p.budget(3750, 0));
    EXPECT_FALSE(p.budget(5000, 0));

    p.observeH264(100000, true); // keyframes and nonsense sizes are not typical
    p.observeH264(0, false);
    EXPECT_EQ(p.typicalH264Bytes(), 3000.0);
    p.observeH264(8000, false);
    // A new size weighs one fifth: 1600 + 2400 = 4000.
    EXPECT_DOUBLE_EQ(*p.typicalH264Bytes(), 0.2 * 8000 + 0.8 * 3000);
}

TEST(DeltaPolicy, BudgetNeverPassesWhatTheDeviceCannotParse) {
    // A high bitrate at a low frame rate gives a per-frame share beyond the wire's container.
    DeltaPolicy::Config config;
    config.maxDeltaBytes = 5'000'000;
    DeltaPolicy p(config);
    // The configured cap lies above the container limit, so the lower of the two decides: exactly
    // the limit passes, one byte more does not.
    const int64_t limit = int64_t(VXDeltaFrame::Limits::maxContainerBytes);
    EXPECT_TRUE(p.budget(limit, 0));
    EXPECT_FALSE(p.budget(limit + 1, 0));
}

TEST(DeltaPolicy, ModeTexts) {
    for (Mode m : DeltaPolicy::allModes)
        EXPECT_EQ(DeltaPolicy::modeFromRawValue(DeltaPolicy::rawValue(m)), m);
    EXPECT_EQ(DeltaPolicy::modeFromRawValue("On"), std::nullopt);
    EXPECT_EQ(DeltaPolicy::modeFromRawValue(""), std::nullopt);
    std::vector<std::string_view> reasons;
    for (Reason r : DeltaPolicy::allReasons)
        reasons.push_back(DeltaPolicy::rawValue(r));
    // Pins the order of allReasons as well as the texts, so a new, renamed or moved reason must be
    // entered here too.
    EXPECT_EQ(reasons, (std::vector<std::string_view>{
                           "off", "no_client_support", "no_base", "forced", "in_flight", "large",
                           "bytes", "motion", "unconfirmed", "chain_frames", "chain_age"}));
}

} // namespace
} // namespace vx
