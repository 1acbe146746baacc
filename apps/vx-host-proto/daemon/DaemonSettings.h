#pragma once
// The daemon's settings: set once from the command line before any server exists, read-only
// afterwards. Reading them prints the notices and refusals the operator sees and decides the
// exit status of a refusal; nothing is opened, bound or created on the way.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "VXLink/VXTokenPolicy.h"

namespace vx {

/// How region deltas are used: not at all, measured beside H.264, or sent.
enum class DeltaMode : uint8_t { off, shadow, on };

struct DaemonSettings {
    uint16_t port = 47000;
    int64_t fps = 60;
    /// kbit/s.
    int64_t bitrate = 12000;
    double scale = 1.0;
    std::string lanToken;
    std::optional<std::string> lanTokenFile;
    std::optional<std::string> remoteTokenFile;
    std::string transport = "both";
    /// Mbit/s.
    double paceMbps = 35.0;
    std::string rateControl = "on";
    std::string fecMode = "on";
    std::string deltaArg = "off";
    std::string deltaCodecArg = "lz4";
    std::string regionRefreshArg = "off";
    std::string tileCacheArg = "off";
    std::string cursorOverlayArg = "off";
    std::string focusArg = "off";
    std::string refineArg = "off";
    std::string copyRectArg = "off";
    std::string semanticArg = "off";
    std::string progressiveArg = "off";
    std::string audioArg = "off";
    std::optional<std::string> filesFolderArg;
    bool openPairingAtStart = false;
    bool requirePairing = false;
    std::optional<std::string> rendezvousArg;
    std::string rendezvousRelayArg = "on";
    std::string peerToPeerArg = "off";
    std::string keepAwakeArg = "on";

    // Derived once the arguments passed every check.
    DeltaMode deltaMode = DeltaMode::off;
    std::optional<std::string> remoteToken;
    VXTokenPolicy tokens;

    bool hasQuic() const { return transport != "tcp"; }
    bool hasLab() const { return transport != "quic"; }
};

/// Reading the daemon's command line.
namespace DaemonCommandLine {

/// Receives each line meant for standard output.
using Print = std::function<void(std::string_view line)>;

/// The home token when none is given: a uniformly random number below one million, six digits.
std::string randomLanToken();

/// The settings from the arguments after the program name, or the exit status once its message
/// is printed: 0 after a request for help ("--help" or "-h"), whose usage text goes line by line
/// to `print`; 2 for a refusal. Notices are printed as they occur. Values that parse
/// but make no sense are brought in range after the checks: `fps` and `bitrate` below 1 become 1
/// (and `bitrate` stays where kbit/s in bytes still fits 64 bits), a `scale` or `paceMbps` that
/// is not a finite number above 0 takes its default.
/// After an unknown argument, `explain` (when set) receives the usage text, meant for standard
/// error.
std::expected<DaemonSettings, int> parse(std::span<const std::string> args, const Print& print,
                                         std::string defaultLanToken = randomLanToken(),
                                         const Print& explain = {});

/// The daemon's options and the control client's commands, as a person reads them.
std::string_view usage();

/// The token in the file at `path` ("~" expanded), or the printed refusal's status (2). The
/// file is opened once without blocking and must be a regular file of at most `maxFileBytes`,
/// readable by its owner alone, holding UTF-8 text with at least `minLength` characters once
/// trimmed.
std::expected<std::string, int> readTokenFile(const std::string& path, std::string_view flag,
                                              size_t minLength, const Print& print);

inline constexpr size_t maxFileBytes = 65'536;

} // namespace DaemonCommandLine

/// The per-frame byte budget of refinement and deltas: a frame's share of the bitrate, at least
/// 8192 bytes.
int64_t perFrameByteBudget(int64_t bitrateKbps, int64_t fps);

} // namespace vx
