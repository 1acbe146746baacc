#pragma once
// The menu app reaches the daemon only through its command line: the launch configuration holds
// the app's settings that matter to the daemon and turns them into the daemon's argument list.
// The daemon validates every option again. The menu defaults are the first-run choices that
// depend on whether lab token files exist for this user.

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VXHostKit/services/UserDefaults.h"

namespace vx {

struct HostLaunchConfig {
    enum class Delta { off, shadow, on };
    enum class Transport { quic, both, tcp };
    enum class Feature { tileCache, cursorOverlay, focus, refine, copyRect, progressive, audio };

    static constexpr std::array<Delta, 3> allDeltas{Delta::off, Delta::shadow, Delta::on};
    static constexpr std::array<Transport, 3> allTransports{Transport::quic, Transport::both,
                                                            Transport::tcp};
    static constexpr std::array<Feature, 7> allFeatures{
        Feature::tileCache, Feature::cursorOverlay, Feature::focus, Feature::refine,
        Feature::copyRect,  Feature::progressive,   Feature::audio};

    /// "off", "shadow", "on".
    static std::string_view rawValue(Delta d);
    /// "quic", "both", "tcp".
    static std::string_view rawValue(Transport t);
    /// The feature's name, also its settings key: "tileCache", "cursorOverlay", ...
    static std::string_view rawValue(Feature f);
    static std::optional<Delta> deltaFromRawValue(std::string_view text);
    static std::optional<Transport> transportFromRawValue(std::string_view text);
    static std::optional<Feature> featureFromRawValue(std::string_view text);
    static std::string_view defaultsKey(Feature f) { return rawValue(f); }
    /// The daemon's option: "--tile-cache", "--cursor-overlay", ...
    static std::string_view flag(Feature f);
    /// Whether the feature only works with region deltas on.
    static bool needsDelta(Feature f);

    int fps = 60;
    int bitrateKbps = 12000;
    double scale = 0.5;
    Delta delta = Delta::off;
    Transport transport = Transport::quic;
    /// Only paired devices are admitted; no shared tokens.
    bool requirePairing = false;
    /// Implies pairing only.
    bool peerToPeer = false;
    /// Opens a pairing window as soon as the daemon starts.
    bool openPairing = false;
    std::optional<std::string> lanTokenFile;
    std::optional<std::string> remoteTokenFile;
    std::set<Feature> features;
    std::optional<std::string> filesFolder;

    bool hasLabTokens() const { return lanTokenFile || remoteTokenFile; }

    /// The defaults, with the token files of `home`/.vextor that exist ("lan-token",
    /// "remote-token"). Only existence is checked: the daemon checks modes and contents.
    static HostLaunchConfig detectingTokens(const std::filesystem::path& home);

    /// The daemon's arguments, without the program name.
    std::vector<std::string> arguments() const;

    friend bool operator==(const HostLaunchConfig&, const HostLaunchConfig&) = default;
};

struct HostMenuDefaults {
    bool requirePairing = false;
    bool acceptRemoteToken = false;

    /// With lab tokens the shared tokens stay usable; without, only paired devices get in.
    static HostMenuDefaults firstRun(bool hasLabTokens);
    static HostMenuDefaults forThisMac(const std::filesystem::path& home);
    /// The boolean stored under `key`; when the key is missing or holds something else,
    /// `fallback` is stored there and returned.
    static bool option(std::string_view key, bool fallback, UserDefaults& defaults);

    friend bool operator==(const HostMenuDefaults&, const HostMenuDefaults&) = default;
};

} // namespace vx
