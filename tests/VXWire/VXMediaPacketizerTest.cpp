/*
 * Pins down the media wire format from frame to datagrams and back with GoogleTest. A frame is cut
 * into datagrams, each with a 20-byte header, then parity datagrams are appended to the same list,
 * and one lost payload per group is rebuilt from the surviving ones. The order matters: the parity
 * step reads the finished data datagrams and marks their headers, so it runs after packetizing.
 * Expected sizes and bytes are mostly worked out by hand, and the last test runs the whole path on
 * seeded random input. Changing the header length, the group layout or the parity block breaks the
 * literal numbers here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "VXWire/media/VXMediaFEC.h"
#include "VXWire/media/VXMediaHeader.h"
#include "VXWire/media/VXMediaPacketizer.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

// The same seed gives the same bytes on each run, so a failure can be repeated; different seeds
// keep two frames from looking alike.
Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

// Iterating the packets yields whole datagrams, so these sizes include the 20 header bytes.
std::vector<size_t> sizes(const VXMediaPackets& packets) {
    std::vector<size_t> out;
    for (ByteSpan d : packets)
        out.push_back(d.size());
    return out;
}

TEST(VXMediaHeader, EncodesLittleEndianInWireOrder) {
    VXMediaHeader h{.streamID = 1,
                    .flags = VXMediaHeader::keyframe | VXMediaHeader::parameterSets,
                    .packetIndex = 0x0203,
                    .packetCount = 0x0405,
                    .frameID = 0x0A0B0C0D,
                    .captureTsUs = 0x1112131415161718,
                    .fecCount = 6,
                    .fecScheme = 0};
    // The wire order is not the field order above: fecCount and fecScheme (06 00) come right after
    // packetCount, ahead of frameID and the timestamp. Low bytes go first, so packetIndex 0x0203
    // becomes 03 02.
    EXPECT_EQ(hex(h.encode()), "0103030205040600"
                               "0d0c0b0a"
                               "1817161514131211");
    EXPECT_EQ(VXMediaHeader::parse(h.encode()), h);
}

TEST(VXMediaHeader, ParsesOnlyIndicesWithinDataPlusParity) {
    struct Case {
        uint16_t index, count;
        uint8_t fec;
        bool valid, parity;
    };
    // A header is valid when index < count + fec, and it is parity when index >= count. The sum
    // must be taken in more than 16 bits: 65535 + 255 would wrap to 254 and refuse index 65535.
    for (Case c : {
             Case{0, 1, 0, true, false},
             Case{0, 0, 0, false, false},         // no packets
             Case{1, 1, 0, false, false},         // index == count + fec
             Case{1, 1, 1, true, true},           // the parity packet
             Case{3, 1, 2, false, false},         // index == count + fec
             Case{65535, 65535, 255, true, true}, // count + fec beyond 16 bits
             Case{65534, 65535, 0, true, false},
         }) {
        Bytes d = VXMediaHeader{.packetIndex = c.index, .packetCount = c.count, .fecCount = c.fec}
                      .encode();
        d.push_back(0xEE); // payload bytes are not the header's business
        auto h = VXMediaHeader::parse(d);
        // fec is cast to int because a uint8_t would be printed as a character.
        ASSERT_EQ(h.has_value(), c.valid) << c.index << "/" << c.count << "+" << int(c.fec);
        if (h) {
            EXPECT_EQ(h->isParity(), c.parity);
        }
    }
    // One byte less than a header, 19 in all, must be refused even though the fields present are
    // valid.
    Bytes shortOne = VXMediaHeader{.packetCount = 1}.encode();
    shortOne.pop_back();
    EXPECT_FALSE(VXMediaHeader::parse(shortOne));
}

TEST(VXMediaPacketizer, CutsAtThePayloadRoom) {
    const int64_t budget = 1200;
    // The budget covers the whole datagram: 1200 less the 20 header bytes leaves 1180 for payload.
    const size_t p = 1180;
    struct Case {
        size_t frame;
        std::vector<size_t> sizes;
    };
    // An empty frame still gives one datagram, the bare header, so a receiver learns that it
    // exists. The last case has 3539 bytes: 1180 + 1180 + 1179, hence a final datagram of 1199.
    for (const Case& c : {
             Case{0, {20}},
             Case{1, {21}},
             Case{p, {1200}},
             Case{p + 1, {1200, 21}},
             Case{3 * p - 1, {1200, 1200, 1199}},
         }) {
        Bytes frame = pattern(c.frame);
        auto packets =
            VXMediaPacketizer::packetize(2, 77, 123456789, VXMediaHeader::keyframe, frame, budget);
        ASSERT_TRUE(packets) << c.frame;
        EXPECT_EQ(sizes(*packets), c.sizes) << c.frame;
        Bytes joined;
        for (size_t i = 0; i < packets->size(); ++i) {
            auto h = VXMediaHeader::parse((*packets)[i]);
            ASSERT_TRUE(h);
            // The whole header is compared, so fecCount and fecScheme must still be zero before
            // any parity is added.
            EXPECT_EQ(*h, (VXMediaHeader{.streamID = 2,
                                         .flags = VXMediaHeader::keyframe,
                                         .packetIndex = uint16_t(i),
                                         .packetCount = uint16_t(c.sizes.size()),
                                         .frameID = 77,
                                         .captureTsUs = 123456789}));
            ByteSpan pl = packets->payload(i);
            joined.insert(joined.end(), pl.begin(), pl.end());
        }
        EXPECT_EQ(joined, frame);
    }
}

TEST(VXMediaPacketizer, RefusesBudgetsWithoutRoomAndCountsBeyondSixteenBits) {
    Bytes frame = pattern(65536);
    // A budget of 20 is the edge: the header fits, but no payload byte does, so no number of
    // datagrams could carry the frame.
    for (int64_t budget : {-1, 0, 20}) {
        EXPECT_FALSE(VXMediaPacketizer::packetize(0, 1, 0, 0, frame, budget)) << budget;
    }
    // One payload byte per datagram: 65535 datagrams still fit the count, 65536 would wrap it.
    auto most = VXMediaPacketizer::packetize(0, 1, 0, 0, ByteSpan(frame).first(65535), 21);
    ASSERT_TRUE(most);
    EXPECT_EQ(most->size(), 65535u);
    EXPECT_EQ(VXMediaHeader::parse((*most)[65534])->packetCount, 65535);

    // Starts from a full list, so that finding it empty shows that a refused call clears its
    // output instead of leaving the old frame to be sent.
    VXMediaPackets reused = *most;
    EXPECT_FALSE(VXMediaPacketizer::packetize(0, 1, 0, 0, frame, 21, reused));
    EXPECT_TRUE(reused.empty());
    // A huge budget is one datagram, not an overflow.
    auto one = VXMediaPacketizer::packetize(0, 1, 0, 0, frame, INT64_MAX);
    ASSERT_TRUE(one);
    // The expected size is the full 65536 payload bytes plus the header; the payload length of a
    // single datagram has no 16-bit limit here.
    EXPECT_EQ(sizes(*one), std::vector<size_t>{65536 + 20});
}

TEST(VXMediaPacketizer, ReusedOutputHoldsOnlyTheNewFrame) {
    VXMediaPackets out;
    Bytes big = pattern(10000, 1), small = pattern(30, 2);
    ASSERT_TRUE(VXMediaPacketizer::packetize(0, 1, 0, 0, big, 1000, out));
    // Parity makes the old content harder to shed: 11 data datagrams (980 payload bytes each, the
    // last 200) become 15, with their headers marked. The next call must leave none of that behind
    // its single 50-byte datagram.
    VXMediaFEC::protect(out, 4);
    ASSERT_TRUE(VXMediaPacketizer::packetize(0, 2, 0, 0, small, 1000, out));
    EXPECT_EQ(out, *VXMediaPacketizer::packetize(0, 2, 0, 0, small, 1000));
}

// Nine bytes at two payload bytes a datagram: five packets, the last with one byte.
TEST(VXMediaFEC, InterleavesFivePacketsIntoTwoGroups) {
    Bytes frame = test::hexBytes("01 02 10 20 04 08 40 80 03");
    auto packets = VXMediaPacketizer::packetize(0, 9, 5, VXMediaHeader::keyframe, frame, 22);
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 5u);
    // Appends parity at indices 5 and 6 and also rewrites fecCount and fecScheme in the five data
    // headers, while packetCount stays 5. The loop below therefore expects the same values in all
    // seven.
    VXMediaFEC::protect(*packets, 2);
    ASSERT_EQ(packets->size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        auto h = VXMediaHeader::parse((*packets)[i]);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->packetIndex, i);
        EXPECT_EQ(h->packetCount, 5);
        EXPECT_EQ(h->fecCount, 2);
        EXPECT_EQ(h->fecScheme, VXMediaFEC::xorInterleaved);
        EXPECT_EQ(h->frameID, 9u);
        EXPECT_EQ(h->flags, VXMediaHeader::keyframe);
    }
    // Group {0, 2, 4}: lengths 2^2^1, bytes 01^04^03 and 02^08^00. Group {1, 3}: 10^40, 20^80.
    EXPECT_EQ(hex(packets->payload(5)), "0100"
                                        "060a");
    EXPECT_EQ(hex(packets->payload(6)), "0000"
                                        "50a0");
    // A parity payload is the XOR of the lengths, two bytes low byte first, followed by the XOR of
    // the bytes padded with zeros to the longest member. That makes it 20 + 2 + 2 = 24 bytes,
    // longer than a full data datagram.
    EXPECT_EQ((*packets)[5].size(), 22u + VXMediaFEC::parityOverhead);

    // The short last member comes back with its own length.
    std::vector<ByteSpan> present{packets->payload(0), packets->payload(2)};
    // Lengths: 1^2^2 = 1. Bytes: 06^01^04 = 03 and 0a^02^08 = 00; the restored length cuts off the
    // second, which was only padding.
    EXPECT_EQ(VXMediaFEC::recover(present, packets->payload(5)), test::hexBytes("03"));
    present = {packets->payload(0), packets->payload(4)};
    EXPECT_EQ(VXMediaFEC::recover(present, packets->payload(5)), test::hexBytes("04 08"));
    present = {packets->payload(3)};
    EXPECT_EQ(VXMediaFEC::recover(present, packets->payload(6)), test::hexBytes("10 20"));
}

TEST(VXMediaFEC, ClampsTheParityCount) {
    struct Case {
        size_t packets;
        int parity;
        size_t added;
    };
    for (Case c : {
             Case{3, 10, 3},       // never more parity than data
             Case{1000, 300, 255}, // the 8-bit fecCount
             Case{65530, 8, 5},    // the 16-bit parity index
             Case{65535, 1, 0},    // no index left
             Case{4, 0, 0},
             Case{4, -3, 0},
         }) {
        // With a budget of 21 each datagram carries one byte, so the frame length is the number of
        // packets.
        auto packets = VXMediaPacketizer::packetize(0, 1, 0, 0, pattern(c.packets), 21);
        ASSERT_TRUE(packets);
        ASSERT_EQ(packets->size(), c.packets);
        VXMediaPackets before = *packets;
        VXMediaFEC::protect(*packets, c.parity);
        EXPECT_EQ(packets->size(), c.packets + c.added) << c.packets << " " << c.parity;
        if (c.added == 0) {
            // Comparing whole lists also shows that no data header was marked as protected when no
            // parity was added.
            EXPECT_EQ(*packets, before);
            continue;
        }
        auto last = VXMediaHeader::parse((*packets)[packets->size() - 1]);
        ASSERT_TRUE(last);
        // Each data header must fit the same total: 65530 packets get 5 parity packets, so the
        // last index is 65534 and the total stays within 65535.
        EXPECT_EQ(last->fecCount, c.added);
        EXPECT_EQ(last->packetIndex, c.packets + c.added - 1);
    }
}

TEST(VXMediaFEC, LeavesListsItCannotProtectUnchanged) {
    VXMediaPackets empty;
    VXMediaFEC::protect(empty, 2);
    EXPECT_TRUE(empty.empty());

    // 40 payload bytes per datagram give three packets of 40, 40 and 20 bytes, a source of
    // well-formed members for the lists below.
    auto good = VXMediaPacketizer::packetize(0, 1, 0, 0, pattern(100), 60);
    ASSERT_TRUE(good);
    std::vector<VXMediaPackets> bad(3);
    bad[0].append(test::hexBytes("00 00 00 00 00 00 00 00")); // no header first
    bad[0].append((*good)[1]);
    bad[1].append((*good)[0]);
    bad[1].append(test::hexBytes("01 02 03")); // a member shorter than a header
    Bytes huge(VXMediaHeader::length + 65536); // a length the 16-bit XOR cannot restore
    // A real header is copied in front, so the list is not turned down merely for a header that
    // cannot be parsed.
    std::copy_n((*good)[0].begin(), VXMediaHeader::length, huge.begin());
    bad[2].append(huge);
    for (auto& list : bad) {
        VXMediaPackets before = list;
        VXMediaFEC::protect(list, 2);
        EXPECT_EQ(list, before);
    }
}

TEST(VXMediaFEC, RefusesInconsistentGroups) {
    // The cases hold spans into these two buffers, which must outlive them.
    Bytes a = test::hexBytes("01 02 03"), b = test::hexBytes("04 05");
    struct Case {
        const char* name;
        std::vector<ByteSpan> present;
        Bytes parity;
    };
    // In the last case the lengths give 7^3^2 = 6, but the block holds only three bytes; accepting
    // it would read past its end.
    std::vector<Case> cases{
        {"parity without its length", {a}, test::hexBytes("03")},
        {"member longer than the block", {a}, test::hexBytes("00 00 01 02")},
        {"length beyond the block", {a, b}, test::hexBytes("07 00 01 02 03")},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(VXMediaFEC::recover(c.present, c.parity)) << c.name;
    // A one-member group's parity is a copy of it.
    EXPECT_EQ(VXMediaFEC::recover({}, test::hexBytes("02 00 04 05")), b);
}

// Packetize random frames at random budgets, protect, lose one data packet in every group and
// rebuild: the frame must come back byte for byte, short last payloads at their own length.
TEST(VXMediaFEC, RebuildsOneLossPerGroupForAnyFrameAndBudget) {
    std::mt19937 rng(20240611);
    // Both buffers are kept across rounds on purpose: datagrams or bytes left over from a longer
    // earlier use would show up in the counts and sizes checked below.
    VXMediaPackets packets;
    Bytes rebuilt;
    for (int round = 0; round < 400; ++round) {
        // 23 is the smallest usable budget: 20 for the header, 2 for the parity lengths and 1
        // payload byte.
        const int64_t budget = std::uniform_int_distribution<int64_t>(23, 1500)(rng);
        // Bounds the number of datagrams at small budgets. At 23 the longest frame is 3 * 400 =
        // 1200 bytes, one per datagram, so the 16-bit count is never near.
        const size_t maxLen = std::min<size_t>(60000, size_t(budget - 20) * 400);
        const size_t length = std::uniform_int_distribution<size_t>(0, maxLen)(rng);
        const int parity = std::uniform_int_distribution<int>(1, 8)(rng);
        Bytes frame = pattern(length, uint32_t(round));
        SCOPED_TRACE(testing::Message()
                     << "budget " << budget << " length " << length << " parity " << parity);

        // The parity overhead is taken off beforehand, because a parity datagram is that much
        // longer than the largest data datagram and must still fit the budget.
        ASSERT_TRUE(VXMediaPacketizer::packetize(0, uint32_t(round), 42, 0, frame,
                                                 budget - int64_t(VXMediaFEC::parityOverhead),
                                                 packets));
        const size_t n = packets.size();
        VXMediaFEC::protect(packets, parity);
        // n is at least 1 even for an empty frame, so k is never zero and the modulo below is
        // defined.
        const size_t k = std::min<size_t>(size_t(parity), n);
        ASSERT_EQ(packets.size(), n + k);
        for (ByteSpan d : packets)
            ASSERT_LE(d.size(), size_t(budget));

        std::vector<Bytes> payloads(n);
        for (size_t i = 0; i < n; ++i)
            payloads[i].assign(packets.payload(i).begin(), packets.payload(i).end());
        // Group j holds packets j, j + k, j + 2k and so on, and its parity sits at n + j. With n =
        // 5 and k = 2 that is {0, 2, 4} with packet 5 and {1, 3} with packet 6.
        for (size_t j = 0; j < k; ++j) {
            std::vector<size_t> members;
            for (size_t i = j; i < n; i += k)
                members.push_back(i);
            // The last packet is the short one: lose it often.
            size_t lost = (j == (n - 1) % k && rng() % 2) ? n - 1 : members[rng() % members.size()];
            // Stays empty when the group has a single member, which is then rebuilt from the
            // parity alone.
            std::vector<ByteSpan> present;
            for (size_t i : members)
                if (i != lost) present.push_back(packets.payload(i));
            ASSERT_TRUE(VXMediaFEC::recover(present, packets.payload(n + j), rebuilt));
            ASSERT_EQ(rebuilt.size(), payloads[lost].size()) << "packet " << lost;
            // Replaces the original copy, so the final comparison with the frame tests the rebuilt
            // bytes and not the ones saved earlier.
            payloads[lost] = rebuilt;
        }
        Bytes joined;
        for (const Bytes& p : payloads)
            joined.insert(joined.end(), p.begin(), p.end());
        ASSERT_EQ(joined, frame);
    }
}

} // namespace
} // namespace vx
