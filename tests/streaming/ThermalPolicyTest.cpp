/*
 * Checks how a client's heat and battery readings become a limit level, and which client reports
 * are accepted. A report is parsed with a size limit for its kind, a sample is read from such
 * JSON, and the policy turns samples into levels. Within the policy, one call gives the level a
 * single sample asks for, while observe also keeps the current level and the time of the wait
 * before it falls. Times are passed in by the tests, so nothing here sleeps.
 */
#include <gtest/gtest.h>

#include <string>

#include "VXHostKit/streaming/ThermalPolicy.h"
#include "VXHostKit/streaming/VXClientStats.h"

namespace vx {
namespace {

using Level = ThermalPolicy::Level;
using Sample = ThermalPolicy::Sample;
// Microseconds in a second; observe takes its times in microseconds.
constexpr uint64_t s = 1'000'000;

// A sample with no battery reading and no charging, so that heat alone decides.
Sample heat(int64_t thermal) {
    return {thermal, std::nullopt, false};
}

TEST(ThermalPolicy, LevelsAndTheirLimits) {
    EXPECT_EQ(ThermalPolicy::level(0), Level::normal);
    EXPECT_EQ(ThermalPolicy::level(3), Level::minimal);
    // A number outside 0 to 3 has no level here, whereas wanted pulls such heat to the nearest
    // end: -5 gives normal and 9 gives minimal.
    EXPECT_EQ(ThermalPolicy::level(4), std::nullopt);
    EXPECT_EQ(ThermalPolicy::level(-1), std::nullopt);
    EXPECT_EQ(ThermalPolicy::limits(Level::normal), (ThermalPolicy::Limits{true, 1.0, 1.0}));
    EXPECT_EQ(ThermalPolicy::limits(Level::light), (ThermalPolicy::Limits{false, 1.0, 1.0}));
    EXPECT_EQ(ThermalPolicy::limits(Level::reduced), (ThermalPolicy::Limits{false, 0.5, 0.75}));
    EXPECT_EQ(ThermalPolicy::limits(Level::minimal),
              (ThermalPolicy::Limits{false, 1.0 / 3.0, 0.5}));
}

TEST(ThermalPolicy, WantedLevelFromHeatAndBattery) {
    struct Case {
        Sample sample;
        Level want;
    };
    // The stricter of heat and battery wins: heat 1 with 8 percent gives reduced, heat 3 with 8
    // percent gives minimal. A battery at 20 percent asks for light and at 10 for reduced, 21 asks
    // for nothing, and charging takes the battery out of account.
    const Case cases[] = {
        {heat(-5), Level::normal},        {heat(1), Level::light},
        {heat(2), Level::reduced},        {heat(9), Level::minimal},
        {{0, 15, false}, Level::light},   {{0, 15, true}, Level::normal},
        {{0, 20, false}, Level::light},   {{0, 21, false}, Level::normal},
        {{0, 10, false}, Level::reduced}, {{1, 8, false}, Level::reduced},
        {{3, 8, false}, Level::minimal},  {{0, std::nullopt, false}, Level::normal},
    };
    ThermalPolicy p;
    for (const Case& c : cases)
        EXPECT_EQ(p.wanted(c.sample), c.want)
            << c.sample.thermal << " " << c.sample.batteryPct.value_or(-1);
}

TEST(ThermalPolicy, RisesAtOnceAndFallsAfterThirtySeconds) {
    ThermalPolicy p;
    EXPECT_EQ(p.observe(heat(2), 0), Level::reduced);
    // The wait starts with this first lower sample at 1 s, not with the rise at 0 s, so 20 s is
    // too early and 31 s is exactly enough.
    EXPECT_EQ(p.observe(heat(0), 1 * s), std::nullopt);
    EXPECT_EQ(p.observe(heat(0), 20 * s), std::nullopt);
    EXPECT_EQ(p.observe(heat(0), 31 * s), Level::normal) << "two steps down at once";
    // One rise and one fall; the fall across two levels counts as a single change.
    EXPECT_EQ(p.changes(), 2);
    EXPECT_EQ(p.limits(), ThermalPolicy::limits(Level::normal));

    // A sample at the current level forgets the wait.
    EXPECT_EQ(p.observe(heat(1), 40 * s), Level::light);
    // This starts a wait that the sample at 50 s cancels. The next one starts at 72 s, so 101 s is
    // 29 s in and 102 s completes it. Had the first wait survived, 72 s would already have lowered
    // the level.
    EXPECT_EQ(p.observe(heat(0), 41 * s), std::nullopt);
    EXPECT_EQ(p.observe(heat(1), 50 * s), std::nullopt);
    EXPECT_EQ(p.observe(heat(0), 72 * s), std::nullopt);
    EXPECT_EQ(p.observe(heat(0), 101 * s), std::nullopt);
    EXPECT_EQ(p.observe(heat(0), 102 * s), Level::normal);
}

TEST(ThermalPolicy, AlternatingLowerSamplesDoNotRestartTheWait) {
    ThermalPolicy p;
    ASSERT_EQ(p.observe(heat(2), 0), Level::reduced);
    // The samples swing between light and normal, both below reduced, so the wait that began at 1
    // s keeps running; the last round is 29 s in.
    for (int i = 1; i <= 30; ++i)
        EXPECT_EQ(p.observe(heat(i % 2), uint64_t(i) * s), std::nullopt) << i;
    // 30 s after the first lower sample: the level the last sample wants.
    EXPECT_EQ(p.observe(heat(1), 31 * s), Level::light);
    p.reset();
    EXPECT_EQ(p.currentLevel(), Level::normal);
    EXPECT_EQ(p.changes(), 0);
}

TEST(ThermalPolicy, SampleFromAReport) {
    using nlohmann::json;
    EXPECT_EQ(ThermalPolicy::sample(json{{"kind", "client_stats"}, {"thermal_state", 2}}),
              (Sample{2, std::nullopt, false}));
    // Fractions are cut off, 1.9 to 1 and 15.5 to 15, and "full" counts as charging.
    EXPECT_EQ(ThermalPolicy::sample(
                  json{{"thermal_state", 1.9}, {"battery_pct", 15.5}, {"battery_state", "full"}}),
              (Sample{1, 15, true}));
    // A battery level given as text is dropped without losing the sample; a missing or non-numeric
    // thermal state loses it.
    EXPECT_EQ(ThermalPolicy::sample(
                  json{{"thermal_state", 0}, {"battery_pct", "15"}, {"battery_state", "charging"}}),
              (Sample{0, std::nullopt, true}));
    EXPECT_EQ(ThermalPolicy::sample(json{{"thermal_state", 0}, {"battery_state", "unplugged"}}),
              (Sample{0, std::nullopt, false}));
    EXPECT_EQ(ThermalPolicy::sample(json{{"battery_pct", 5}}), std::nullopt);
    EXPECT_EQ(ThermalPolicy::sample(json{{"thermal_state", "2"}}), std::nullopt);
    EXPECT_EQ(ThermalPolicy::sample(json{{"thermal_state", true}}), std::nullopt);
    EXPECT_EQ(ThermalPolicy::sample(json::array({1})), std::nullopt);
    // Numbers no integer holds still give a level, not a crash.
    EXPECT_EQ(ThermalPolicy::sample(json{{"thermal_state", 1e300}})->thermal, int64_t(0x1p62));
    // A value above the signed range is held at the largest signed number instead of wrapping to a
    // negative one.
    EXPECT_EQ(ThermalPolicy::sample(json{{"thermal_state", UINT64_MAX}})->thermal, INT64_MAX);
}

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A report of exactly `size` bytes of `kind`, padded in a text field.
std::string report(const std::string& kind, size_t size) {
    // The size must be at least that of head and tail together, as the subtraction is unsigned.
    // For client_stats they take 32 bytes, so 4096 leaves 4064 for padding.
    std::string head = "{\"kind\":\"" + kind + "\",\"pad\":\"";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(VXClientStats, ChecksSizeShapeAndKind) {
    auto ok = VXClientStats::parse(bytes(R"({"kind":"client_stats","thermal_state":2})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["thermal_state"], 2);

    struct Case {
        std::string text;
        bool accepted;
    };
    // The size limit depends on the kind: 4096 bytes for client_stats and 16384 for
    // client_frame_log, both inclusive. The leading space is refused although JSON itself allows
    // it.
    const Case cases[] = {
        {report("client_stats", 4096), true},
        {report("client_stats", 4097), false},
        {report("client_stats", 5000), false},
        {report("client_frame_log", 5000), true},
        {report("client_frame_log", 16384), true},
        {report("client_frame_log", 16385), false},
        {R"( {"kind":"client_stats"})", false},
        {R"({"kind":"client_other"})", false},
        {R"({"kind":7})", false},
        {R"({"thermal_state":2})", false},
        {R"({"kind":"client_stats")", false},
        {"", false},
        {R"({"kind":"client_stats"} trailing)", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VXClientStats::parse(bytes(c.text)).has_value(), c.accepted)
            << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
}

} // namespace
} // namespace vx
