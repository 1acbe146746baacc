/*
 * Checks the envelope that carries a payload over a logical channel, and the text form of a
 * session token. An envelope takes priority, delivery and deadline from its channel's policy when
 * it is built, but the values then travel in a 40-byte header and are read back from there.
 * Parsing tests the header fields in a fixed order and reports the first that fails. Token parsing
 * is a little more lenient than token making, so two different texts can stand for the same parts.
 */
#include <gtest/gtest.h>

#include "VXWire/session/VXEnvelope.h"
#include "VXWire/session/VXSessionToken.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

TEST(VXLogicalChannel, NamesRawValuesAndWireChannels) {
    for (VXLogicalChannel c : vxLogicalChannelAllCases) {
        // Going from channel to name or number and back must return the same channel, which also
        // shows that no two channels share a name or a raw value.
        EXPECT_EQ(vxLogicalChannelNamed(name(c)), c);
        EXPECT_EQ(vxLogicalChannel(rawValue(c)), c);
    }
    EXPECT_EQ(vxLogicalChannelNamed("input_critical"), VXLogicalChannel::inputCritical);
    // Lookup is case-sensitive and uses the spelling with underscores, not the C++ enumerator's
    // name.
    EXPECT_EQ(vxLogicalChannelNamed("Control"), std::nullopt);
    EXPECT_EQ(vxLogicalChannelNamed("inputCritical"), std::nullopt);
    // Raw values start at 1, so a zeroed byte does not select a channel by accident.
    EXPECT_EQ(vxLogicalChannel(0), std::nullopt);
    EXPECT_EQ(vxLogicalChannel(9), std::nullopt);
    // Logical channels are mapped onto wire channels with other names: feedback travels on media
    // and diagnostics on rpc. The logical channel therefore has to be stated in the envelope
    // itself.
    EXPECT_EQ(wireChannel(VXLogicalChannel::feedback), VXChannel::media);
    EXPECT_EQ(wireChannel(VXLogicalChannel::diagnostics), VXChannel::rpc);
    EXPECT_EQ(wireChannel(VXLogicalChannel::pointer), VXChannel::inputRealtime);
    EXPECT_EQ(vxDeliveryMode(4), std::nullopt);
    EXPECT_EQ(name(VXDeliveryMode::latestOnly), "latest_only");
    EXPECT_TRUE(isReliable(VXDeliveryMode::reliableUnordered));
    EXPECT_FALSE(isReliable(VXDeliveryMode::lossTolerant));
}

TEST(VXEnvelope, TakesPriorityDeliveryAndDeadlineFromTheChannelPolicy) {
    VXEnvelope pointer(1, 2, VXLogicalChannel::pointer, VXPayloadType::pointerEvent, 3, 4, {});
    EXPECT_EQ(pointer.priority, 6);
    EXPECT_EQ(pointer.delivery, VXDeliveryMode::latestOnly);
    // Deadlines are in microseconds: 50 ms for pointer events against 5 s for diagnostics.
    EXPECT_EQ(pointer.deadlineUs, 50000u);
    VXEnvelope diag(1, 2, VXLogicalChannel::diagnostics, VXPayloadType::diagFrameLog, 3, 4, {});
    EXPECT_EQ(diag.priority, 0);
    EXPECT_EQ(diag.delivery, VXDeliveryMode::lossTolerant);
    EXPECT_EQ(diag.deadlineUs, 5000000u);
    EXPECT_EQ(VXChannelPolicy::of(VXLogicalChannel::video),
              (VXChannelPolicy{3, VXDeliveryMode::lossTolerant, 250000, 64}));
}

TEST(VXEnvelope, EncodesTheLittleEndianLayoutAndRoundTrips) {
    VXEnvelope e(0x1122334455667788ull, 0xA1A2A3A4u, VXLogicalChannel::video,
                 VXPayloadType::videoPacket, 0xB1B2B3B4u, 0xC1C2C3C4C5C6C7C8ull, {0xEE},
                 VXEnvelopeFlag::recovery | VXEnvelopeFlag::retransmission);
    Bytes wire = e.encode();
    EXPECT_EQ(wire.size(), e.encodedLength());
    // The first six bytes are version 1, channel 4, priority 3, delivery 2, flags 5 and a reserved
    // zero, followed by the 16-bit payload type. The deadline 90d00300 reads as 0x0003d090 =
    // 250000, the value from the video policy. The payload length fills the last four header
    // bytes.
    EXPECT_EQ(hex(wire), "01040302050001008877665544332211a4a3a2a1b4b3b2b190d00300"
                         "c8c7c6c5c4c3c2c101000000ee");
    // Priority and delivery come back as sent, not from the policy.
    e.priority = 1;
    e.delivery = VXDeliveryMode::reliableUnordered;
    EXPECT_EQ(VXEnvelope::parse(e.encode()), e);
}

