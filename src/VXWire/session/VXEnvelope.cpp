/*
 * Writes and reads the session envelope at the same fixed byte offsets, so a layout change in
 * encode needs its match in parse. The full constructor fills the policy members from the channel,
 * while encode writes whatever the members hold at that moment. Parse makes its checks before it
 * builds an envelope, and the first one that fails decides the error, which describe turns into
 * text.
 */
#include "VXWire/session/VXEnvelope.h"

#include <fmt/format.h>

namespace vx {

std::string describe(const VXEnvelopeError& error) {
    using K = VXEnvelopeError::Kind;
    switch (error.kind) {
    case K::truncated:
        return "truncated";
    case K::badVersion:
        return fmt::format("badVersion({})", error.value);
    case K::unknownChannel:
        return fmt::format("unknownChannel({})", error.value);
    case K::badPriority:
        return fmt::format("badPriority({})", error.value);
    case K::unknownDelivery:
        return fmt::format("unknownDelivery({})", error.value);
    case K::unknownFlags:
        return fmt::format("unknownFlags({})", error.value);
    case K::reservedNonZero:
        return "reservedNonZero";
    case K::tooLarge:
        return fmt::format("tooLarge({})", error.value);
    case K::trailingBytes:
        return "trailingBytes";
    }
    // Reached only by a kind outside the enumerators, such as one made by a cast.
    return "?";
}

VXEnvelope::VXEnvelope(uint64_t sessionID, uint32_t sessionEpoch, VXLogicalChannel channel,
                       uint16_t payloadType, uint32_t sequence, uint64_t timestampUs, Bytes payload,
                       uint8_t flags)
    : sessionID(sessionID), sessionEpoch(sessionEpoch), channel(channel), flags(flags),
      payloadType(payloadType), sequence(sequence), timestampUs(timestampUs),
      payload(std::move(payload)) {
    // A pointer envelope gets priority 6, latestOnly and 50000 microseconds. These are copies, so
    // assigning channel later leaves them unchanged.
    VXChannelPolicy policy = VXChannelPolicy::of(channel);
    priority = policy.priority;
    delivery = policy.delivery;
    deadlineUs = policy.deadlineUs;
}

Bytes VXEnvelope::encode() const {
    Bytes out;
    out.reserve(encodedLength());
    // The header bytes must exist before they are written through p, which is not used after the
    // payload is inserted.
    out.resize(headerLength);
    uint8_t* p = out.data();
    p[0] = version;
    p[1] = rawValue(channel);
    p[2] = priority;
    p[3] = rawValue(delivery);
    p[4] = flags;
    p[5] = 0;
    storeLE16(p + 6, payloadType);
    storeLE64(p + 8, sessionID);
    storeLE32(p + 16, sessionEpoch);
    storeLE32(p + 20, sequence);
    storeLE32(p + 24, deadlineUs);
    storeLE64(p + 28, timestampUs);
    storeLE32(p + 36, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::expected<VXEnvelope, VXEnvelopeError> VXEnvelope::parse(ByteSpan bytes) {
    using E = VXEnvelopeError;
    // Has to come first, because the reads below reach up to byte 39.
    if (bytes.size() < headerLength) return std::unexpected(E::truncated());
    const uint8_t* p = bytes.data();
    if (p[0] != version) return std::unexpected(E::badVersion(p[0]));
    auto channel = vxLogicalChannel(p[1]);
    if (!channel) return std::unexpected(E::unknownChannel(p[1]));
    if (p[2] > maxPriority) return std::unexpected(E::badPriority(p[2]));
    auto delivery = vxDeliveryMode(p[3]);
    if (!delivery) return std::unexpected(E::unknownDelivery(p[3]));
    // The known bits add up to 7, so flags of 5 pass and 8 is refused.
    if (p[4] & ~VXEnvelopeFlag::known) return std::unexpected(E::unknownFlags(p[4]));
    if (p[5] != 0) return std::unexpected(E::reservedNonZero());
    uint32_t length = loadLE32(p + 36);
    if (length > maxPayload) return std::unexpected(E::tooLarge(length));
    // Cannot wrap, since a whole header is present. With 50 bytes in all the body is 10: an
    // announced length of 12 gives truncated, 8 gives trailingBytes.
    size_t body = bytes.size() - headerLength;
    if (body < length) return std::unexpected(E::truncated());
    if (body > length) return std::unexpected(E::trailingBytes());

    VXEnvelope e;
    e.channel = *channel;
    e.priority = p[2];
    e.delivery = *delivery;
    e.flags = p[4];
    e.payloadType = loadLE16(p + 6);
    e.sessionID = loadLE64(p + 8);
    e.sessionEpoch = loadLE32(p + 16);
    e.sequence = loadLE32(p + 20);
    e.deadlineUs = loadLE32(p + 24);
    e.timestampUs = loadLE64(p + 28);
    // The payload is copied, so the envelope does not depend on the input buffer afterwards.
    e.payload.assign(p + headerLength, p + headerLength + length);
    return e;
}

} // namespace vx
