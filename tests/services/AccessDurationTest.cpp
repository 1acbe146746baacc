/*
 * Runs access durations through tables of cases, one for text parsed into seconds and one for
 * seconds turned into a short Portuguese label. Each table walks the edges of its function, and a
 * failing case prints its input.
 */
#include "VXHostKit/services/AccessDuration.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(AccessDuration, Parse) {
    struct Case {
        std::string_view text;
        // Empty means the text is refused. A bare number counts as minutes, so "45" gives 45 * 60
        // = 2700. The ceiling is the same in each unit: 3650d, 87600h and 5256000 minutes all make
        // 315,360,000 seconds, and one unit more is refused.
        std::optional<int64_t> seconds;
    } cases[] = {
        {"90m", 5'400},
        {"12H", 43'200},
        {" \t30d \t", 2'592'000},
        {"45", 2'700},
        {"+5m", 300},
        {"007h", 25'200},
        {"3650d", 315'360'000},
        {"5256000", 315'360'000},
        {"87600h", 315'360'000},
        {"3651d", std::nullopt},
        {"87601h", std::nullopt},
        {"5256001m", std::nullopt},
        {"99999999999999999999999999d", std::nullopt}, // never wraps into range
        {"0m", std::nullopt},
        {"-5m", std::nullopt},
        {"-0", std::nullopt},
        {"m", std::nullopt},
        {"+", std::nullopt},
        {"+m", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"1.5h", std::nullopt},
        {"2 h", std::nullopt},
        {"2w", std::nullopt},
        {"1h\n", std::nullopt}, // line breaks are not trimmed
        {"++5", std::nullopt},
        {"5mm", std::nullopt},
        {"\xd9\xa5m", std::nullopt}, // a digit of another script
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccessDuration::parse(c.text), c.seconds) << c.text;
}

TEST(AccessDuration, Describe) {
    struct Case {
        int64_t seconds;
        // Minutes round down with a floor of one, so 150 gives "2 min" and -10 gives "1 min". Days
        // need an exact multiple of 86,400: 90,000 stays "25 h".
        std::string_view text;
    } cases[] = {
        {0, "1 min"},
        {59, "1 min"},
        {60, "1 min"},
        {150, "2 min"},
        {3'599, "59 min"},
        {3'600, "1 h"},
        {3'659, "1 h"},
        {3'660, "1 h 1 min"},
        {86'400, "1 dia"},
        {172'800, "2 dias"},
        {90'000, "25 h"},
        {176'400, "49 h"},
        {-10, "1 min"},
        {315'360'000, "3650 dias"},
        {86'399, "23 h 59 min"},
        {INT64_MIN, "1 min"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccessDuration::describe(c.seconds), c.text) << c.seconds;
}

} // namespace
} // namespace vx
