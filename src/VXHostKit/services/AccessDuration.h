#pragma once
// How long a paired device or a guest invitation stays valid, as people type it ("90m", "12h",
// "30d"; a bare number is minutes) and as it is shown back to them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

struct AccessDuration {
    AccessDuration() = delete;

    /// The longest duration: ten 365-day years, in seconds.
    static constexpr int64_t longest = 315'360'000;

    /// Seconds of a duration text: spaces and tabs around it are ignored, letter case is not
    /// significant, the unit is "m", "h" or "d" (minutes without one). Nothing for an empty
    /// text, a number that is not a positive decimal integer, or more than ten years.
    static std::optional<int64_t> parse(std::string_view text);

    /// "1 min", "2 min", "1 h", "1 h 1 min", "1 dia", "2 dias", "25 h"; leftover seconds are
    /// dropped and anything under a minute is "1 min".
    static std::string describe(int64_t seconds);
};

} // namespace vx
