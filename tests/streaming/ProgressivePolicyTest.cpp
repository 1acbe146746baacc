/*
 * Drives a ProgressivePolicy by hand through its events and checks what it answers after each one.
 * connected, keyframeSent and sharp move the phase on, and the phase decides both the quiet-frame
 * limit and whether the token bucket holds background bytes back. Timestamps are arguments, so
 * refills come out exact without sleeping. Phase, tokens and the last time carry over between
 * calls on one policy, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VXHostKit/streaming/ProgressivePolicy.h"

namespace vx {
namespace {

using Phase = ProgressivePolicy::Phase;
using Point = ProgressivePolicy::Point;

TEST(ProgressivePolicy, PhasesAndQuietFrames) {
    ProgressivePolicy p;
    EXPECT_EQ(p.phase(), Phase::idle);
    // Out-of-order events leave the phase alone.
    p.keyframeSent();
    p.sharp();
    EXPECT_EQ(p.phase(), Phase::idle);
    EXPECT_EQ(p.quietFrames(10), 10);

    p.connected();
    EXPECT_EQ(p.phase(), Phase::thumbnail);
    // sharp counts only after a keyframe has gone out, so thumbnail cannot jump straight to done.
    p.sharp();
    EXPECT_EQ(p.phase(), Phase::thumbnail);
    EXPECT_EQ(p.quietFrames(10), 10);
    p.keyframeSent();
    EXPECT_EQ(p.phase(), Phase::sharpening);
    // Sharpening caps the caller's count at thumbnailQuietFrames and never raises it: 10 becomes
    // 6, while 4 stays 4.
    EXPECT_EQ(p.quietFrames(10), 6);
    EXPECT_EQ(p.quietFrames(4), 4);
    p.keyframeSent();
    EXPECT_EQ(p.phase(), Phase::sharpening);
    p.sharp();
    EXPECT_EQ(p.phase(), Phase::done);
    EXPECT_EQ(p.quietFrames(10), 10);
    // A new connection starts over even from done.
    p.connected();
    EXPECT_EQ(p.phase(), Phase::thumbnail);
}

TEST(ProgressivePolicy, PhaseTexts) {
    const std::pair<Phase, const char*> phases[] = {{Phase::idle, "idle"},
                                                    {Phase::thumbnail, "thumbnail"},
                                                    {Phase::sharpening, "sharpening"},
                                                    {Phase::done, "done"}};
    for (auto [phase, text] : phases) {
        EXPECT_EQ(name(phase), text);
        EXPECT_EQ(progressivePhase(text), phase);
    }
    // Parsing is exact: other case, a trailing space, an empty string or a mere prefix gives
    // nullopt.
    for (const char* bad : {"Sharpening", "SHARPENING", "sharpening ", "", "sharp"})
        EXPECT_EQ(progressivePhase(bad), std::nullopt) << bad;
}

TEST(ProgressivePolicy, AdmitBackground) {
    struct Call {
        // The first call only starts the refill clock, so its 1,000,000 µs buy nothing. After that
        // the gap counts: 2,000 µs at 0.5 bytes per µs is 1,000 bytes.
        uint64_t atUs;
        // Zero bytes pass even on an empty bucket, which lets a case start the clock. A request
        // above the cap needs only a full bucket, or it could never pass: 200,000 goes through
        // against 125,000.
        int64_t bytes;
        // Headroom is target less used. With a target of 10,000 the floor is 2,000: 8,001 used
        // leaves 1,999 and is refused, 8,000 leaves exactly 2,000 and passes.
        int64_t usedKbps;
        int64_t targetKbps;
        bool extras;
        bool admitted;
    };
    // Headroom 8,000 kbit/s at share 0.5 refills 0.5 bytes per µs; the bucket holds a quarter
    // second of that: 125,000 bytes.
    const struct {
        const char* name;
        // Sharpening bypasses the bucket, but not the checks on extras, target and headroom.
        bool sharpening;
        std::vector<Call> calls;
    } cases[] = {
        {"the first call after connecting finds the bucket empty",
         false,
         {{1'000'000, 1, 2'000, 10'000, true, false}}},
        {"while sharpening it is admitted whatever the bucket",
         true,
         {{1'000'000, 50'000, 2'000, 10'000, true, true},
          {1'000'001, 50'000, 2'000, 10'000, true, true}}},
        {"the bucket refills with time at half the headroom",
         false,
         {{1'000'000, 1'000, 2'000, 10'000, true, false},
          {1'002'000, 1'000, 2'000, 10'000, true, true}, // 1,000 bytes in
          {1'003'000, 501, 2'000, 10'000, true, false},  // 500 in, 501 asked
          {1'003'000, 500, 2'000, 10'000, true, true}}}, // a refusal keeps the tokens
        {"the bucket holds at most a quarter second of refill",
         false,
         {{1'000'000, 0, 2'000, 10'000, true, true},
          {61'000'000, 100'000, 2'000, 10'000, true, true}, // a minute of refill, 125,000 kept
          {61'000'000, 25'001, 2'000, 10'000, true, false},
          {61'000'000, 25'000, 2'000, 10'000, true, true}}},
        {"a request larger than a quarter second still fits once refilled",
         false,
         {{1'000'000, 0, 2'000, 10'000, true, true},
          {61'000'000, 200'000, 2'000, 10'000, true, true}}},
        {"headroom under 20 % of the target refuses whatever the tokens",
         true,
         {{1'000'000, 1, 9'000, 10'000, true, false},
          {9'000'000, 1, 8'001, 10'000, true, false},
          {9'000'001, 1, 8'000, 10'000, true, true}}},
        {"no extras, or no target, refuses",
         true,
         {{1'000'000, 1, 0, 10'000, false, false},
          {1'000'001, 1, 0, 0, true, false},
          {1'000'002, 1, -5, -1, true, false}}},
        {"refused calls still refill the bucket",
         false,
         {{1'000'000, 1, 2'000, 10'000, false, false},
          {1'002'000, 1'000, 2'000, 10'000, false, false},
          {1'002'000, 1'000, 2'000, 10'000, true, true}}},
    };
    for (const auto& c : cases) {
        ProgressivePolicy p;
        p.connected();
        // Without the keyframe the policy stays in thumbnail, where the bucket decides.
        if (c.sharpening) p.keyframeSent();
        for (size_t i = 0; i < c.calls.size(); ++i) {
            const Call& k = c.calls[i];
            EXPECT_EQ(p.admitBackground(k.bytes, k.usedKbps, k.targetKbps, k.extras, k.atUs),
                      k.admitted)
                << c.name << ", call " << i;
        }
    }
}

TEST(ProgressivePolicy, SharpeningDrainsTheBucketWithoutGoingNegative) {
    ProgressivePolicy p;
    p.connected();
    p.keyframeSent();
    // Asks for nothing; it only starts the refill clock.
    p.admitBackground(0, 2'000, 10'000, true, 1'000'000);
    // 1,000 bytes in; the 5,000 admitted while sharpening empty it rather than owe.
    EXPECT_TRUE(p.admitBackground(5'000, 2'000, 10'000, true, 1'002'000));
    p.sharp();
    // Same timestamp, so no refill: refusing a single byte shows the bucket is empty.
    EXPECT_FALSE(p.admitBackground(1, 2'000, 10'000, true, 1'002'000));
    // Another 2,000 µs bring 1,000 bytes. Had the 5,000 left a debt of 4,000, this would be
    // refused.
    EXPECT_TRUE(p.admitBackground(1'000, 2'000, 10'000, true, 1'004'000));
}

// The viewport's centre wins over the cursor, which passes through unchanged when there is no
// viewport. Halving keeps the fraction: a width of 301 from 100 centres on 250.5, not 250.
TEST(ProgressivePolicy, Priority) {
    const struct {
        std::optional<VXUnitRect> viewport;
        std::optional<Point> cursor;
        std::optional<Point> want;
    } cases[] = {
        {VXUnitRect{0, 0, 65'535, 65'535}, std::nullopt, Point{0.5, 0.5}},
        {VXUnitRect{0, 0, 65'535, 65'535}, Point{0.1, 0.9}, Point{0.5, 0.5}},
        {VXUnitRect{65'535, 0, 0, 0}, std::nullopt, Point{1.0, 0.0}},
        {VXUnitRect{100, 200, 301, 0}, std::nullopt,
         Point{(100 + 150.5) / 65'535.0, 200 / 65'535.0}},
        {std::nullopt, Point{0.25, 0.75}, Point{0.25, 0.75}},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = ProgressivePolicy::priority(c.viewport, c.cursor);
        // Must stop the test on a mismatch, since the lines below dereference both optionals.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->x, c.want->x);
        EXPECT_DOUBLE_EQ(got->y, c.want->y);
    }
}

// The figures expected above rest on these values: the cap of 6 quiet frames, the refill at half
// the headroom and the 20 % floor.
TEST(ProgressivePolicy, SettingsAreTheDefaults) {
    const ProgressivePolicy p;
    EXPECT_EQ(p.thumbnailQP, 38);
    EXPECT_EQ(p.thumbnailQuietFrames, 6);
    EXPECT_EQ(p.headroomShare, 0.5);
    EXPECT_EQ(p.minHeadroom, 0.2);
}

} // namespace
} // namespace vx
