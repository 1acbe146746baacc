// The capture's cadence on a clock the test sets: steady frames, no burst after a stall, rate
// changes measured from the last frame. ScreenCapturerTest keeps one coarse check that the
// capture follows it.

#include "VXHostKit/streaming/CaptureCadence.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(CaptureCadence, FramesComeOneIntervalApartFromTheStart) {
    CaptureCadence c(10, 5'000'000);
    EXPECT_EQ(c.intervalUs(), 100'000u);
    EXPECT_EQ(c.deadlineUs(), 5'000'000u); // the first frame at once
    // Ticks that run a little late keep the grid: no drift.
    EXPECT_EQ(c.advance(5'000'300), 5'100'000u);
    EXPECT_EQ(c.advance(5'100'900), 5'200'000u);
    EXPECT_EQ(c.advance(5'200'000), 5'300'000u);
}

TEST(CaptureCadence, AfterAStallTheNextFrameIsOneIntervalFromNowNotABurst) {
    CaptureCadence c(50, 0);
    c.advance(0); // next due at 20 ms
    // The tick due at 20 ms only ran at 95 ms: three frames were missed.
    EXPECT_EQ(c.advance(95'000), 115'000u);
    EXPECT_EQ(c.advance(115'000), 135'000u);
    // Exactly on the missed deadline counts as missed too.
    EXPECT_EQ(c.advance(155'000), 175'000u);
}

TEST(CaptureCadence, ARateChangeKeepsTheNewDistanceToTheLastFrame) {
    struct Case {
        const char* name;
        int64_t from, to;
        uint64_t changedAt;
        uint64_t next;
    } cases[] = {
        // Last frame at 1 s; at 10 fps the next was due at 1.1 s.
        {"faster: 20 ms after the last frame", 10, 50, 1'005'000, 1'020'000},
        {"faster, but that is already past", 10, 50, 1'050'000, 1'050'000},
        {"slower: 1 s after the last frame", 10, 1, 1'050'000, 2'000'000},
        {"0 is one frame a second", 10, 0, 1'050'000, 2'000'000},
        {"beyond the top rate", 10, 5'000'000, 1'050'000, 1'050'000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CaptureCadence c(k.from, 1'000'000);
        ASSERT_EQ(c.advance(1'000'000), 1'100'000u); // the frame due at 1 s ran
        EXPECT_EQ(c.setRate(k.to, k.changedAt), k.next);
        EXPECT_EQ(c.deadlineUs(), k.next);
    }
}

} // namespace
} // namespace vx
