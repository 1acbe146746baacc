/*
 * Checks how media times, a value over a timescale, become microseconds, and that unusable stamps
 * are replaced by the current time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/MonoClock.h"

namespace vx {
namespace {

TEST(MonoClock, ConvertsMediaTimesToMicroseconds) {
    struct Case {
        MediaTime t;
        uint64_t want;
    };
    constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
    // One tick of 1/90,000 s is 11.1 µs, hence 7,000,011. In the last case, multiplying the value
    // by a million first would overflow 64 bits although the result fits.
    const Case cases[] = {
        {MediaTime::microseconds(1'234'567), 1'234'567},
        {{3, 2, true}, 1'500'000}, // 1.5 s
        {{1, 3, true}, 333'333},   // truncated
        {{90'000 * 7 + 1, 90'000, true}, 7'000'011},
        {{-5, 600, true}, 0},                                  // before the epoch
        {{std::numeric_limits<int64_t>::max(), 1, true}, top}, // saturates
        {{std::numeric_limits<int64_t>::max(), 1'000'000'000, true}, 9'223'372'036'854'775},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MonoClock::us(c.t), c.want) << c.t.value << "/" << c.t.timescale;
}

TEST(MonoClock, InvalidStampsMeanNow) {
    for (MediaTime t :
         {MediaTime{}, MediaTime{5, 0, true}, MediaTime{5, -1, true}, MediaTime{5, 1000, false}}) {
        // The clock moves during the test, so the result is bracketed between two readings instead
        // of compared with one.
        uint64_t before = MonoClock::nowUs();
        uint64_t got = MonoClock::us(t);
        uint64_t after = MonoClock::nowUs();
        EXPECT_GE(got, before);
        EXPECT_LE(got, after);
    }
    uint64_t before = MonoClock::nowUs();
    uint64_t host = MonoClock::hostTimeUs();
    EXPECT_GE(host, before);
    EXPECT_LE(host, MonoClock::nowUs());
}

} // namespace
} // namespace vx
