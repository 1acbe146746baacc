/*
 * Converts between seconds since 1970 and date-time text, leaving the calendar arithmetic to the C
 * library's UTC calls. The parser checks fixed positions and ranges itself before calling timegm,
 * because timegm would carry an impossible date such as 30 February into March instead of refusing
 * it.
 */
#include "base/InternetDate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace vx {

namespace {

bool digits(std::string_view text, size_t at, size_t count, int& out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // Written only on success, so a failed call leaves the caller's variable as it was.
    out = value;
    return true;
}

bool isLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be known to lie in 1 to 12, since it indexes the table; parseInternetDate
// tests it earlier in the same condition.
int daysIn(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

} // namespace

std::string formatInternetDate(int64_t unixSeconds) {
    time_t t = time_t(std::clamp(unixSeconds, internetDateMin, internetDateMax));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> parseInternetDate(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS followed by Z or +HH:MM
    int year, month, day, hour, minute, second;
    // Nineteen characters of date and time plus at least one of zone: this keeps the direct
    // indexing and the substr below in range.
    if (text.size() < 20) return std::nullopt;
    if (!digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
        text[16] != ':' || !digits(text, 17, 2, second))
        return std::nullopt;
    // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 gives the
    // same instant as 00:00:00 of the next day.
    if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    int offset = 0;
    std::string_view zone = text.substr(19);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
            zone[3] != ':' || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC, hence subtracted at the end: "-03:00"
        // gives -10800, which adds three hours.
        offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return int64_t(::timegm(&tm)) - offset;
}

int64_t wholeSecondsFloor(double unixSeconds) {
    if (std::isnan(unixSeconds)) return 0;
    double whole = std::floor(unixSeconds);
    // Both limits are compared as doubles before the cast, because casting a double outside the
    // int64_t range is undefined; infinities end here too.
    if (whole <= double(internetDateMin)) return internetDateMin;
    if (whole >= double(internetDateMax)) return internetDateMax;
    return int64_t(whole);
}

} // namespace vx
