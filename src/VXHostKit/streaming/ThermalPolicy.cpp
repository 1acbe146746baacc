/*
 * Picks a level of restraint from heat and battery readings. sample parses the status object,
 * wanted maps it to a level, and observe decides when that level takes effect: a stricter one at
 * once, a milder one only after coolDownUs, so the level doesn't flicker. The order of the Level
 * values matters, since they are compared with > and max.
 */
#include "VXHostKit/streaming/ThermalPolicy.h"

#include <algorithm>
#include <cmath>

namespace vx {

std::optional<ThermalPolicy::Level> ThermalPolicy::level(int64_t value) {
    if (value < 0 || value > 3) return std::nullopt;
    return Level(value);
}

ThermalPolicy::Limits ThermalPolicy::limits(Level level) {
    switch (level) {
    case Level::normal:
        return {true, 1.0, 1.0};
    case Level::light:
        return {false, 1.0, 1.0};
    case Level::reduced:
        return {false, 0.5, 0.75};
    case Level::minimal:
        return {false, 1.0 / 3.0, 0.5};
    }
    return {};
}

ThermalPolicy::Level ThermalPolicy::wanted(const Sample& s) const {
    const Level byHeat = s.thermal <= 0   ? Level::normal
                         : s.thermal == 1 ? Level::light
                         : s.thermal == 2 ? Level::reduced
                                          : Level::minimal;
    // The battery counts only when its charge is known and it isn't charging. Alone it leads no
    // further than reduced; minimal takes heat.
    Level byBattery = Level::normal;
    if (s.batteryPct && !s.charging) {
        if (*s.batteryPct <= criticalBatteryPct)
            byBattery = Level::reduced;
        else if (*s.batteryPct <= lowBatteryPct)
            byBattery = Level::light;
    }
    return std::max(byHeat, byBattery);
}

std::optional<ThermalPolicy::Level> ThermalPolicy::observe(const Sample& sample, uint64_t nowUs) {
    const Level w = wanted(sample);
    if (w > level_) {
        level_ = w;
        candidateSinceUs_.reset();
        ++changes_;
        return w;
    }
    if (w == level_) {
        // Wanting the current level again cancels the wait, so the next drop starts it anew.
        candidateSinceUs_.reset();
        return std::nullopt;
    }
    // Only that something lower has been wanted since then: a wanted level that changes while
    // staying below does not restart the wait.
    if (!candidateSinceUs_) {
        candidateSinceUs_ = nowUs;
        return std::nullopt;
    }
    // Takes the level wanted now, not the one that began the wait, so minimal can fall straight to
    // normal.
    if (nowUs - *candidateSinceUs_ >= coolDownUs) {
        level_ = w;
        candidateSinceUs_.reset();
        ++changes_;
        return w;
    }
    return std::nullopt;
}

std::optional<ThermalPolicy::Sample> ThermalPolicy::sample(const nlohmann::json& stats) {
    if (!stats.is_object()) return std::nullopt;
    // A number's integer value; absent for anything else, and for numbers no integer holds.
    auto integer = [&stats](const char* key) -> std::optional<int64_t> {
        auto it = stats.find(key);
        if (it == stats.end() || !it->is_number()) return std::nullopt;
        if (it->is_number_integer()) {
            // Converted directly, such a value could turn negative and read as cool; capped, it
            // stays the highest.
            if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
                return INT64_MAX;
            return it->get<int64_t>();
        }
        const double v = it->get<double>();
        if (!std::isfinite(v)) return std::nullopt;
        // Converting a double outside the integer's range is undefined, hence the clamp first. A
        // value of 2.9 becomes 2.
        return int64_t(std::clamp(std::trunc(v), -0x1p62, 0x1p62));
    };
    // Heat is required, while a missing battery charge only takes the battery out of the decision.
    auto thermal = integer("thermal_state");
    if (!thermal) return std::nullopt;
    Sample s;
    s.thermal = *thermal;
    s.batteryPct = integer("battery_pct");
    auto state = stats.find("battery_state");
    s.charging =
        state != stats.end() && state->is_string() && (*state == "charging" || *state == "full");
    return s;
}

} // namespace vx
