#include "VXHostKit/services/AccessDuration.h"

#include <fmt/format.h>

namespace vx {

std::optional<int64_t> AccessDuration::parse(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    if (text.empty()) return std::nullopt;

    int64_t multiplier = 60;
    switch (text.back()) {
    case 'm':
    case 'M':
        text.remove_suffix(1);
        break;
    case 'h':
    case 'H':
        multiplier = 3'600;
        text.remove_suffix(1);
        break;
    case 'd':
    case 'D':
        multiplier = 86'400;
        text.remove_suffix(1);
        break;
    default:
        break;
    }
    if (text.empty()) return std::nullopt;

    // Sign and digits read by hand: from_chars refuses a "+", and a digit run of any length must
    // end in a refusal, never in a number that wrapped.
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    const int64_t limit = longest / multiplier;
    int64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Past the limit the value no longer matters: it is refused (or negative) either way.
        if (number <= limit) number = number * 10 + (c - '0');
    }
    if (negative || number == 0 || number > limit) return std::nullopt;
    return number * multiplier;
}

std::string AccessDuration::describe(int64_t s) {
    if (s < 0) return "1 min";
    if (s >= 86'400 && s % 86'400 == 0)
        return s == 86'400 ? "1 dia" : fmt::format("{} dias", s / 86'400);
    if (s >= 3'600) {
        const int64_t hours = s / 3'600, rest = s % 3'600;
        if (rest < 60) return fmt::format("{} h", hours);
        return fmt::format("{} h {} min", hours, rest / 60);
    }
    if (s < 60) return "1 min";
    return fmt::format("{} min", s / 60);
}

} // namespace vx
