// The load lowered as the device's heat and battery reports ask.

#include "apps/vx-host-proto/modes/ThermalMode.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace vx {

namespace {

/// The whole part of `value × factor`, within 64 bits.
int64_t scaled(int64_t value, double factor) {
    const double product = double(value) * factor;
    // Written as a negated `<` so that NaN lands here too. The bound lies just under INT64_MAX
    // (about 9.223e18), so a product too large for the cast below never reaches it.
    if (!(product < 9.2e18)) return INT64_MAX;
    // Cuts toward zero: 25 at a factor of 0.5 is 12.5 and gives 12.
    return int64_t(std::trunc(product));
}

} // namespace

// The constructor and sessionStarted() both build their policy here, so each client meets the same
// thresholds. The cool-down is in microseconds: 30 s.
ThermalPolicy ThermalMode::freshPolicy() {
    ThermalPolicy policy;
    policy.coolDownUs = 30'000'000;
    policy.lowBatteryPct = 20;
    policy.criticalBatteryPct = 10;
    return policy;
}

ThermalMode::ThermalMode(Parts parts) : parts_(std::move(parts)), policy_(freshPolicy()) {}

std::string_view ThermalMode::name(ThermalPolicy::Level level) {
    switch (level) {
    case ThermalPolicy::Level::normal:
        return "normal";
    case ThermalPolicy::Level::light:
        return "light";
    case ThermalPolicy::Level::reduced:
        return "reduced";
    case ThermalPolicy::Level::minimal:
        return "minimal";
    }
    return "normal";
}

int64_t ThermalMode::captureRate(int64_t fps, ThermalPolicy::Level level) {
    // The floor is applied after scaling: 30 fps at a factor of 0.25 scales to 7 and becomes 10.
    // An `fps` below 10 is raised as well, even at a factor of 1.
    return std::max<int64_t>(10, scaled(fps, ThermalPolicy::limits(level).fpsFactor));
}

void ThermalMode::clientStats(const nlohmann::json& report, uint64_t nowUs) {
    const std::optional<ThermalPolicy::Sample> sample = ThermalPolicy::sample(report);
    if (!sample) return;
    std::optional<ThermalPolicy::Level> changed;
    {
        std::lock_guard lock(lock_);
        changed = policy_.observe(*sample, nowUs);
    }
    // Runs once the lock is released: applyBitrate leads back to bitrateFactor(), which takes the
    // same non-recursive mutex and would deadlock.
    if (changed) apply(*changed);
}

void ThermalMode::sessionStarted() {
    ThermalPolicy::Level old;
    {
        std::lock_guard lock(lock_);
        // Read before the policy is replaced, as it alone tells whether the last client left
        // lowered limits to lift.
        old = policy_.currentLevel();
        policy_ = freshPolicy();
    }
    if (old != ThermalPolicy::Level::normal) apply(ThermalPolicy::Level::normal);
}

ThermalPolicy::Level ThermalMode::level() const {
    std::lock_guard lock(lock_);
    return policy_.currentLevel();
}

double ThermalMode::bitrateFactor() const {
    std::lock_guard lock(lock_);
    return policy_.limits().bitrateFactor;
}

void ThermalMode::apply(ThermalPolicy::Level level) {
    const ThermalPolicy::Limits limits = ThermalPolicy::limits(level);
    if (parts_.line)
        parts_.line(fmt::format("🌡  cliente {}: foco {}, fps ≤ {}, meta ≤ {} kbps",
                                name(level), limits.extrasAllowed ? "permitido" : "desligado",
                                scaled(parts_.fps, limits.fpsFactor),
                                scaled(parts_.bitrateKbps, limits.bitrateFactor)));
    if (parts_.event)
        parts_.event("thermal_level", {{"level", int(level)},
                                       {"fps_factor", limits.fpsFactor},
                                       {"bitrate_factor", limits.bitrateFactor}});
    if (parts_.setExtrasAllowed) parts_.setExtrasAllowed(limits.extrasAllowed);
    if (parts_.setCaptureRate) parts_.setCaptureRate(captureRate(parts_.fps, level));
    // Takes no level: the cap reads the factor from `policy_`, so the policy must already hold the
    // new level when apply() is called, as both callers here ensure.
    if (parts_.applyBitrate) parts_.applyBitrate();
}

} // namespace vx
