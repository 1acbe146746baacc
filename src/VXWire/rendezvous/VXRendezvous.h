#pragma once
// What host and device exchange with the UDP rendezvous and relay service when they cannot reach
// each other directly: control datagrams (an 18-byte header naming the kind and the room, then
// one of eight bodies), relayed flow data behind a 2-byte flow header, and the hourly room
// identifiers that only the holders of a room secret can compute. The first byte tells the two
// apart: bit 0x40 is set on flow data and clear on control datagrams.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "VXWire/rendezvous/VXSocketAddress.h"
#include "base/Bytes.h"

namespace vx::VXRendezvous {

inline constexpr uint8_t version = 1;
inline constexpr size_t headerLength = 18;
inline constexpr size_t roomLength = 16;
inline constexpr size_t maxLocalCandidates = 4;
inline constexpr size_t maxPeerCandidates = 5;
inline constexpr uint64_t roomWindowSecs = 3600;
inline constexpr uint64_t windowOverlapSecs = 300;

/// A room identifier. Its size is fixed by the type so that no header can be written with a
/// room of another length.
using RoomID = std::array<uint8_t, roomLength>;

/// The first byte of a control datagram.
namespace Kind {
inline constexpr uint8_t register_ = 1; // "register" is a C++ keyword
inline constexpr uint8_t registered = 2;
inline constexpr uint8_t peer = 3;
inline constexpr uint8_t probe = 4;
inline constexpr uint8_t probeAck = 5;
inline constexpr uint8_t relayReady = 6;
inline constexpr uint8_t error = 7;
inline constexpr uint8_t keepalive = 8;
} // namespace Kind

enum class Role : uint8_t { host = 1, client = 2 };
enum class Mode : uint8_t { rendezvous = 0, relay = 1 };
enum class ErrorCode : uint8_t { roomFull = 1, badVersion = 2, rateLimited = 3, unknownRoom = 4 };

constexpr Role other(Role role) {
    return role == Role::host ? Role::client : Role::host;
}
constexpr uint8_t rawValue(Role role) {
    return uint8_t(role);
}
constexpr uint8_t rawValue(Mode mode) {
    return uint8_t(mode);
}
constexpr uint8_t rawValue(ErrorCode code) {
    return uint8_t(code);
}
constexpr std::optional<Role> roleFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 2) return std::nullopt;
    return Role(raw);
}
constexpr std::optional<Mode> modeFromRaw(uint8_t raw) {
    if (raw > 1) return std::nullopt;
    return Mode(raw);
}
constexpr std::optional<ErrorCode> errorCodeFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 4) return std::nullopt;
    return ErrorCode(raw);
}
/// "roomFull", "badVersion", "rateLimited" or "unknownRoom".
constexpr std::string_view name(ErrorCode code) {
    constexpr std::array<std::string_view, 4> names{"roomFull", "badVersion", "rateLimited",
                                                    "unknownRoom"};
    return names[rawValue(code) - 1];
}

/// The body of a control datagram; its case decides the kind byte.
struct Packet {
    /// Join a room. `locals` are this side's own addresses; at most 4 are sent.
    struct Register {
        Role role = Role::host;
        Mode mode = Mode::rendezvous;
        uint64_t nonce = 0;
        std::vector<VXSocketAddress> locals;
        bool operator==(const Register&) const = default;
    };
    /// The service's answer to a registration, with the public address it saw.
    struct Registered {
        Role role = Role::host;
        uint64_t nonce = 0;
        uint16_t ttlSecs = 0;
        VXSocketAddress observed;
        bool operator==(const Registered&) const = default;
    };
    /// The other side's candidate addresses; at most 5 are sent.
    struct Peer {
        Role role = Role::host;
        std::vector<VXSocketAddress> candidates;
        bool operator==(const Peer&) const = default;
    };
    struct Probe {
        Role role = Role::host;
        uint64_t nonce = 0;
        bool operator==(const Probe&) const = default;
    };
    struct ProbeAck {
        Role role = Role::host;
        uint64_t nonce = 0;
        bool operator==(const ProbeAck&) const = default;
    };
    struct RelayReady {
        Role role = Role::host;
        bool operator==(const RelayReady&) const = default;
    };
    struct Error {
        ErrorCode code = ErrorCode::roomFull;
        bool operator==(const Error&) const = default;
    };
    struct Keepalive {
        Role role = Role::host;
        bool operator==(const Keepalive&) const = default;
    };

