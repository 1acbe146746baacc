/*
 * Turns the host's launch settings into its command line, and converts the setting enums to and
 * from their text forms. Parsing searches the enum lists through rawValue, so both directions
 * share one spelling. detectingTokens looks for token files under a home folder, and the menu's
 * first-run defaults rest on the same detection.
 */
#include "VXHostKit/services/HostLaunchConfig.h"

#include <charconv>
#include <system_error>

namespace vx {

namespace {

struct FeatureInfo {
    std::string_view raw;
    std::string_view flag;
    bool needsDelta;
};

// Indexed by the enum's numeric value, so the rows must stay in Feature's order, and a new Feature
// needs a row here or the lookups read past the end.
constexpr std::array<FeatureInfo, 7> featureInfo{{
    {"tileCache", "--tile-cache", true},
    {"cursorOverlay", "--cursor-overlay", false},
    {"focus", "--focus", false},
    {"refine", "--refine", true},
    {"copyRect", "--copy-rect", true},
    {"progressive", "--progressive", true},
    {"audio", "--audio", false},
}};

// The match is exact and case-sensitive: "on" parses as a Delta, while "On" gives nullopt.
template <typename E, size_t N>
std::optional<E> fromRaw(const std::array<E, N>& all, std::string_view text) {
    for (E e : all)
        if (HostLaunchConfig::rawValue(e) == text) return e;
    return std::nullopt;
}

/// Like %g (at most six significant digits, the shorter of fixed and exponent notation), but
/// always with a point: the menu app runs under the user's locale.
std::string shortNumber(double value) {
    char buffer[64];
    const auto r =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    // to_chars writes no terminating null, so the string is built from the end pointer. 1.0
    // becomes "1", 0.5 stays "0.5" and 1234567 becomes "1.23457e+06".
    return r.ec == std::errc() ? std::string(buffer, r.ptr) : std::string("nan");
}

} // namespace

std::string_view HostLaunchConfig::rawValue(Delta d) {
    switch (d) {
    case Delta::off:
        return "off";
    case Delta::shadow:
        return "shadow";
    case Delta::on:
        return "on";
    }
    return "off";
}

std::string_view HostLaunchConfig::rawValue(Transport t) {
    switch (t) {
    case Transport::quic:
        return "quic";
    case Transport::both:
        return "both";
    case Transport::tcp:
        return "tcp";
    }
    return "quic";
}

std::string_view HostLaunchConfig::rawValue(Feature f) {
    return featureInfo[size_t(f)].raw;
}

std::string_view HostLaunchConfig::flag(Feature f) {
    return featureInfo[size_t(f)].flag;
}

bool HostLaunchConfig::needsDelta(Feature f) {
    return featureInfo[size_t(f)].needsDelta;
}

std::optional<HostLaunchConfig::Delta> HostLaunchConfig::deltaFromRawValue(std::string_view text) {
    return fromRaw(allDeltas, text);
}

std::optional<HostLaunchConfig::Transport>
HostLaunchConfig::transportFromRawValue(std::string_view text) {
    return fromRaw(allTransports, text);
}

std::optional<HostLaunchConfig::Feature>
HostLaunchConfig::featureFromRawValue(std::string_view text) {
    return fromRaw(allFeatures, text);
}

HostLaunchConfig HostLaunchConfig::detectingTokens(const std::filesystem::path& home) {
    HostLaunchConfig config;
    const std::filesystem::path folder = home / ".vextor";
    std::error_code ec;
    // Only existence is tested, not content. With the error_code overload, a path that cannot be
    // examined counts as absent instead of throwing.
    if (const auto lan = folder / "lan-token"; std::filesystem::exists(lan, ec))
        config.lanTokenFile = lan.string();
    if (const auto remote = folder / "remote-token"; std::filesystem::exists(remote, ec))
        config.remoteTokenFile = remote.string();
    return config;
}

std::vector<std::string> HostLaunchConfig::arguments() const {
    std::vector<std::string> args{
        "--fps",   std::to_string(fps), "--bitrate",   std::to_string(bitrateKbps),
        "--scale", shortNumber(scale),  "--transport", std::string(rawValue(transport))};
    // Off is expressed by leaving the flag out altogether.
    if (delta != Delta::off) {
        args.emplace_back("--delta");
        args.emplace_back(delta == Delta::on ? "on" : "shadow");
    }
    // peerToPeer forces pairing even when requirePairing is false, and token files that were
    // detected are then left out of the command line.
    if (requirePairing || peerToPeer) {
        // Pairing only: a shared token would let unpaired devices in.
        args.emplace_back("--require-pairing");
        if (peerToPeer) {
            args.emplace_back("--p2p");
            args.emplace_back("on");
        }
    } else {
        if (lanTokenFile) {
            args.emplace_back("--lan-token-file");
            args.push_back(*lanTokenFile);
        }
        if (remoteTokenFile) {
            args.emplace_back("--remote-token-file");
            args.push_back(*remoteTokenFile);
        }
    }
    // Walking allFeatures keeps the flags in one fixed order, whatever order the features were
    // chosen in.
    for (Feature f : allFeatures) {
        if (!features.contains(f)) continue;
        // Shadow is not enough here: with delta at shadow, a chosen tileCache is dropped without
        // notice while audio is still passed.
        if (needsDelta(f) && delta != Delta::on) continue;
        args.emplace_back(flag(f));
        args.emplace_back("on");
    }
    if (filesFolder && !filesFolder->empty()) {
        args.emplace_back("--files-folder");
        args.push_back(*filesFolder);
    }
    // Unlike the feature flags, this one takes no value.
    if (openPairing) args.emplace_back("--pair");
    return args;
}

// Exactly one of the two defaults starts out true, and the presence of tokens decides which.
HostMenuDefaults HostMenuDefaults::firstRun(bool hasLabTokens) {
    return hasLabTokens ? HostMenuDefaults{false, true} : HostMenuDefaults{true, false};
}

HostMenuDefaults HostMenuDefaults::forThisMac(const std::filesystem::path& home) {
    return firstRun(HostLaunchConfig::detectingTokens(home).hasLabTokens());
}

// The first read stores the fallback, so a later call with a different fallback still gets the
// stored value. The test is on the optional, not on its content, so a stored false is returned and
// not overwritten.
bool HostMenuDefaults::option(std::string_view key, bool fallback, UserDefaults& defaults) {
    if (const auto stored = defaults.boolean(key)) return *stored;
    defaults.set(key, fallback);
    return fallback;
}

} // namespace vx
