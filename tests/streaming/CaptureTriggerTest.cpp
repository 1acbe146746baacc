// When the capture looks at the screen, on a clock the test moves: changes taken at once on a
// quiet screen, at most one frame an interval in a burst, nothing on a quiet screen, the
// pointer's polling, and changes that wait for a free picture.

#include "VXHostKit/streaming/CaptureTrigger.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "support/ManualClock.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using Outcome = CaptureTrigger::Outcome;

constexpr uint64_t kStart = 1'000'000'000;

// A trigger whose looks are recorded (as offsets from the start) and answered from a script;
// an empty script answers `frame`.
struct Harness {
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(kStart);
    std::vector<uint64_t> looks;
    std::deque<Outcome> answers;
    std::function<void()> during; // runs inside the next look
    CaptureTrigger trigger;

    explicit Harness(int64_t fps)
        : trigger(clock, fps, [this] {
              looks.push_back(clock->nowUs() - kStart);
              if (auto work = std::exchange(during, nullptr)) work();
              if (answers.empty()) return Outcome::frame;
              Outcome o = answers.front();
              answers.pop_front();
              return o;
          }) {}
    void at(uint64_t offsetUs) { // moves the clock to `offsetUs` after the start
        clock->advance(std::chrono::microseconds(offsetUs - (clock->nowUs() - kStart)));
    }
};

TEST(CaptureTrigger, AChangeIsTakenAtOnceOrAtTheEndOfTheIntervalOfTheLastFrame) {
    struct Case {
        const char* name;
        uint64_t changeAt; // the first frame was at 0; 60 fps: 16,666 us apart
        uint64_t lookAt;
    } cases[] = {
        {"long after the last frame: at once", 200'000, 200'000},
        {"exactly one interval after it: at once", 16'666, 16'666},
        {"1 ms after it: at the end of the interval", 1'000, 16'666},
        {"just before the interval ends", 16'665, 16'666},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Harness h(60);
        h.trigger.start(false);
        h.at(0);
        ASSERT_EQ(h.looks, (std::vector<uint64_t>{0})); // the first frame at once
        h.at(k.changeAt);
        h.trigger.changed();
        h.at(k.changeAt + 100'000);
        EXPECT_EQ(h.looks, (std::vector<uint64_t>{0, k.lookAt}));
    }
}

TEST(CaptureTrigger, ABurstGivesAtMostTheRateAndAQuietScreenNothing) {
    Harness h(60);
    h.trigger.start(false);
    // A change every millisecond for one second.
    for (uint64_t t = 0; t < 1'000'000; t += 1'000) {
        h.at(t);
        h.trigger.changed();
    }
    h.at(1'000'000);
    ASSERT_EQ(h.looks.size(), 61u); // 0, then one each interval up to 1 s
    for (size_t i = 1; i < h.looks.size(); ++i)
        EXPECT_GE(h.looks[i] - h.looks[i - 1], 16'666u) << i;
    // Then quiet: no look at all, so no frame, however long.
    const size_t before = h.looks.size();
    h.at(60'000'000);
    EXPECT_EQ(h.looks.size(), before);
}

TEST(CaptureTrigger, WhilePollingTheScreenIsLookedAtEachIntervalWithoutAChange) {
    Harness h(50); // 20 ms
    h.answers.assign(100, Outcome::nothing);
    h.trigger.start(true);
    h.at(100'000);
    EXPECT_EQ(h.looks, (std::vector<uint64_t>{0, 20'000, 40'000, 60'000, 80'000, 100'000}));
    // A change between polls is taken at once: the polls made no frame.
    h.at(105'000);
    h.trigger.changed();
    h.at(105'000);
    EXPECT_EQ(h.looks.back(), 105'000u);
    h.at(125'000);
    EXPECT_EQ(h.looks.back(), 125'000u); // the next poll counts from the last look
    h.trigger.setPolling(false);
    const size_t before = h.looks.size();
    h.at(1'000'000);
    EXPECT_EQ(h.looks.size(), before);
}

TEST(CaptureTrigger, AChangeWithNoFreePictureWaitsAnIntervalAndIsNotLost) {
    Harness h(50);
    h.trigger.start(false);
    h.at(0);
    h.at(100'000);
    h.answers = {Outcome::noPicture, Outcome::noPicture, Outcome::frame};
    h.trigger.changed();
    h.at(200'000);
    EXPECT_EQ(h.looks, (std::vector<uint64_t>{0, 100'000, 120'000, 140'000}));
    EXPECT_EQ(h.trigger.skipped(), 2u);
    h.at(1'000'000);
    EXPECT_EQ(h.looks.size(), 4u); // taken: nothing more to do
}

TEST(CaptureTrigger, AChangeReportedDuringALookIsTakenOneIntervalAfterThatFrame) {
    Harness h(50);
    h.trigger.start(false);
    h.during = [&] { h.trigger.changed(); };
    h.at(100'000);
    EXPECT_EQ(h.looks, (std::vector<uint64_t>{0, 20'000}));
}

TEST(CaptureTrigger, ARateChangeKeepsTheNewDistanceToTheLastFrame) {
    Harness h(50);
    h.trigger.start(false);
    h.at(5'000);
    h.trigger.changed(); // due at 20 ms at 50 fps
    h.trigger.setRate(10);
    h.at(200'000);
    EXPECT_EQ(h.looks, (std::vector<uint64_t>{0, 100'000}));
    h.trigger.setRate(0); // one a second
    EXPECT_EQ(h.trigger.intervalUs(), 1'000'000u);
}

TEST(CaptureTrigger, NoLookAfterStopOrAnEndedCapture) {
    {
        Harness h(50);
        h.trigger.start(false);
        h.at(0);
        h.trigger.changed();
        h.trigger.stop();
        h.trigger.changed();
        h.at(1'000'000);
        EXPECT_EQ(h.looks, (std::vector<uint64_t>{0}));
    }
    {
        Harness h(50);
        h.answers = {Outcome::stop};
        h.trigger.start(true);
        h.at(0);
        h.trigger.changed();
        h.at(1'000'000);
        EXPECT_EQ(h.looks, (std::vector<uint64_t>{0}));
    }
    {
        Harness h(50);
        h.trigger.changed(); // before start: nothing to look at yet
        h.at(1'000'000);
        EXPECT_TRUE(h.looks.empty());
    }
}

} // namespace
} // namespace vx