TEST(VXEnvelope, RefusesInOrder) {
    auto header = [](std::initializer_list<std::pair<size_t, uint8_t>> edits, size_t extra = 0) {
        // The starting point is a valid envelope with four payload bytes, 44 bytes in all. Edits
        // name an offset and a new value, and extra adds zero bytes at the end.
        Bytes b = VXEnvelope(9, 1, VXLogicalChannel::bulk, 1, 0, 0, Bytes(4, 0)).encode();
        b.resize(b.size() + extra);
        for (auto [at, v] : edits)
            b[at] = v;
        return b;
    };
    using E = VXEnvelopeError;
    struct Case {
        const char* what;
        Bytes bytes;
        E error;
        const char* text;
    };
    // Bytes 36 to 39 hold the payload length. The reserved case also makes it huge through byte
    // 39, yet the reserved byte is reported. For the too large case the header announces 0x100001
    // = 1048577, and 4 + 1048573 bytes are present, so the limit alone is broken. Announcing 5 or
    // 3 for four bytes gives truncated or trailingBytes.
    const Case cases[] = {
        {"39 bytes", Bytes(39, 1), E::truncated(), "truncated"},
        // Each case also breaks every later test: the first failing test decides.
        {"version and channel", header({{0, 2}, {1, 0}, {2, 9}, {5, 1}}), E::badVersion(2),
         "badVersion(2)"},
        {"channel 0", header({{1, 0}, {2, 8}}), E::unknownChannel(0), "unknownChannel(0)"},
        {"channel 9", header({{1, 9}}), E::unknownChannel(9), "unknownChannel(9)"},
        {"priority 8", header({{2, 8}, {3, 4}}), E::badPriority(8), "badPriority(8)"},
        {"delivery 4", header({{3, 4}, {4, 8}}), E::unknownDelivery(4), "unknownDelivery(4)"},
        {"flags 8", header({{4, 8}, {5, 1}}), E::unknownFlags(8), "unknownFlags(8)"},
        {"reserved", header({{5, 1}, {39, 0x10}}), E::reservedNonZero(), "reservedNonZero"},
        // 1048577 announced, and that many bytes follow.
        {"too large", header({{36, 0x01}, {37, 0}, {38, 0x10}}, 1048573), E::tooLarge(1048577),
         "tooLarge(1048577)"},
        {"short payload", header({{36, 5}}), E::truncated(), "truncated"},
        {"trailing byte", header({{36, 3}}), E::trailingBytes(), "trailingBytes"},
    };
    for (const auto& c : cases) {
        auto got = VXEnvelope::parse(c.bytes);
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error(), c.error) << c.what;
        EXPECT_EQ(describe(got.error()), c.text) << c.what;
    }
}

TEST(VXEnvelope, PayloadLimits) {
    VXEnvelope empty(1, 1, VXLogicalChannel::control, VXPayloadType::controlRpc, 0, 0, {});
    Bytes wire = empty.encode();
    // With no payload the header stands alone, and such an envelope is valid.
    ASSERT_EQ(wire.size(), 40u);
    EXPECT_EQ(VXEnvelope::parse(wire), empty);
    // The limit is inclusive: a payload of exactly maxPayload bytes is accepted.
    VXEnvelope full(1, 1, VXLogicalChannel::bulk, VXPayloadType::bulkChunk, 0, 0,
                    Bytes(VXEnvelope::maxPayload, 0x42));
    auto parsed = VXEnvelope::parse(full.encode());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->payload.size(), VXEnvelope::maxPayload);
}

TEST(VXSessionToken, MakesAndParses) {
    // The first number is padded to 16 lower-case hex digits, the second is plain decimal without
    // padding.
    EXPECT_EQ(VXSessionToken::make(255, 3), "00000000000000ff.3");
    EXPECT_EQ(VXSessionToken::make(UINT64_MAX, UINT32_MAX), "ffffffffffffffff.4294967295");
    using P = VXSessionToken::Parts;
    struct Case {
        const char* text;
        std::optional<P> parts;
    };
    // Upper-case hex and a leading zero as in .03 are accepted, so tokens should be compared by
    // their parts and not as text. 4294967296 is one more than 32 bits can hold, and the row of
    // twenty nines exceeds 64 bits, so a wrapped sum would show. The 0x row has the right 16
    // characters and fails on the x.
    const Case cases[] = {
        {"00000000000000FF.3", P{255, 3}},
        {"00000000000000ff.4294967295", P{255, 4294967295u}},
        {"0123456789abcdef.0", P{0x0123456789abcdefull, 0}},
        {"00000000000000ff.03", P{255, 3}},
        {"ff.3", std::nullopt},
        {"000000000000000ff.3", std::nullopt},
        {"00000000000000ff.", std::nullopt},
        {"00000000000000ff", std::nullopt},
        {"00000000000000ff.+3", std::nullopt},
        {"00000000000000ff.4294967296", std::nullopt},
        {"00000000000000ff.12345678901", std::nullopt},
        {"00000000000000ff.99999999999999999999", std::nullopt},
        {"00000000000000ff.3.1", std::nullopt},
        {"0x000000000000ff.3", std::nullopt},
        {"00000000000000fg.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VXSessionToken::parse(c.text), c.parts) << c.text;
}

} // namespace
} // namespace vx
