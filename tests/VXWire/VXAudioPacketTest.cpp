/*
 * Checks the audio packet, a 12-byte header followed by the payload, and its trip inside a media
 * datagram. Each test starts from stereo(), a valid packet, and changes what it needs. encode()
 * and parse() do not share their limits: encode() refuses only what its length field cannot hold,
 * while parse() also checks the range of the fields, so out-of-range packets can be built here and
 * then refused.
 */
#include <gtest/gtest.h>

#include <functional>

#include "VXWire/media/VXAudioPacket.h"
#include "VXWire/media/VXMediaHeader.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

VXAudioPacket stereo(size_t payloadBytes) {
    return VXAudioPacket{.codec = VXAudioPacket::Codec::aacELD,
                         .channels = 2,
                         .sampleRate = 48000,
                         .frames = 480,
                         .payload = Bytes(payloadBytes, 0x5A)};
}

TEST(VXAudioPacket, EncodesAndParsesBack) {
    VXAudioPacket packet = stereo(200);
    auto bytes = packet.encode();
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 212u);
    // Numbers are little-endian: 80bb0000 is 0xBB80 = 48000, e001 is 480, and c800 is the payload
    // length 200. With the 12 header bytes that makes 212.
    EXPECT_EQ(hex(ByteSpan(*bytes).first(12)), "01010200"
                                               "80bb0000"
                                               "e001"
                                               "c800");
    EXPECT_EQ(VXAudioPacket::parse(*bytes), packet);
}

TEST(VXAudioPacket, ParsesOnlyPacketsWithEveryFieldInRange) {
    struct Case {
        const char* name;
        // Runs on the packet, so the header written afterwards agrees with the change; the other
        // hook damages finished bytes, which can leave the length field contradicting the real
        // size.
        std::function<void(VXAudioPacket&)> field; // changed before encoding
        std::function<void(Bytes&)> bytes;         // changed after
        bool valid;
    };
    auto none = [](auto&) {};
    std::vector<Case> cases{
        {"as made", none, none, true},
        {"mono", [](auto& p) { p.channels = 1; }, none, true},
        {"3 channels", [](auto& p) { p.channels = 3; }, none, false},
        {"no channels", [](auto& p) { p.channels = 0; }, none, false},
        {"44100 Hz", [](auto& p) { p.sampleRate = 44100; }, none, true},
        {"32000 Hz", [](auto& p) { p.sampleRate = 32000; }, none, false},
        {"no frames", [](auto& p) { p.frames = 0; }, none, false},
        {"2048 frames", [](auto& p) { p.frames = 2048; }, none, true},
        {"2049 frames", [](auto& p) { p.frames = 2049; }, none, false},
        {"empty payload", [](auto& p) { p.payload.clear(); }, none, false},
        {"1024 bytes", [](auto& p) { p.payload.resize(1024); }, none, true},
        {"1025 bytes", [](auto& p) { p.payload.resize(1025); }, none, false},
        {"trailing byte", none, [](Bytes& b) { b.push_back(0); }, false},
        {"missing byte", none, [](Bytes& b) { b.pop_back(); }, false},
        {"version 2", none, [](Bytes& b) { b[0] = 2; }, false},
        {"codec 2", none, [](Bytes& b) { b[1] = 2; }, false},
        {"reserved byte set", none, [](Bytes& b) { b[3] = 1; }, false},
        {"header only", none, [](Bytes& b) { b.resize(12); }, false},
        {"shorter than a header", none, [](Bytes& b) { b.resize(11); }, false},
    };
    for (const Case& c : cases) {
        VXAudioPacket packet = stereo(200);
        c.field(packet);
        // Dereferenced without a check: no row goes past the 65535 bytes that encode() accepts, so
        // a new row must not either.
        Bytes b = *packet.encode();
        c.bytes(b);
        auto parsed = VXAudioPacket::parse(b);
        // Fatal, so a wrong verdict ends the loop and the rows after it are not tried.
        ASSERT_EQ(parsed.has_value(), c.valid) << c.name;
        if (parsed) {
            EXPECT_EQ(*parsed, packet) << c.name;
        }
    }
}

// The length has 16 bits, so 65535 is the last size that fits. datagram() must pass the refusal
// on. parse() stops much earlier, at 1024 bytes.
TEST(VXAudioPacket, RefusesPayloadsItsLengthFieldCannotHold) {
    EXPECT_TRUE(stereo(65535).encode());
    EXPECT_FALSE(stereo(65536).encode());
    EXPECT_FALSE(stereo(65536).datagram(1, 1));
}

TEST(VXAudioPacket, TravelsAsOneAudioDatagram) {
    VXAudioPacket packet = stereo(80);
    auto d = packet.datagram(7, 30000);
    ASSERT_TRUE(d);
    // The frame number 7 fills the last four of these bytes. The capture time 30000 lies beyond
    // them and is checked through the parsed header instead.
    EXPECT_EQ(hex(ByteSpan(*d).first(12)), "024000000100000007000000");
    auto header = VXMediaHeader::parse(*d);
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (VXMediaHeader{.streamID = VXAudioPacket::streamID,
                                      .flags = VXMediaHeader::audio,
                                      .packetIndex = 0,
                                      .packetCount = 1,
                                      .frameID = 7,
                                      .captureTsUs = 30000}));
    // The audio packet starts right after the media header and must reach exactly to the end,
    // since parse() refuses a trailing byte.
    EXPECT_EQ(VXAudioPacket::parse(ByteSpan(*d).subspan(VXMediaHeader::length)), packet);
}

} // namespace
} // namespace vx
