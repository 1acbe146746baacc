#pragma once
// The 40-byte little-endian session envelope that paths without stream frames wrap around each
// message: session identity, logical channel with its policy, sequence number and timestamps.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "VXWire/session/VXChannelPolicy.h"
#include "base/Bytes.h"

namespace vx {

/// Envelope flag bits.
struct VXEnvelopeFlag {
    static constexpr uint8_t recovery = 1;
    static constexpr uint8_t ackRequested = 2;
    static constexpr uint8_t retransmission = 4;
    static constexpr uint8_t known = recovery | ackRequested | retransmission;
};

/// Payload types, numbered per logical channel.
struct VXPayloadType {
    static constexpr uint16_t controlRpc = 1;
    static constexpr uint16_t controlClock = 2;
    static constexpr uint16_t inputCritical = 1;
    static constexpr uint16_t inputAck = 2;
    static constexpr uint16_t pointerEvent = 1;
    static constexpr uint16_t videoPacket = 1;
    static constexpr uint16_t diagClientStats = 1;
    static constexpr uint16_t diagFrameLog = 2;
    static constexpr uint16_t agentsProto = 1;
    static constexpr uint16_t bulkChunk = 1;
};

struct VXEnvelopeError {
    enum class Kind : uint8_t {
        truncated,
        badVersion,
        unknownChannel,
        badPriority,
        unknownDelivery,
        unknownFlags,
        reservedNonZero,
        tooLarge,
        trailingBytes,
    };

    Kind kind = Kind::truncated;
    /// The offending byte, or the announced length for tooLarge; 0 for the others.
    uint32_t value = 0;

    static constexpr VXEnvelopeError truncated() { return {Kind::truncated, 0}; }
    static constexpr VXEnvelopeError badVersion(uint8_t v) { return {Kind::badVersion, v}; }
    static constexpr VXEnvelopeError unknownChannel(uint8_t v) { return {Kind::unknownChannel, v}; }
    static constexpr VXEnvelopeError badPriority(uint8_t v) { return {Kind::badPriority, v}; }
    static constexpr VXEnvelopeError unknownDelivery(uint8_t v) {
        return {Kind::unknownDelivery, v};
    }
    static constexpr VXEnvelopeError unknownFlags(uint8_t v) { return {Kind::unknownFlags, v}; }
    static constexpr VXEnvelopeError reservedNonZero() { return {Kind::reservedNonZero, 0}; }
    static constexpr VXEnvelopeError tooLarge(uint32_t length) { return {Kind::tooLarge, length}; }
    static constexpr VXEnvelopeError trailingBytes() { return {Kind::trailingBytes, 0}; }

    bool operator==(const VXEnvelopeError&) const = default;
};

/// The case name, with the offending value in parentheses where there is one.
std::string describe(const VXEnvelopeError& error);

struct VXEnvelope {
    static constexpr uint8_t version = 1;
    static constexpr size_t headerLength = 40;
    static constexpr uint32_t maxPayload = 1048576;
    static constexpr uint8_t maxPriority = 7;

    uint64_t sessionID = 0;
    uint32_t sessionEpoch = 0;
    VXLogicalChannel channel = VXLogicalChannel::control;
    uint8_t priority = 0;
    VXDeliveryMode delivery = VXDeliveryMode::reliableOrdered;
    uint8_t flags = 0;
    uint16_t payloadType = 0;
    uint32_t sequence = 0;
    uint32_t deadlineUs = 0;
    uint64_t timestampUs = 0;
    Bytes payload;

    VXEnvelope() = default;
    /// Priority, delivery and deadline come from the channel's policy.
    VXEnvelope(uint64_t sessionID, uint32_t sessionEpoch, VXLogicalChannel channel,
               uint16_t payloadType, uint32_t sequence, uint64_t timestampUs, Bytes payload,
               uint8_t flags = 0);

    size_t encodedLength() const { return headerLength + payload.size(); }

    /// Header and payload as stored, unvalidated; the payload length must fit in 32 bits.
    Bytes encode() const;

    /// Exactly one whole envelope. Priority and delivery are taken from the wire as they are.
    static std::expected<VXEnvelope, VXEnvelopeError> parse(ByteSpan bytes);

    bool operator==(const VXEnvelope&) const = default;
};

} // namespace vx
