/*
 * Checks four small records, told apart by their first byte from 01 to 04. The lists of lost
 * packets and of acknowledged frames are a count followed by little-endian values, and their
 * parsers ignore bytes after what the count promises. The receiver report is a protobuf body, so
 * unknown fields are skipped and absent ones read as 0. The ping is a single byte and tolerates
 * nothing extra.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "VXWire/media/VXMediaFeedback.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Entry = VXMediaNack::Entry;

// The indices run from 0 to count - 1. A count of 0 leaves them empty, which asks for the whole
// frame.
Entry lost(uint32_t frameID, size_t count) {
    Entry e{frameID, std::vector<uint16_t>(count)};
    std::iota(e.indices.begin(), e.indices.end(), uint16_t(0));
    return e;
}

std::vector<Entry> repeat(size_t times, size_t indices) {
    std::vector<Entry> out;
    for (size_t i = 0; i < times; ++i)
        out.push_back(lost(uint32_t(i), indices));
    return out;
}

TEST(VXMediaNack, CutsToThousandBytesDroppingTheNewestRequests) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        size_t bytes;
        std::vector<size_t> kept; // index count of each entry written
    };
    // The message costs 2 bytes, each entry 6 and each index 2. For 600 indices, 2 + 6 + 2 * 496 =
    // 1000, so 496 fit. For single packets, 2 + 8 * 124 = 994 leaves room for an entry's head but
    // no index; writing that head alone would turn one lost packet into a request for the whole
    // frame, so it is dropped.
    std::vector<Case> cases{
        {"nothing lost", {}, 2, {}},
        {"600 indices", {lost(9, 600)}, 1000, {496}},
        {"300 whole frames", repeat(300, 0), 998, std::vector<size_t>(166, 0)},
        {"400 single packets", repeat(400, 1), 994, std::vector<size_t>(124, 1)},
        {"cut entry ends the list", {lost(1, 10), lost(2, 600), lost(3, 0)}, 1000, {10, 483}},
        {"full list ends before a whole frame", {lost(1, 496), lost(2, 0)}, 1000, {496}},
    };
    for (const Case& c : cases) {
        Bytes bytes = VXMediaNack{c.entries}.encode();
        EXPECT_EQ(bytes.size(), c.bytes) << c.name;
        auto back = VXMediaNack::parse(bytes);
        ASSERT_TRUE(back) << c.name;
        ASSERT_EQ(back->entries.size(), c.kept.size()) << c.name;
        for (size_t i = 0; i < c.kept.size(); ++i) {
            Entry want = c.entries[i];
            want.indices.resize(c.kept[i]); // the first ones are kept
            EXPECT_EQ(back->entries[i], want) << c.name << " entry " << i;
        }
    }
    EXPECT_EQ(hex(VXMediaNack{{Entry{0x01020304, {5, 0x0107}}}}.encode()), "0101"
                                                                           "04030201"
                                                                           "0200"
                                                                           "0500"
                                                                           "0701");
}

TEST(VXMediaNack, ParsesOnlyWholeEntries) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    for (const Case& c : {
             Case{"01 00", true},
             Case{"01 00 FF FF", true}, // bytes after the entries
             Case{"01 01 07000000 0100 0500", true},
             Case{"01 01 07000000 0000", true},       // a whole frame
             Case{"01 02 07000000 0100 0500", false}, // promises two, holds one
             Case{"01 01 07000000 0200 0500", false}, // an index missing
             Case{"01 01 07000000 01", false},        // head cut
             Case{"01", false},
             Case{"", false},
             Case{"02 00", false},
         }) {
        EXPECT_EQ(VXMediaNack::parse(test::hexBytes(c.bytes)).has_value(), c.valid) << c.bytes;
    }
}

TEST(VXReceiverReport, WritesNonZeroFieldsAsVarintsInFieldOrder) {
    EXPECT_EQ(hex(VXReceiverReport{}.encode()), "02");
    EXPECT_EQ(hex(VXReceiverReport{.jitterUs = 300}.encode()), "0228ac02");
    // The tags are the field number times 8: 9 gives 48 and 13 gives 68 in hex. The largest 32-bit
    // value takes five varint bytes, while 127 is the largest that fits in one.
    VXReceiverReport r{.streamID = 1, .lastFrameID = 0xFFFFFFFF, .packetsDelayed = 127};
    EXPECT_EQ(hex(r.encode()), "02"
                               "0801"
                               "48ffffffff0f"
                               "687f");

    VXReceiverReport all;
    // The fields get successive powers of 7, the last one wrapped to 32 bits. They stay distinct
    // and odd, hence non-zero, so a swapped or omitted field would show in the comparison.
    uint32_t v = 1;
    for (uint32_t* f :
         {&all.streamID, &all.framesDecoded, &all.framesDropped, &all.packetsLost, &all.jitterUs,
          &all.decodeP95Us, &all.presentP95Us, &all.estimatedBandwidthKbps, &all.lastFrameID,
          &all.packetsReceived, &all.packetsRecovered, &all.queueDelayUs, &all.packetsDelayed}) {
        *f = v;
        v *= 7;
    }
    EXPECT_EQ(VXReceiverReport::parse(all.encode()), all);
}

TEST(VXReceiverReport, ReadsLenientlyButRefusesMalformedBodies) {
    struct Case {
        const char* bytes;
        std::optional<uint32_t> jitterUs; // nothing: no report
        uint32_t streamID;
    };
    // A field of another wire type reads as 0 and does not stop the fields after it: in the second
    // row stream 3 is still read. Only a missing or wrong first byte, or a body that cannot be
    // split into fields, refuses the report.
    for (const Case& c : {
             Case{"02", 0, 0},
             Case{"02 2A 01 07 08 03", 0, 3},    // field 5 length-delimited
             Case{"02 28 05 28 09", 5, 0},       // the first occurrence
             Case{"02 28 80 80 80 80 10", 0, 0}, // 2^32: the low 32 bits
             Case{"02 28 81 80 80 80 10", 1, 0},
             Case{"02 70 05 28 06", 6, 0},         // field 14 ignored
             Case{"02 28", std::nullopt, 0},       // varint cut
             Case{"02 2A 05 01", std::nullopt, 0}, // length past the end
             Case{"", std::nullopt, 0},
             Case{"03 28 05", std::nullopt, 0},
         }) {
        auto r = VXReceiverReport::parse(test::hexBytes(c.bytes));
        ASSERT_EQ(r.has_value(), c.jitterUs.has_value()) << c.bytes;
        if (r) {
            EXPECT_EQ(r->jitterUs, *c.jitterUs) << c.bytes;
            EXPECT_EQ(r->streamID, c.streamID) << c.bytes;
        }
    }
}

TEST(VXLtrAck, WritesAtMostThirtyTwoAndReadsWhatTheCountPromises) {
    // Of 40 identifiers the first 32, 1000 to 1031, are written. In the bytes, 20 is the count 32
    // in hex and e8030000 is 1000.
    std::vector<uint32_t> ids(40);
    std::iota(ids.begin(), ids.end(), 1000u);
    Bytes bytes = VXLtrAck{ids}.encode();
    ASSERT_EQ(bytes.size(), 2u + 4 * 32);
    EXPECT_EQ(hex(ByteSpan(bytes).first(6)), "0320e8030000");
    auto back = VXLtrAck::parse(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frameIDs, std::vector<uint32_t>(ids.begin(), ids.begin() + 32));

    EXPECT_FALSE(VXLtrAck::parse(test::hexBytes("03 02 01000000")));
    EXPECT_FALSE(VXLtrAck::parse(test::hexBytes("03")));
    EXPECT_FALSE(VXLtrAck::parse(test::hexBytes("01 00")));
    EXPECT_EQ(VXLtrAck::parse(test::hexBytes("03 01 02000000 FF"))->frameIDs,
              std::vector<uint32_t>{2});
    // The limit of 32 belongs to the writer alone; the parser accepts as many as the count byte
    // can state.
    Bytes many(2 + 4 * 255, 0);
    many[0] = 3;
    many[1] = 255;
    EXPECT_EQ(VXLtrAck::parse(many)->frameIDs.size(), 255u);
}

TEST(VXRadioPing, IsExactlyOneByte) {
    EXPECT_EQ(hex(VXRadioPing::bytes), "04");
    EXPECT_TRUE(VXRadioPing::matches(VXRadioPing::bytes));
    // Unlike the list records, the ping is refused when a byte follows it.
    for (const char* other : {"04 00", "", "05", "00 04"})
        EXPECT_FALSE(VXRadioPing::matches(test::hexBytes(other))) << other;
}

} // namespace
} // namespace vx
