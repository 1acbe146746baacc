#pragma once
// The command line of vx-device: where the host is and how to reach it, how to prove who it is,
// what to pair, what to save and what to type.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Bytes.h"

namespace vx::device {

struct DeviceOptions {
    enum class Transport : uint8_t { quic, tcp };
    enum class Pairing : uint8_t { none, code, qr };
    /// How to meet the host through its rendezvous service after asking it for a grant:
    /// punched directly, directly and else through the relay when the host allows it, or only
    /// through the relay.
    enum class Rendezvous : uint8_t { none, direct, automatic, relay };

    static constexpr uint16_t defaultPort = 47000;

    /// Host name or address; absent means 127.0.0.1 (and, for a QR, the QR's own routes).
    std::optional<std::string> host;
    uint16_t port = defaultPort;
    Transport transport = Transport::quic;
    std::optional<std::string> token;
    /// The host key to pin: the host's short form ("0123:4567:89ab:cdef") or its whole
    /// fingerprint in hexadecimal.
    std::optional<std::string> hostKey;
    /// Connects as usual, asks for a rendezvous grant, then goes on through the host's room.
    Rendezvous rendezvous = Rendezvous::none;

    Pairing pairing = Pairing::none;
    std::string qrText;
    /// The answer to a code comparison given beforehand; absent: asked on the terminal.
    std::optional<bool> confirm;
    std::string name = "vx-device";
    std::filesystem::path stateDir;

    std::optional<std::filesystem::path> png;
    /// The newest picture as raw NV12 (luma, then Cb and Cr interleaved), for exact comparisons.
    std::optional<std::filesystem::path> nv12;
    std::optional<std::filesystem::path> annexB;
    /// Announces the sound; what plays (raw 32-bit float, stereo, 48 kHz, 10 ms at a time once
    /// the first packet arrived) goes here.
    std::optional<std::filesystem::path> audio;
    /// One JSON line per sound packet received: stream, flags, sequence number, capture time,
    /// sizes.
    std::optional<std::filesystem::path> audioUnits;
    bool timing = false;
    /// For loss tests: every this many seconds one complete frame is given up as if lost beyond
    /// repair (QUIC only).
    std::optional<double> giveUpEverySeconds;
    /// For tests of a slow decoder (a busy machine's): the first picture takes the decoder at
    /// least this long.
    std::chrono::milliseconds slowFirstDecode{0};
    /// After a stall of arrivals (or a jump of the queueing delay), frames older than this are
    /// decoded but not shown, and a recovery frame is asked for; nothing new is shown before it.
    std::optional<int64_t> hideStaleMs;
    /// Decoded frames to wait for; 0 when no video is asked for.
    int64_t frames = 1;
    /// The bound of the whole run, in seconds.
    double timeoutSeconds = 15;
    /// Capabilities announced beside "input.ack.v2" (region deltas, region refresh, ...).
    std::vector<std::string> capabilities;
    /// Region deltas to apply before the run ends; 0 when none are asked for.
    int64_t deltas = 0;
    /// Ordinals (from 1) of the delta frames to drop unseen, as a lossy network would.
    std::vector<int64_t> dropDeltas;
    /// A line per delta frame applied, with its rectangles.
    bool deltaLog = false;
    /// A line per cursor state and per cursor image from the host, with its arrival time.
    bool cursorLog = false;
    /// Announce the focus stream and receive its images.
    bool focus = false;
    /// Focus images to receive before the run ends; 0 when none are asked for.
    int64_t focusImages = 0;
    /// Where each focus image is written, named by its frame identifier.
    std::optional<std::filesystem::path> focusDir;
    /// The folder of this session's trace files: 8 MiB per file, 64 MiB in all.
    std::optional<std::filesystem::path> trace;
    /// Scripted input, one command each.
    std::vector<std::string> commands;

    bool help = false;
};

/// The options of `args` (the program name not included); the error is the message to print.
std::expected<DeviceOptions, std::string> parseDeviceOptions(std::span<const std::string> args);

/// The text of --help.
std::string deviceUsage();

/// The default state folder: $XDG_STATE_HOME/vx-device, else ~/.local/state/vx-device.
std::filesystem::path defaultStateDir();

/// A host key as given on the command line: the short form gives its 8 bytes, the fingerprint
/// its 32; nothing for anything else.
std::optional<Bytes> parseHostKey(std::string_view text);

/// Whether `fingerprint` is the key `pin` names (its prefix for a short form).
bool hostKeyMatches(ByteSpan pin, ByteSpan fingerprint);

} // namespace vx::device
