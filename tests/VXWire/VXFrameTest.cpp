/*
 * Checks the frame encoder against exact bytes and the stream decoder against whole, split,
 * damaged and oversized input. A frame is a 16-byte big-endian header followed by its payload.
 * Bytes go in through append in chunks of any size, and next takes out one frame at a time, so a
 * caller repeats next until it returns nothing before appending more. A header error is final for
 * that decoder, and the consumed bytes stay buffered until a later append removes them.
 */
#include <gtest/gtest.h>

#include "VXWire/frame/VXFrame.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

constexpr uint32_t fourMiB = 4194304;

// A valid header for the given channel byte, flags, seq and length, with every field distinct
// so that a byte read from the wrong offset shows.
Bytes header(uint8_t channel, uint16_t flags, uint32_t seq, uint32_t length) {
    // The offsets are magic 0, version 2, channel 3, flags 4, reserved 6, sequence 8 and length
    // 12. The tests below edit headers by these numbers.
    ByteWriter w;
    w.text("VX");
    w.u8(1);
    w.u8(channel);
    w.u16be(flags);
    w.u16be(0);
    w.u32be(seq);
    w.u32be(length);
    return w.take();
}

TEST(VXChannel, RawValuesAndConstruction) {
    for (size_t i = 0; i < vxChannelAllCases.size(); ++i) {
        EXPECT_EQ(rawValue(vxChannelAllCases[i]), i + 1);
        EXPECT_EQ(vxChannel(uint8_t(i + 1)), vxChannelAllCases[i]);
    }
    for (uint8_t bad : {0, 7, 255})
        EXPECT_EQ(vxChannel(bad), std::nullopt) << int(bad);
    EXPECT_EQ(name(VXChannel::inputRealtime), "inputRealtime");
}

TEST(VXFrame, EncodesTheBigEndianHeader) {
    VXFrame frame(VXChannel::media, 0x01020304, {0xAA, 0xBB}, 0x8001);
    EXPECT_EQ(hex(frame.encode()), "565801048001000001020304"
                                   "00000002"
                                   "aabb");
    EXPECT_EQ(frame.version, 1);
    EXPECT_EQ(VXFrame(VXChannel::rpc, 0, {}).encode().size(), VXFrame::headerLength);
    // The encoder writes what the record holds, an unaccepted version included.
    frame.version = 9;
    EXPECT_EQ(frame.encode()[2], 9);
}

TEST(VXFrameDecoder, ReadsEveryHeaderFieldAndRoundTrips) {
    VXFrame sent(VXChannel::agents, 0xFFFFFFFEu, bytesOf("payload"), 0x8001);
    VXFrameDecoder decoder(fourMiB);
    decoder.append(sent.encode());
    // next has three outcomes: an error, a value holding nothing when more bytes are needed, or a
    // value holding a frame. Hence the two checks before the frame is read.
    auto got = decoder.next();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, sent);
    EXPECT_EQ((*got)->flags, 0x8001); // unknown bits pass through
    EXPECT_EQ(decoder.next(), std::nullopt);
}

TEST(VXFrameDecoder, ReportsEachHeaderErrorInOrderAndRepeatsIt) {
    struct Case {
        const char* what;
        Bytes bytes;
        VXFrameError error;
        const char* text;
    };
    auto with = [](std::initializer_list<std::pair<size_t, uint8_t>> edits) {
        Bytes h = header(2, 0, 7, 10);
        for (auto [at, v] : edits)
            h[at] = v;
        return h;
    };
    // The checks run in the order magic, version, channel, reserved, length. In the row "reserved
    // 00 01", byte 12 set to 0xFF also puts the length far over the limit, yet the reserved field
    // is reported.
    const Case cases[] = {
        // Each case also breaks every later test, to show which one wins.
        {"magic", with({{0, 'W'}, {2, 2}, {3, 0}, {6, 1}}), VXFrameError::badMagic(), "badMagic"},
        {"magic second byte", with({{1, 'x'}}), VXFrameError::badMagic(), "badMagic"},
        {"version", with({{2, 2}, {3, 0}, {6, 1}}), VXFrameError::unsupportedVersion(2),
         "unsupportedVersion(2)"},
        {"version 0", with({{2, 0}}), VXFrameError::unsupportedVersion(0), "unsupportedVersion(0)"},
        {"channel 0", with({{3, 0}, {7, 1}}), VXFrameError::unknownChannel(0), "unknownChannel(0)"},
        {"channel 7", with({{3, 7}}), VXFrameError::unknownChannel(7), "unknownChannel(7)"},
        {"reserved 00 01", with({{7, 1}, {12, 0xFF}}), VXFrameError::reservedNonZero(),
         "reservedNonZero"},
        {"reserved 80 00", with({{6, 0x80}}), VXFrameError::reservedNonZero(), "reservedNonZero"},
        {"length", header(1, 0, 0, fourMiB + 1), VXFrameError::tooLarge(fourMiB + 1),
         "tooLarge(4194305)"},
        {"length max", header(1, 0, 0, 0xFFFFFFFFu), VXFrameError::tooLarge(0xFFFFFFFFu),
         "tooLarge(4294967295)"},
    };
    for (const auto& c : cases) {
        VXFrameDecoder decoder(fourMiB);
        // With 15 of 16 bytes the decoder reports nothing, even when the very first byte is
        // already wrong: the header is judged only once it is whole.
        decoder.append(ByteSpan(c.bytes).first(15));
        EXPECT_EQ(decoder.next(), std::nullopt) << c.what;
        decoder.append(ByteSpan(c.bytes).subspan(15)); // no payload needed to fail
        // The bad header is not consumed, so the offset stays at 0 and a second call gives the
        // same error. Calling again does not skip ahead to a later frame.
        for (int call = 0; call < 2; ++call) {
            auto got = decoder.next();
            ASSERT_FALSE(got.has_value()) << c.what;
            EXPECT_EQ(got.error(), c.error) << c.what;
            EXPECT_EQ(describe(got.error()), c.text) << c.what;
            EXPECT_EQ(decoder.readOffset(), 0u) << c.what;
        }
    }
}

