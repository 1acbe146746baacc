#pragma once
// How hard the stream may work for the device's sake: the device reports its thermal state and
// battery, and the level (normal, light, reduced, minimal) rises at once when it gets hotter or
// its battery runs low, and falls only once the better condition has held for 30 s. Each level
// caps the frame rate, the bit rate and the extra layers. A plain value; its owner locks it.

#include <array>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace vx {

class ThermalPolicy {
public:
    enum class Level : int { normal = 0, light = 1, reduced = 2, minimal = 3 };
    static constexpr std::array<Level, 4> allCases{Level::normal, Level::light, Level::reduced,
                                                   Level::minimal};
    /// Only 0 to 3.
    static std::optional<Level> level(int64_t value);

    struct Limits {
        bool extrasAllowed = true;
        double fpsFactor = 1.0;
        double bitrateFactor = 1.0;
        friend bool operator==(const Limits&, const Limits&) = default;
    };
    static Limits limits(Level level);

    struct Sample {
        int64_t thermal = 0; // 0 coolest ... 3 hottest
        std::optional<int64_t> batteryPct;
        bool charging = false;
        friend bool operator==(const Sample&, const Sample&) = default;
    };

    ThermalPolicy() = default;
    void reset() { *this = ThermalPolicy(); }

    /// The limits of the current level.
    Limits limits() const { return limits(level_); }
    /// The level `sample` alone asks for.
    Level wanted(const Sample& sample) const;
    /// The new level when `sample` at `nowUs` changed it; absent otherwise.
    std::optional<Level> observe(const Sample& sample, uint64_t nowUs);

    /// The sample a "client_stats" report holds; absent without a numeric "thermal_state".
    static std::optional<Sample> sample(const nlohmann::json& clientStats);

    Level currentLevel() const { return level_; }
    int64_t changes() const { return changes_; }
    uint64_t coolDownUs = 30'000'000;
    int64_t lowBatteryPct = 20;
    int64_t criticalBatteryPct = 10;

private:
    Level level_ = Level::normal;
    std::optional<uint64_t> candidateSinceUs_;
    int64_t changes_ = 0;
};

} // namespace vx
