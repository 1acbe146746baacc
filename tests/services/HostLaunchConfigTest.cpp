// The daemon's argument list built from the menu app's settings, and the first-run defaults on a
// temporary home folder.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VXHostKit/services/HostLaunchConfig.h"
#include "support/CommaDecimalLocale.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Args = std::vector<std::string>;
using Config = HostLaunchConfig;
using F = HostLaunchConfig::Feature;

// What a default Config prints. Every expected list that changes none of these four values is
// built on it, and the order is fixed: element 5 is the value of --scale, which the locale test
// reads by index.
const Args kBase{"--fps", "60", "--bitrate", "12000", "--scale", "0.5", "--transport", "quic"};

// Copies kBase before appending, so the shared constant stays as it is from one case to the next.
Args base(Args more) {
    Args all = kBase;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Compares whole vectors, so a missing flag, an extra one or two flags swapped all fail the case.
TEST(HostLaunchConfigTest, Arguments) {
    struct Case {
        std::string what;
        Config config;
        Args expected;
    };
    // A std::set sorts by enumerator, so the order in which a caller switches features on cannot
    // reach the argument list.
    const std::set<F> all(Config::allFeatures.begin(), Config::allFeatures.end());
    // Starts each case from a default Config, so a case states only the fields that differ from
    // the defaults.
    auto with = [](auto change) {
        Config c;
        change(c);
        return c;
    };
    const std::vector<Case> cases{
        {"defaults", Config{}, kBase},
        {"numbers",
         with([](Config& c) {
             // Changes all four base values at once. A scale of 1.0 must print as "1", without
             // trailing zeros.
             c.fps = 30;
             c.bitrateKbps = 800;
             c.scale = 1.0;
             c.transport = Config::Transport::both;
         }),
         {"--fps", "30", "--bitrate", "800", "--scale", "1", "--transport", "both"}},
        {"scale like %g",
         with([](Config& c) { c.scale = 0.333333333; }),
         {"--fps", "60", "--bitrate", "12000", "--scale", "0.333333", "--transport", "quic"}},
        {"tiny scale",
         with([](Config& c) { c.scale = 0.00001; }),
         {"--fps", "60", "--bitrate", "12000", "--scale", "1e-05", "--transport", "quic"}},
        {"peer to peer hides the token files", with([](Config& c) {
             // Peer to peer brings --require-pairing with it although requirePairing is left false
             // here, and both token paths are dropped even though they are set.
             c.peerToPeer = true;
             c.lanTokenFile = "/h/.vextor/lan-token";
             c.remoteTokenFile = "/h/.vextor/remote-token";
         }),
         base({"--require-pairing", "--p2p", "on"})},
        {"pairing only", with([](Config& c) {
             // Requiring pairing alone is also enough to drop a token path.
             c.requirePairing = true;
             c.lanTokenFile = "/h/lan";
         }),
         base({"--require-pairing"})},
        {"token files", with([](Config& c) {
             c.lanTokenFile = "/h/lan";
             c.remoteTokenFile = "/h/remote";
         }),
         base({"--lan-token-file", "/h/lan", "--remote-token-file", "/h/remote"})},
        {"remote token alone", with([](Config& c) { c.remoteTokenFile = "/h/remote"; }),
         base({"--remote-token-file", "/h/remote"})},
        {"shadow keeps only features without deltas", with([](Config& c) {
             // Tile cache needs deltas that are really on, so shadow mode drops it; audio does not
             // need them and stays.
             c.delta = Config::Delta::shadow;
             c.features = {F::tileCache, F::audio};
         }),
         base({"--delta", "shadow", "--audio", "on"})},
        {"every feature in order", with([&](Config& c) {
             // With delta on all seven features pass, each as a flag followed by "on", in the same
             // order as the flag list in RawValuesAndEquality.
             c.delta = Config::Delta::on;
             c.features = all;
         }),
         base({"--delta", "on", "--tile-cache", "on", "--cursor-overlay", "on", "--focus", "on",
               "--refine", "on", "--copy-rect", "on", "--progressive", "on", "--audio", "on"})},
        {"delta off", with([&](Config& c) { c.features = all; }),
         base({"--cursor-overlay", "on", "--focus", "on", "--audio", "on"})},
        {"empty files folder", with([](Config& c) { c.filesFolder = ""; }), kBase},
        {"files folder, pairing last", with([](Config& c) {
             // The fields are set in a different order from the output: pairing requirement,
             // features, files folder, and --pair at the very end.
             c.openPairing = true;
             c.filesFolder = "/h/Partilha";
             c.features = {F::focus};
             c.requirePairing = true;
         }),
         base({"--require-pairing", "--focus", "on", "--files-folder", "/h/Partilha", "--pair"})},
    };
    // The trace names the failing case, since all of them share one EXPECT line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.config.arguments(), c.expected);
    }
}

