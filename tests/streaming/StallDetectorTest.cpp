#include <gtest/gtest.h>

#include <vector>

#include "VXHostKit/streaming/StallDetector.h"

namespace vx {
namespace {

TEST(StallDetector, Timeline) {
    enum Kind { check, feedback, reset };
    const struct {
        Kind kind;
        uint64_t atUs;
        bool result; // what check or feedback answers
        bool stalled;
        int64_t stalls;
        uint64_t lastStallUs;
    } steps[] = {
        // Before any feedback nothing is a stall, however long.
        {check, 10'000'000, false, false, 0, 0},
        {feedback, 10'000'000, false, false, 0, 0},
        {check, 10'300'000, false, false, 0, 0}, // exactly the threshold is not more than it
        {check, 10'300'001, true, true, 1, 0},
        {check, 10'400'000, false, true, 1, 0}, // a stall begins once
        {feedback, 10'450'000, true, false, 1, 450'000},
        {feedback, 10'460'000, false, false, 1, 450'000},
        {check, 10'760'001, true, true, 2, 450'000},
        // reset forgets the feedback but keeps the counters.
        {reset, 10'800'000, false, false, 2, 450'000},
        {check, 20'000'000, false, false, 2, 450'000},
        {feedback, 20'000'000, false, false, 2, 450'000},
        {check, 20'350'000, true, true, 3, 450'000},
        {feedback, 21'000'000, true, false, 3, 1'000'000},
    };
    StallDetector d(300'000);
    EXPECT_EQ(d.thresholdUs(), 300'000u);
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << s.kind << " at " << s.atUs);
        switch (s.kind) {
        case check:
            EXPECT_EQ(d.check(s.atUs), s.result);
            break;
        case feedback:
            EXPECT_EQ(d.feedback(s.atUs), s.result);
            break;
        case reset:
            d.reset();
            break;
        }
        EXPECT_EQ(d.stalled(), s.stalled);
        EXPECT_EQ(d.stalls(), s.stalls);
        EXPECT_EQ(d.lastStallUs(), s.lastStallUs);
    }
}

} // namespace
} // namespace vx