    /// In kind order: the kind byte is the index + 1.
    std::variant<Register, Registered, Peer, Probe, ProbeAck, RelayReady, Error, Keepalive> value;

    uint8_t kind() const { return uint8_t(value.index() + 1); }

    static Packet register_(Role role, Mode mode, uint64_t nonce,
                            std::vector<VXSocketAddress> locals) {
        return {Register{role, mode, nonce, std::move(locals)}};
    }
    static Packet registered(Role role, uint64_t nonce, uint16_t ttlSecs,
                             VXSocketAddress observed) {
        return {Registered{role, nonce, ttlSecs, observed}};
    }
    static Packet peer(Role role, std::vector<VXSocketAddress> candidates) {
        return {Peer{role, std::move(candidates)}};
    }
    static Packet probe(Role role, uint64_t nonce) { return {Probe{role, nonce}}; }
    static Packet probeAck(Role role, uint64_t nonce) { return {ProbeAck{role, nonce}}; }
    static Packet relayReady(Role role) { return {RelayReady{role}}; }
    static Packet error(ErrorCode code) { return {Error{code}}; }
    static Packet keepalive(Role role) { return {Keepalive{role}}; }

    bool operator==(const Packet&) const = default;
};

/// One control datagram.
struct Message {
    RoomID room{};
    Packet packet;

    /// The header, then the body; address lists are cut to their limits (the count byte tells
    /// how many were written).
    Bytes encode() const;

    /// Nothing unless the datagram is exactly one well-formed control message: known kind,
    /// version 1, valid role, mode and error code, address families 4 or 6, counts within
    /// their limits (a larger count is refused, never cut), and no byte after the body.
    static std::optional<Message> parse(ByteSpan datagram);

    bool operator==(const Message&) const = default;
};

/// Whether a received datagram is a control message rather than relayed flow data.
inline bool isControl(ByteSpan datagram) {
    return !datagram.empty() && (datagram[0] & 0x40) == 0;
}

/// Relayed flow data: 0x40 | the top 6 bits of the flow id, its low 8 bits, then the packet.
namespace Flow {
inline constexpr size_t headerLength = 2;
inline constexpr uint16_t maxID = 0x3FFF;

/// Nothing unless 1 <= flowID <= maxID.
std::optional<Bytes> encode(uint32_t flowID, ByteSpan packet);

struct Data {
    uint16_t flowID = 0;
    /// Borrowed from the datagram.
    ByteSpan packet;
};

/// Nothing unless the datagram has a flow header with a non-zero id and at least one packet
/// byte.
std::optional<Data> decode(ByteSpan datagram);
} // namespace Flow

/// The room of one hour window: the first 16 bytes of HMAC-SHA256 under the room secret over the
/// room label and the window as a big-endian 64-bit number.
RoomID roomID(ByteSpan secret, uint64_t window);

/// The hour window of a Unix time.
inline uint64_t clientWindow(uint64_t nowUnixSecs) {
    return nowUnixSecs / roomWindowSecs;
}

/// The current window, then the neighbouring one when within 300 s of the hour's edge (the next
/// in the last 300 s, the previous in the first 300 s, none before window 0). A device whose
/// clock is off by up to 300 s still finds the host in one of them.
std::vector<uint64_t> hostWindows(uint64_t nowUnixSecs);

} // namespace vx::VXRendezvous
