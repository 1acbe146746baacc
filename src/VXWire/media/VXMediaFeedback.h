#pragma once
// The device's feedback datagrams on the media connection: requests to resend lost packets,
// periodic receiver statistics, acknowledgements of long-term reference frames and the one-byte
// radio keepalive. Each starts with a one-byte kind; none carries the media header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/Bytes.h"

namespace vx {

/// Packets, or whole frames, the device asks the host to send again.
struct VXMediaNack {
    static constexpr uint8_t kind = 1;
    static constexpr size_t maxEncodedLength = 1000;

    struct Entry {
        uint32_t frameID = 0;
        /// Packet indices of the frame; empty asks for the whole frame (none of it arrived).
        std::vector<uint16_t> indices;

        bool operator==(const Entry&) const = default;
    };

    std::vector<Entry> entries;

    /// At most 255 entries in at most 1000 bytes: entries are written whole, in order, until one
    /// does not fit; that one keeps the indices that fit when it has room for at least one, and
    /// every later entry is left out. Oldest frames come first, so the newest requests are cut.
    Bytes encode() const;

    /// Nothing unless byte 0 is the kind and every entry announced in byte 1 is there whole;
    /// bytes after the last entry are ignored.
    static std::optional<VXMediaNack> parse(ByteSpan datagram);

    bool operator==(const VXMediaNack&) const = default;
};

/// The device's receiving statistics. packetsReceived, framesDropped, packetsRecovered and
/// packetsLost are running totals that wrap at 2^32; the host differences successive reports.
struct VXReceiverReport {
    static constexpr uint8_t kind = 2;

    uint32_t streamID = 0;
    uint32_t framesDecoded = 0;
    uint32_t framesDropped = 0;
    uint32_t packetsLost = 0;
    uint32_t jitterUs = 0;
    uint32_t decodeP95Us = 0;
    uint32_t presentP95Us = 0;
    uint32_t estimatedBandwidthKbps = 0;
    uint32_t lastFrameID = 0;
    uint32_t packetsReceived = 0;
    /// Asked for again and arrived, or rebuilt from parity.
    uint32_t packetsRecovered = 0;
    uint32_t queueDelayUs = 0;
    /// Declared missing, then arrived by themselves.
    uint32_t packetsDelayed = 0;

    /// The kind, then a protobuf message with the non-zero fields as varints numbered 1...13 in
    /// declaration order.
    Bytes encode() const;

    /// Nothing when the datagram is empty, has another kind or a malformed protobuf body. Each
    /// field takes the low 32 bits of the first occurrence of its number when that is a varint,
    /// and 0 otherwise.
    static std::optional<VXReceiverReport> parse(ByteSpan datagram);

    bool operator==(const VXReceiverReport&) const = default;
};

/// Long-term reference frames the device holds.
struct VXLtrAck {
    static constexpr uint8_t kind = 3;
    static constexpr size_t maxFrames = 32;

    std::vector<uint32_t> frameIDs;

    /// Kind, count and the first min(count, 32) identifiers.
    Bytes encode() const;
    /// Up to 255 identifiers are read, as byte 1 announces; nothing when they are not all there.
    static std::optional<VXLtrAck> parse(ByteSpan datagram);

    bool operator==(const VXLtrAck&) const = default;
};

/// The device's radio keepalive.
namespace VXRadioPing {
inline constexpr uint8_t kind = 4;
inline constexpr std::array<uint8_t, 1> bytes{kind};
/// Only the exact one-byte datagram is a radio ping.
inline bool matches(ByteSpan datagram) {
    return datagram.size() == 1 && datagram[0] == kind;
}
} // namespace VXRadioPing

} // namespace vx
