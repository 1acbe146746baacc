/*
 * Checks the conversion between RFC 3339 texts and whole seconds since 1970. Parsing is strict and
 * gives no value for a malformed or impossible date, while formatting and rounding clamp to the
 * range of four-digit years.
 */
#include "base/InternetDate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vx {
namespace {

TEST(InternetDate, ParsesRfc3339WithoutFractions) {
    constexpr int64_t T = 1'700'000'000; // 2023-11-14T22:13:20Z
    // The offset is subtracted to reach UTC: 00:13:20+02:00 on the 15th is 22:13:20 on the 14th,
    // and 19:43:20-02:30 is the same instant.
    struct Case {
        std::string_view text;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"2023-11-14T22:13:20Z", T},
        {"2023-11-14t22:13:20z", T},
        {"2023-11-15T00:13:20+02:00", T},
        {"2023-11-14T19:43:20-02:30", T},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-29T00:00:00Z", 1'709'164'800},
        {"0000-01-01T00:00:00Z", internetDateMin},
        {"9999-12-31T23:59:59Z", internetDateMax},
        {"2023-11-14T22:13:20.5Z", std::nullopt},
        {"2023-11-14T22:13:20", std::nullopt},
        {"2023-11-14 22:13:20Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2023-13-01T00:00:00Z", std::nullopt},
        {"2023-11-14T24:00:00Z", std::nullopt},
        {"2023-11-14T22:13:20+0200", std::nullopt},
        {"2023-11-14T22:13:20+24:00", std::nullopt},
        {"+2023-11-14T22:13:20Z", std::nullopt},
        {"2023-11-14T22:13:20ZZ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseInternetDate(c.text), c.seconds) << c.text;
}

TEST(InternetDate, FormatsWholeSecondsInUtcWithinFourDigitYears) {
    EXPECT_EQ(formatInternetDate(1'700'000'000), "2023-11-14T22:13:20Z");
    EXPECT_EQ(formatInternetDate(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(formatInternetDate(INT64_MAX), "9999-12-31T23:59:59Z");
    EXPECT_EQ(formatInternetDate(INT64_MIN), "0000-01-01T00:00:00Z");
    EXPECT_EQ(wholeSecondsFloor(1'700'000'000.999), 1'700'000'000);
    // Rounding goes down, not towards zero, so half a second before the epoch belongs to second
    // -1.
    EXPECT_EQ(wholeSecondsFloor(-0.5), -1);
    EXPECT_EQ(wholeSecondsFloor(1e300), internetDateMax);
    EXPECT_EQ(wholeSecondsFloor(-1e300), internetDateMin);
    // NaN compares with no bound, so clamping alone would not settle it; the result is fixed at 0.
    EXPECT_EQ(wholeSecondsFloor(std::nan("")), 0);
    // The second value is 2000-02-29, a leap day in a century year.
    for (int64_t t : {int64_t(0), int64_t(951'782'400), internetDateMax, internetDateMin})
        EXPECT_EQ(parseInternetDate(formatInternetDate(t)), t);
}

} // namespace
} // namespace vx