// Pins the strings that are stored and passed on. Renaming one would make a saved setting
// unreadable or hand the daemon a flag it was not given before.
TEST(HostLaunchConfigTest, RawValuesAndEquality) {
    std::vector<std::string> raw, flags;
    std::vector<bool> needs;
    // Fills three parallel lists in allFeatures order, so the comparisons below check that order
    // too, and sends each raw value back through the parser.
    for (F f : Config::allFeatures) {
        raw.emplace_back(Config::defaultsKey(f));
        flags.emplace_back(Config::flag(f));
        needs.push_back(Config::needsDelta(f));
        EXPECT_EQ(Config::featureFromRawValue(Config::rawValue(f)), f);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"tileCache", "cursorOverlay", "focus", "refine",
                                             "copyRect", "progressive", "audio"}));
    EXPECT_EQ(flags,
              (std::vector<std::string>{"--tile-cache", "--cursor-overlay", "--focus", "--refine",
                                        "--copy-rect", "--progressive", "--audio"}));
    // The three false entries are cursorOverlay, focus and audio, the same ones that survive in
    // the "delta off" case above.
    EXPECT_EQ(needs, (std::vector<bool>{true, false, false, true, true, true, false}));
    EXPECT_EQ(Config::deltaFromRawValue("shadow"), Config::Delta::shadow);
    // Parsing is case sensitive: "On" is no value rather than Delta::on.
    EXPECT_EQ(Config::deltaFromRawValue("On"), std::nullopt);
    EXPECT_EQ(Config::transportFromRawValue("tcp"), Config::Transport::tcp);
    // A feature is looked up by its raw value, not by the spelling of its command line flag.
    EXPECT_EQ(Config::featureFromRawValue("tile-cache"), std::nullopt);

    Config a, b;
    // 0.50 is the same double as the default 0.5, so the two must still be equal.
    b.scale = 0.50;
    EXPECT_EQ(a, b);
    b.features.insert(F::audio);
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.hasLabTokens());
    // One token path is enough for hasLabTokens; the LAN one is still unset here.
    a.remoteTokenFile = "/x";
    EXPECT_TRUE(a.hasLabTokens());
}

// Builds the home up in steps: nothing, then a remote token, then a LAN token as well. Each check
// depends on the files left by the step before.
TEST(HostLaunchConfigTest, TokenFilesAndFirstRunDefaultsOfAHome) {
    test::TempDir home;
    // A home without a .vextor folder is not an error; it gives the plain default configuration.
    EXPECT_EQ(Config::detectingTokens(home.path()), Config{});
    EXPECT_EQ(HostMenuDefaults::forThisMac(home.path()), (HostMenuDefaults{true, false}));

    std::filesystem::create_directory(home / ".vextor");
    test::writeFile(home / ".vextor" / "remote-token", test::hexBytes("00"));
    Config expected;
    // Only the file that exists is filled in, with its full path; lanTokenFile stays unset until
    // the next step. Finding this one token already flips the first-run pair from {true, false} to
    // {false, true}.
    expected.remoteTokenFile = (home / ".vextor" / "remote-token").string();
    EXPECT_EQ(Config::detectingTokens(home.path()), expected);
    EXPECT_EQ(HostMenuDefaults::forThisMac(home.path()), (HostMenuDefaults{false, true}));

    // Existence is enough, whatever the file's mode; the daemon judges the rest.
    test::writeFile(home / ".vextor" / "lan-token", {});
    // Looking a path up needs rights on its folder, not on the file, so a file of mode 000 is
    // still found. Detection that tried to open it would fail here for an ordinary user.
    std::filesystem::permissions(home / ".vextor" / "lan-token", std::filesystem::perms::none);
    expected.lanTokenFile = (home / ".vextor" / "lan-token").string();
    EXPECT_EQ(Config::detectingTokens(home.path()), expected);

    // The same two pairs as forThisMac gave above, with and without a token file in the home.
    EXPECT_EQ(HostMenuDefaults::firstRun(true), (HostMenuDefaults{false, true}));
    EXPECT_EQ(HostMenuDefaults::firstRun(false), (HostMenuDefaults{true, false}));
}

// Asking for an option also writes: when no boolean is stored, the fallback is returned and saved,
// so later reads find a boolean under the key.
TEST(HostMenuDefaultsTest, OptionStoresTheFallbackUnlessABooleanIsThere) {
    MemoryUserDefaults defaults;
    EXPECT_TRUE(HostMenuDefaults::option("requirePairing", true, defaults));
    EXPECT_EQ(defaults.value("requirePairing"), UserDefaults::Value(true));

    // A string under a boolean key is neither converted nor kept; the fallback replaces it.
    defaults.set("acceptRemoteToken", std::string("sim"));
    EXPECT_FALSE(HostMenuDefaults::option("acceptRemoteToken", false, defaults));
    EXPECT_EQ(defaults.value("acceptRemoteToken"), UserDefaults::Value(false));

    // A stored false must win over a fallback of true, so "absent" and "false" have to be told
    // apart.
    defaults.set("peerToPeer", false);
    EXPECT_FALSE(HostMenuDefaults::option("peerToPeer", true, defaults));
    EXPECT_EQ(defaults.boolean("peerToPeer"), false);

    defaults.set("filesFolder", std::string("/h/Partilha"));
    EXPECT_EQ(defaults.text("filesFolder"), "/h/Partilha");
    EXPECT_EQ(defaults.boolean("filesFolder"), std::nullopt);
    defaults.remove("filesFolder");
    // Removing a key that is already gone must do nothing.
    defaults.remove("filesFolder");
    EXPECT_EQ(defaults.value("filesFolder"), std::nullopt);
}

// The tray app runs under the user's locale; the daemon must still read "0.5".
TEST(HostLaunchConfigTest, ScaleIgnoresACommaDecimalLocale) {
    // Has to live until the end of the test, as both argument lists are built under it. If the
    // locale did not take effect the checks would prove nothing, hence the ASSERT.
    const test::CommaDecimalLocale locale;
    ASSERT_TRUE(locale.active());

    Config config;
    EXPECT_EQ(config.arguments(), kBase);
    config.scale = 1.25;
    // A locale-aware printf would give "1,25" here.
    EXPECT_EQ(config.arguments()[5], "1.25");
}

} // namespace
} // namespace vx