TEST(VXFrameDecoder, PayloadLimitIsInclusive) {
    VXFrameDecoder decoder(100);
    // A length of 100 equals the limit and is accepted; the frame appears only with the 100th
    // payload byte, not the 99th.
    decoder.append(header(1, 0, 0, 100));
    EXPECT_EQ(decoder.next(), std::nullopt); // waits for the payload
    decoder.append(Bytes(99, 0x5A));
    EXPECT_EQ(decoder.next(), std::nullopt);
    decoder.append(Bytes{0x5A});
    auto got = decoder.next();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->payload, Bytes(100, 0x5A));
}

TEST(VXFrameDecoder, EmptyPayloadNeedsOnlyTheHeader) {
    VXFrameDecoder decoder(0);
    decoder.append(header(3, 0, 42, 0));
    auto got = decoder.next();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, VXFrame(VXChannel::inputRealtime, 42, {}));
    decoder.append(header(3, 0, 43, 1));
    EXPECT_EQ(decoder.next(), std::unexpected(VXFrameError::tooLarge(1)));
}

// A stream of three frames (one empty) cut into two and then three chunks at every pair of
// offsets: the frames come out whole, in order, each as soon as its last byte arrives.
TEST(VXFrameDecoder, FramesSplitAtEveryOffset) {
    const std::vector<VXFrame> frames = {
        VXFrame(VXChannel::rpc, 1, bytesOf("hello"), VXFrameFlags::protobuf),
        VXFrame(VXChannel::bulk, 2, {}),
        VXFrame(VXChannel::inputCritical, 3, bytesOf("abc")),
    };
    Bytes stream;
    std::vector<size_t> ends;
    for (const auto& f : frames) {
        Bytes e = f.encode();
        stream.insert(stream.end(), e.begin(), e.end());
        ends.push_back(stream.size());
    }
    // Each cut is the end offset of a chunk, so the cuts must ascend and finish with the stream's
    // size. An error ends the run early with the frames read so far.
    auto feed = [&](const std::vector<size_t>& cuts) {
        VXFrameDecoder decoder(1024);
        std::vector<VXFrame> got;
        size_t from = 0;
        for (size_t cut : cuts) {
            decoder.append(ByteSpan(stream).subspan(from, cut - from));
            from = cut;
            // One chunk can complete several frames, so the decoder is drained before the next
            // append.
            while (true) {
                auto r = decoder.next();
                if (!r) {
                    ADD_FAILURE() << describe(r.error());
                    return got;
                }
                if (!*r) break;
                got.push_back(std::move(**r));
            }
            // The frames end at bytes 21, 37 and 56. After byte 40, for example, exactly two must
            // have come out, neither late nor early.
            size_t complete = 0;
            while (complete < ends.size() && ends[complete] <= cut)
                ++complete;
            EXPECT_EQ(got.size(), complete) << "after byte " << cut;
        }
        return got;
    };
    // Cuts at 0, at the end or at the same place give empty chunks, which must change nothing.
    for (size_t a = 0; a <= stream.size(); ++a) {
        EXPECT_EQ(feed({a, stream.size()}), frames) << a;
        for (size_t b = a; b <= stream.size(); b += 3)
            EXPECT_EQ(feed({a, b, stream.size()}), frames);
    }
}

// The consumed prefix goes only when the offset passes 64 KiB and more than half the buffer.
TEST(VXFrameDecoder, CompactsPastHalfAndSixtyFourKiB) {
    // The offset 65537 is over 64 KiB in both rows, so only the half decides. Half of 131073 is
    // 65536.5, which 65537 exceeds; half of 131074 is exactly 65537, which is not more, so nothing
    // moves.
    for (auto [buffered, compacts] : {std::pair<size_t, bool>{131073, true}, {131074, false}}) {
        VXFrameDecoder decoder(1 << 20);
        // One frame of 65537 bytes in all, then the rest of the buffer as the next frame's start.
        Bytes first = VXFrame(VXChannel::bulk, 1, Bytes(65537 - 16, 1)).encode();
        Bytes second = VXFrame(VXChannel::bulk, 2, Bytes(70000, 2)).encode();
        decoder.append(first);
        decoder.append(ByteSpan(second).first(buffered - first.size()));
        ASSERT_TRUE(decoder.next().value().has_value());
        ASSERT_EQ(decoder.readOffset(), 65537u);
        ASSERT_EQ(decoder.bufferedBytes(), buffered);
        // Compaction happens here, in append, and is judged by the buffer's size before the new
        // bytes join it. Counted with them, the buffer would hold 135553 bytes and the first row
        // would not compact either.
        decoder.append(ByteSpan(second).subspan(buffered - first.size()));
        EXPECT_EQ(decoder.readOffset(), compacts ? 0u : 65537u) << buffered;
        auto got = decoder.next();
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->payload, Bytes(70000, 2));
        EXPECT_EQ(decoder.next(), std::nullopt);
    }
}

} // namespace
} // namespace vx
