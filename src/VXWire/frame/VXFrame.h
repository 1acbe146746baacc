#pragma once
// Stream frames: every reliable byte stream (QUIC streams, the lab TCP transport, the agents
// socket) carries its messages as a 16-byte big-endian header followed by the payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace vx {

/// Logical channel of a frame or datagram; the raw value is the header's channel byte and the
/// datagram tag.
enum class VXChannel : uint8_t {
    rpc = 1,
    inputCritical = 2,
    inputRealtime = 3,
    media = 4,
    bulk = 5,
    agents = 6,
};

/// The six channels in raw-value order.
inline constexpr std::array<VXChannel, 6> vxChannelAllCases{
    VXChannel::rpc,   VXChannel::inputCritical, VXChannel::inputRealtime,
    VXChannel::media, VXChannel::bulk,          VXChannel::agents,
};

constexpr uint8_t rawValue(VXChannel c) {
    return static_cast<uint8_t>(c);
}

/// The channel of a raw value; nothing outside 1...6.
constexpr std::optional<VXChannel> vxChannel(uint8_t raw) {
    if (raw < 1 || raw > 6) return std::nullopt;
    return static_cast<VXChannel>(raw);
}

/// The case name ("rpc", "inputCritical", ...).
constexpr std::string_view name(VXChannel c) {
    constexpr std::array<std::string_view, 6> names{"rpc",   "inputCritical", "inputRealtime",
                                                    "media", "bulk",          "agents"};
    return names[rawValue(c) - 1];
}

/// 16-bit frame flags. Other bits travel through untouched.
struct VXFrameFlags {
    /// The payload is a protobuf message; on rpc, its absence marks the clock-sync text.
    static constexpr uint16_t protobuf = 1;
    /// Defined for the wire; nobody sets or reads it.
    static constexpr uint16_t endOfMessage = 2;
};

struct VXFrame {
    static constexpr std::array<uint8_t, 2> magic{'V', 'X'};
    static constexpr size_t headerLength = 16;
    static constexpr uint8_t wireMajor = 1;

    uint8_t version = 1;
    VXChannel channel = VXChannel::rpc;
    uint16_t flags = 0;
    uint32_t seq = 0;
    Bytes payload;

    VXFrame() = default;
    VXFrame(VXChannel channel, uint32_t seq, Bytes payload, uint16_t flags = 0)
        : channel(channel), flags(flags), seq(seq), payload(std::move(payload)) {}

    /// Header and payload, exactly headerLength + payload.size() bytes. Writes whatever the
    /// record holds; the payload length must fit in 32 bits.
    Bytes encode() const;

    bool operator==(const VXFrame&) const = default;
};

struct VXFrameError {
    enum class Kind : uint8_t {
        badMagic,
        unsupportedVersion,
        unknownChannel,
        reservedNonZero,
        tooLarge
    };

    Kind kind = Kind::badMagic;
    /// The version byte, the channel byte or the announced length; 0 for the other kinds.
    uint32_t value = 0;

    static constexpr VXFrameError badMagic() { return {Kind::badMagic, 0}; }
    static constexpr VXFrameError unsupportedVersion(uint8_t v) {
        return {Kind::unsupportedVersion, v};
    }
    static constexpr VXFrameError unknownChannel(uint8_t c) { return {Kind::unknownChannel, c}; }
    static constexpr VXFrameError reservedNonZero() { return {Kind::reservedNonZero, 0}; }
    static constexpr VXFrameError tooLarge(uint32_t length) { return {Kind::tooLarge, length}; }

    bool operator==(const VXFrameError&) const = default;
};

/// The case name, with the carried value in parentheses where there is one: "badMagic",
/// "tooLarge(4194305)".
std::string describe(const VXFrameError& error);

/// Cuts frames out of a byte stream received in chunks of any size. One decoder per stream.
/// An error consumes nothing, so it repeats on every later call: it is final for the stream.
class VXFrameDecoder {
public:
    explicit VXFrameDecoder(uint32_t maxPayload) : maxPayload_(maxPayload) {}

    void append(ByteSpan bytes);

    /// The next complete frame, consumed; nothing while more bytes are needed. A malformed
    /// header is reported as soon as its 16 bytes are present, before its payload.
    std::expected<std::optional<VXFrame>, VXFrameError> next();

    uint32_t maxPayload() const { return maxPayload_; }
    /// Bytes held, consumed prefix included.
    size_t bufferedBytes() const { return buf_.size(); }
    /// Offset of the first unconsumed byte.
    size_t readOffset() const { return start_; }

private:
    Bytes buf_;
    size_t start_ = 0;
    uint32_t maxPayload_;
};

} // namespace vx
