/*
 * Checks the wire form of system gestures in both directions: the exact bytes that request and
 * announce produce, and the set that parseAnnounce recovers from a host message. Expected bytes
 * are spelled out in hex, so an encoder and a parser that share a mistake do not pass by agreeing
 * with each other. Malformed bodies go through announcement, which wraps them in field 28 without
 * involving announce.
 */
#include <gtest/gtest.h>

#include <string>

#include "VXWire/frame/Proto.h"
#include "VXWire/input/VXSystemGesture.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using G = VXSystemGesture;
using Set = std::set<VXSystemGesture>;

/// A host message whose field 28 holds the given body.
Bytes announcement(const Bytes& body) {
    ProtoWriter w;
    // The empty body case needs field 28 on the wire with nothing in it, because parseAnnounce
    // tells an absent field (no value) from an empty one (an empty set).
    w.bytes(28, body, true);
    return w.take();
}

TEST(VXSystemGesture, RequestBytes) {
    // D2 01 is the key of field 26 with a length, 26 * 8 + 2 = 210. Identifier 0 is left out; 300
    // becomes the varint AC 02 in field 1.
    EXPECT_EQ(request(G::missionControl, 0), test::hexBytes("D2 01 02 08 01"));
    EXPECT_EQ(request(G::missionControl, 9), test::hexBytes("08 09 D2 01 02 08 01"));
    EXPECT_EQ(request(G::spaceRight, 300), test::hexBytes("08 AC 02 D2 01 02 08 06"));
}

TEST(VXSystemGesture, AnnounceSortsAndDropsDuplicates) {
    struct Case {
        std::vector<G> gestures;
        const char* hex;
    } cases[] = {
        {{G::apps, G::missionControl, G::apps}, "E2 01 04 0A 02 01 04"},
        {{}, "E2 01 00"},
        {{G::spaceRight, G::spaceLeft, G::apps, G::showDesktop, G::appWindows, G::missionControl,
          G::spaceRight},
         "E2 01 08 0A 06 01 02 03 04 05 06"},
    };
    for (const auto& c : cases) {
        Bytes bytes = announce(c.gestures);
        EXPECT_EQ(bytes, test::hexBytes(c.hex)) << c.hex;
        EXPECT_EQ(parseAnnounce(bytes), Set(c.gestures.begin(), c.gestures.end())) << c.hex;
    }
}

// The limit counts numbers as read, before duplicates and unknown values are dropped, and adds up
// over occurrences. A 17th number empties the set instead of cutting it short, yet the result
// still holds a value.
TEST(VXSystemGesture, ParseAnnounceCollectsAtMost16Numbers) {
    // Sixteen numbers in one packed run, duplicates and unknown values included.
    const char* sixteen = "0A 10 01 01 01 01 01 01 01 01 01 01 01 01 01 00 07 03";
    // A packed run counts whole or not at all: in 0A 02 02 80 the cut-off 80 also discards the
    // complete 02, and the run uses up none of the 16.
    struct Case {
        const char* name;
        Bytes body;
        Set expected;
    } cases[] = {
        {"unpacked varints", test::hexBytes("08 01 08 03"), {G::missionControl, G::showDesktop}},
        {"packed and unpacked add up",
         test::hexBytes("0A 02 02 04 08 06"),
         {G::appWindows, G::apps, G::spaceRight}},
        {"0, 7 and 2^32 + 1 are dropped",
         test::hexBytes("0A 09 00 07 81 80 80 80 10 05 02"),
         {G::spaceLeft, G::appWindows}},
        {"16 numbers", test::hexBytes(sixteen), {G::missionControl, G::showDesktop}},
        {"17 numbers in one run",
         test::hexBytes("0A 11 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 03"),
         {}},
        {"17 numbers over two occurrences", test::hexBytes(std::string(sixteen) + " 08 02"), {}},
        {"16 numbers and a broken run",
         test::hexBytes(std::string(sixteen) + " 0A 02 02 80"),
         {G::missionControl, G::showDesktop}},
        {"broken run adds nothing", test::hexBytes("0A 01 80 08 01"), {G::missionControl}},
        {"varint longer than 10 bytes",
         test::hexBytes("0A 0B 81 81 81 81 81 81 81 81 81 81 01 08 02"),
         {G::appWindows}},
        {"other wire types are ignored", test::hexBytes("0D 01 00 00 00 08 04"), {G::apps}},
        {"empty body", {}, {}},
        {"body of a lone key", test::hexBytes("0A"), {}},
        {"other fields only", test::hexBytes("10 01"), {}},
    };
    for (const auto& c : cases) {
        auto parsed = parseAnnounce(announcement(c.body));
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(*parsed, c.expected) << c.name;
    }
}

TEST(VXSystemGesture, ParseAnnounceNeedsField28) {
    EXPECT_FALSE(parseAnnounce(test::hexBytes("08 07")));
    EXPECT_FALSE(parseAnnounce(test::hexBytes("E2")));
    EXPECT_FALSE(parseAnnounce({}));
    EXPECT_FALSE(parseAnnounce(test::hexBytes("D2 01 02 08 01")));
    // Field 28 of another wire type reads as an empty body.
    EXPECT_EQ(parseAnnounce(test::hexBytes("E0 01 05")), Set{});
}

TEST(VXSystemGesture, RawValues) {
    for (G g : vxSystemGestureAllCases)
        EXPECT_EQ(vxSystemGesture(rawValue(g)), g);
    EXPECT_EQ(rawValue(vxSystemGestureAllCases.front()), 1u);
    EXPECT_EQ(rawValue(vxSystemGestureAllCases.back()), 6u);
    EXPECT_FALSE(vxSystemGesture(0));
    EXPECT_FALSE(vxSystemGesture(7));
    // The low 32 bits are 1, so narrowing before the lookup would wrongly yield the first gesture.
    EXPECT_FALSE(vxSystemGesture((1ull << 32) + 1));
}

} // namespace
} // namespace vx
