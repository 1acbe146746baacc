#pragma once
// Wall-clock instants as internet date-time text (RFC 3339), to the whole second.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

/// The earliest and latest instants with a four-digit year: 0000-01-01T00:00:00Z and
/// 9999-12-31T23:59:59Z, in seconds since 1970.
inline constexpr int64_t internetDateMin = -62'167'219'200;
inline constexpr int64_t internetDateMax = 253'402'300'799;

/// "YYYY-MM-DDTHH:MM:SSZ" in UTC. Instants outside the four-digit years are written as the
/// nearest one inside them.
std::string formatInternetDate(int64_t unixSeconds);

/// Seconds since 1970 of an RFC 3339 date-time without fractional seconds: "T" or "t" between
/// date and time, and "Z", "z" or a "+HH:MM" / "-HH:MM" offset. Anything else (fractions, a
/// space for "T", a missing offset, a day the month does not have) gives nothing.
std::optional<int64_t> parseInternetDate(std::string_view text);

/// The whole second at or before a wall-clock instant given in seconds since 1970, kept within
/// the four-digit years (a value that is not a number counts as 1970).
int64_t wholeSecondsFloor(double unixSeconds);

} // namespace vx
