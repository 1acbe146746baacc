/*
 * Checks the choice between asking the host for a few bad rectangles, waiting, and falling back.
 * The last delta seen says whether the host takes such requests, so sawDelta has to come before
 * failed can give a nack. Requests are throttled and counted per displayed frame: 20 ms apart and
 * three at most, then fallback. A new displayed frame or screenAdvanced starts the count again,
 * while the stats run on until reset.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VXMedia/VXRegionRefreshRequester.h"
#include "VXWire/delta/VXDeltaFrame.h"

namespace vx {
namespace {

using Kind = VXRefreshAction::Kind;
constexpr uint8_t accepts = VXDeltaFrame::Flag::regionNack;

const std::vector<VXPixelRect> someBad{{0, 0, 16, 16}, {32, 16, 64, 16}};

// One call to failed: the frame on screen, if there is one, the time of the failure, and the
// action it must bring.
struct Failure {
    std::optional<uint32_t> displayed;
    uint64_t atUs;
    Kind want;
};

TEST(VXRegionRefreshRequester, ThrottlesPerBaseAndGivesUpAfterThree) {
    // The stats are listed as nacks, waits, fallbacks. In the last case the failure without a
    // displayed frame does not clear frame 7's record, so 2,000 µs after its request frame 7 still
    // has to wait.
    const struct {
        const char* name;
        std::vector<Failure> failures;
        VXRegionRefreshRequester::Stats stats;
    } cases[] = {
        {"three requests 20 ms apart, then fallback for good",
         {{7, 0, Kind::nack},
          {7, 20'000, Kind::nack},
          {7, 40'000, Kind::nack},
          {7, 60'000, Kind::fallback},
          {7, 5'000'000, Kind::fallback}},
         {3, 0, 2}},
        {"a failure 19,999 µs after a request waits, at 20,000 µs it asks again",
         {{7, 1'000, Kind::nack}, {7, 20'999, Kind::wait}, {7, 21'000, Kind::nack}},
         {2, 1, 0}},
        {"the throttle comes before the give-up",
         {{7, 0, Kind::nack},
          {7, 20'000, Kind::nack},
          {7, 40'000, Kind::nack},
          {7, 40'001, Kind::wait},
          {7, 60'000, Kind::fallback}},
         {3, 1, 1}},
        {"another displayed frame starts afresh, without throttling",
         {{7, 0, Kind::nack},
          {7, 20'000, Kind::nack},
          {7, 40'000, Kind::nack},
          {8, 40'001, Kind::nack},
          {8, 60'001, Kind::nack}},
         {5, 0, 0}},
        {"a clock reading before the last request is not throttled",
         {{7, 50'000, Kind::nack}, {7, 10'000, Kind::nack}},
         {2, 0, 0}},
        {"no displayed frame falls back and leaves the base alone",
         {{7, 0, Kind::nack}, {std::nullopt, 1'000, Kind::fallback}, {7, 2'000, Kind::wait}},
         {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VXRegionRefreshRequester r;
        // Without this each failure would fall back, whatever its timing.
        r.sawDelta(accepts);
        for (size_t i = 0; i < c.failures.size(); ++i) {
            const Failure& f = c.failures[i];
            SCOPED_TRACE(::testing::Message() << "failure " << i);
            // The failed frame's number changes at each step while the displayed one may stay,
            // which shows that throttle and count follow the displayed frame.
            EXPECT_EQ(r.failed(f.displayed, 100 + uint32_t(i), someBad, f.atUs).kind, f.want);
        }
        EXPECT_EQ(r.stats(), c.stats);
    }
}

TEST(VXRegionRefreshRequester, TheNackNamesTheFramesAndAtMostSixteenRectangles) {
    VXRegionRefreshRequester r;
    // The flag has to be found among others, not compared with the whole value.
    r.sawDelta(accepts | VXDeltaFrame::Flag::chainStart);
    EXPECT_TRUE(r.hostAccepts());

    std::vector<VXPixelRect> twenty;
    for (int64_t i = 0; i < 20; ++i)
        twenty.push_back({i * 16, 0, 16, 16});
    VXRefreshAction a = r.failed(40, 45, twenty, 0);
    ASSERT_EQ(a.kind, Kind::nack);
    EXPECT_FALSE(a.request.noBase);
    EXPECT_EQ(a.request.displayedFrameID, 40u);
    EXPECT_EQ(a.request.failedFrameID, 45u);
    EXPECT_EQ(a.request.rects, std::vector<VXPixelRect>(twenty.begin(), twenty.begin() + 16));

    // The time is still 0, but displayed frame 41 is new, so no throttle applies. An empty list of
    // rectangles still makes a request.
    a = r.failed(41, 46, {}, 0);
    ASSERT_EQ(a.kind, Kind::nack);
    EXPECT_TRUE(a.request.rects.empty());
}

TEST(VXRegionRefreshRequester, FallsBackUnlessTheLastDeltaAcceptedNacks) {
    VXRegionRefreshRequester r;
    EXPECT_EQ(r.failed(1, 2, someBad, 0), VXRefreshAction::fallback()); // nothing seen yet
    r.sawDelta(accepts);
    r.sawDelta(VXDeltaFrame::Flag::chainStart); // every delta overwrites it
    EXPECT_FALSE(r.hostAccepts());
    EXPECT_EQ(r.failed(1, 2, someBad, 0), VXRefreshAction::fallback());
    EXPECT_EQ(r.stats().fallbacks, 2);
}

TEST(VXRegionRefreshRequester, ScreenAdvancedStartsTheCountAgainAndResetForgetsAll) {
    VXRegionRefreshRequester r;
    r.sawDelta(accepts);
    for (uint64_t t = 0; t < 3; ++t)
        EXPECT_EQ(r.failed(9, 10, someBad, t * 20'000).kind, Kind::nack);
    EXPECT_EQ(r.failed(9, 10, someBad, 60'000).kind, Kind::fallback);

    r.screenAdvanced();
    EXPECT_TRUE(r.hostAccepts());
    EXPECT_EQ(r.failed(9, 11, someBad, 60'001).kind, Kind::nack); // no throttle either
    // The stats outlive screenAdvanced: three nacks before it and one after make 4, with the one
    // fallback.
    EXPECT_EQ(r.stats(), (VXRegionRefreshRequester::Stats{4, 0, 1}));

    r.reset();
    EXPECT_FALSE(r.hostAccepts());
    EXPECT_EQ(r.stats(), VXRegionRefreshRequester::Stats{});
}

} // namespace
} // namespace vx
