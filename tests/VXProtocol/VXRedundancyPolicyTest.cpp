/*
 * Checks when critical input is sent over a second path as well, and when recovery may go through
 * that path. Both answers start from the mode and from the radio, the part of a path description
 * that tells whether two paths are independent. Recovery also needs the primary path to have been
 * silent for longer than a threshold.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "VXProtocol/VXRedundancyPolicy.h"

namespace vx {
namespace {

using Mode = VXRedundancyPolicy::Mode;

TEST(VXRedundancyPolicy, RadioOfAPathDescription) {
    // The radio is the first non-empty part between colons, so leading colons are skipped and a
    // text of colons alone gives an empty radio. The text is not normalised: "Wi-Fi 6" keeps its
    // case and space.
    const std::pair<const char*, const char*> cases[] = {
        {"wifi:en0", "wifi"},    {"wifi", "wifi"}, {"", ""},          {":cell:pdp0", "cell"},
        {"::wifi::en0", "wifi"}, {":::", ""},      {"cell:", "cell"}, {"Wi-Fi 6:en1", "Wi-Fi 6"},
    };
    for (auto [text, radio] : cases)
        EXPECT_EQ(VXRedundancyPolicy::radio(text), radio) << text;
}

TEST(VXRedundancyPolicy, Answers) {
    // Silence affects only recovery, and the comparison is strict: 300'000 us does not recover,
    // 300'001 does. Descriptions "" and ":" both give an empty radio, so they count as the same
    // one and are refused when independence is required.
    const struct {
        const char* name;
        Mode mode;
        bool independent;
        const char* primary;
        std::optional<std::string_view> alternate;
        uint64_t silentUs;
        bool duplicate;
        bool recover;
    } cases[] = {
        {"independent radios, long silence", Mode::criticalInput, true, "wifi:en0", "cell:pdp0",
         300'001, true, true},
        {"silence equal to the threshold", Mode::criticalInput, true, "wifi:en0", "cell:pdp0",
         300'000, true, false},
        {"no alternate path", Mode::criticalInput, true, "wifi:en0", std::nullopt, 900'000, false,
         false},
        {"same radio", Mode::criticalInput, true, "wifi:en0", "wifi:en1", 900'000, false, false},
        {"same radio allowed", Mode::criticalInput, false, "wifi:en0", "wifi:en1", 900'000, true,
         true},
        {"same radio allowed, short silence", Mode::criticalInput, false, "wifi:en0", "wifi:en1", 1,
         true, false},
        {"both descriptions without a radio", Mode::criticalInput, true, "", ":", 900'000, false,
         false},
        {"off", Mode::off, true, "wifi:en0", "cell:pdp0", 900'000, false, false},
        {"off, same radio allowed", Mode::off, false, "wifi:en0", "wifi:en0", 900'000, false,
         false},
    };
    for (const auto& c : cases) {
        VXRedundancyPolicy p(c.mode);
        // Independence is on by default, so the cases that allow a shared radio have to switch it
        // off here.
        p.requireIndependentRadio = c.independent;
        EXPECT_EQ(p.duplicateCritical(c.primary, c.alternate), c.duplicate) << c.name;
        EXPECT_EQ(p.recoveryViaAlternate(c.primary, c.alternate, c.silentUs), c.recover) << c.name;
    }
}

TEST(VXRedundancyPolicy, DefaultsAndComparison) {
    const VXRedundancyPolicy p(Mode::criticalInput);
    EXPECT_EQ(p.mode, Mode::criticalInput);
    EXPECT_EQ(p.silenceUs, 300'000u);
    EXPECT_TRUE(p.requireIndependentRadio);
    EXPECT_EQ(p, VXRedundancyPolicy(Mode::criticalInput));
    EXPECT_NE(p, VXRedundancyPolicy(Mode::off));
    VXRedundancyPolicy q = p;
    // Equality covers the threshold too, not just the mode.
    q.silenceUs = 1;
    EXPECT_NE(p, q);
}

TEST(VXRedundancyPolicy, ModeTexts) {
    EXPECT_EQ(name(Mode::off), "off");
    EXPECT_EQ(name(Mode::criticalInput), "criticalInput");
    EXPECT_EQ(vxRedundancyMode("off"), Mode::off);
    EXPECT_EQ(vxRedundancyMode("criticalInput"), Mode::criticalInput);
    // Parsing is exact, so case, an underscore or a leading space gives no mode rather than a
    // default.
    for (const char* bad : {"Off", "CriticalInput", "criticalinput", "critical_input", " off", ""})
        EXPECT_EQ(vxRedundancyMode(bad), std::nullopt) << bad;
}

} // namespace
} // namespace vx
