/*
 * Pins down the wire format of input events that go to the host and of the acknowledgements that
 * come back. An event wraps one input (key, button, text or release-all) as a protobuf message
 * whose top-level field number tells the case, and adds an identity and a deadline inside that
 * same nested message. Acknowledgements list a status for each event and may carry the pointer
 * position and host time. Expected bytes are written as hex literals, so a change to field
 * numbers, field order or the omission of zeros fails here even if encoder and decoder still agree
 * with each other.
 */
#include <gtest/gtest.h>

#include <string>

#include "VXWire/frame/Proto.h"
#include "VXWire/input/VXCriticalEvent.h"
#include "VXWire/input/VXInputAck.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Input = VXCriticalInput;
using Kind = VXInputEventKind;

TEST(VXCriticalEvent, EncodesEachCaseWithItsIdentityAfterItsOwnFields) {
    struct Case {
        const char* name;
        // The arguments after the input are the event's identity and its deadline; left out, they
        // are zero and take no bytes. Their field numbers follow the case's own fields and so
        // differ: 6 and 7 for a key, 8 and 9 for a button, 3 and 4 for text, and 2 for the
        // identity of a release-all.
        VXCriticalEvent event;
        const char* hex;
    } cases[] = {
        {"release-all, nothing set", VXCriticalEvent(Input::releaseAll(0)), "22 00"},
        {"key: nested fields 1, 2, 3, 6", VXCriticalEvent(Input::key(5, 4, true, 0, 0), 9),
         "0A 08 08 05 10 04 18 01 30 09"},
        {"key with everything",
         VXCriticalEvent(
             Input::key(1, 0xE1, false, VXModifiers::shiftBit | VXModifiers::fnBit, 300), 2, 3),
         "0A 0E 08 01 10 E1 01 20 21 28 AC 02 30 02 38 03"},
        {"button with everything",
         VXCriticalEvent(Input::button(7, 1, true, 2, 640, 480, 1), 10, 11),
         "12 14 08 07 10 01 18 01 20 02 28 80 05 30 E0 03 38 01 40 0A 48 0B"},
        {"button release at the origin", VXCriticalEvent(Input::button(0, 0, false, 0, 0, 0, 0)),
         "12 00"},
        {"text", VXCriticalEvent(Input::text(3, "olá"), 4, 5),
         "1A 0C 08 03 12 04 6F 6C C3 A1 18 04 20 05"},
        {"empty text", VXCriticalEvent(Input::text(0, "")), "1A 00"},
        {"release-all drops its deadline", VXCriticalEvent(Input::releaseAll(6), 8, 99),
         "22 04 08 06 10 08"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.encode(), test::hexBytes(c.hex)) << c.name;
        auto back = VXCriticalEvent::decode(test::hexBytes(c.hex));
        // Two layers: the outer one fails on malformed protobuf, the inner one is empty when a
        // well-formed message holds none of the known cases.
        ASSERT_TRUE(back && *back) << c.name;
        VXCriticalEvent expected = c.event;
        // A release-all has no field for the deadline, so 99 never reaches the wire and reads back
        // as 0. The other cases must return it unchanged.
        if (expected.input.as<Input::ReleaseAll>()) expected.deadlineHostUs = 0;
        EXPECT_EQ(**back, expected) << c.name;

        // The input alone is the same message without the identity fields.
        auto input = Input::decode(c.event.input.encode());
        ASSERT_TRUE(input && *input) << c.name;
        EXPECT_EQ(**input, c.event.input) << c.name;
    }
    // Same key as in the second row above, without the identity: the two bytes 30 09 are gone and
    // the nested length falls from 8 to 6.
    EXPECT_EQ(Input::key(5, 4, true, 0, 0).encode(), test::hexBytes("0A 06 08 05 10 04 18 01"));
}

TEST(VXCriticalEvent, DecodingLetsTheFirstCaseFieldDecide) {
    struct Case {
        const char* name;
        const char* hex;
        // "First" means the lowest field number, not the first on the wire: a button (field 2)
        // sent ahead of a key (field 1) still reads as the key. Among repeats of one field the
        // earliest counts. nullopt stands for a message that parses but names no known case.
        std::optional<VXCriticalEvent> expected;
    } cases[] = {
        {"button before key on the wire reads as the key", "12 02 08 07 0A 02 08 05",
         VXCriticalEvent(Input::key(5, 0, false, 0, 0))},
        {"text and release-all read as the text", "22 02 08 01 1A 02 08 02",
         VXCriticalEvent(Input::text(2, ""))},
        {"a second key field is ignored", "0A 02 08 01 0A 02 08 02",
         VXCriticalEvent(Input::key(1, 0, false, 0, 0))},
        {"a later case with a broken body is not looked at", "0A 00 12 01 08",
         VXCriticalEvent(Input::key(0, 0, false, 0, 0))},
        {"case field as a varint reads as an empty body", "08 05",
         VXCriticalEvent(Input::key(0, 0, false, 0, 0))},
        {"deadline on a release-all is ignored", "22 06 08 01 10 02 18 03",
         VXCriticalEvent(Input::releaseAll(1), 2, 0)},
        {"32-bit fields keep their low bits, times stay whole",
         "12 15 08 81 80 80 80 10 28 FF FF FF FF 1F 38 80 80 80 80 80 01 40 01",
         VXCriticalEvent(Input::button(1, 0, false, 0, 0xFFFFFFFF, 0, 1ull << 35), 1)},
        {"any non-zero down is true", "0A 02 18 02", VXCriticalEvent(Input::key(0, 0, true, 0, 0))},
        {"identity fields as full 64-bit values",
         "1A 16 20 FF FF FF FF FF FF FF FF FF 01 18 FF FF FF FF FF FF FF FF FF 01",
         VXCriticalEvent(Input::text(0, ""), UINT64_MAX, UINT64_MAX)},
        {"invalid UTF-8 text is replaced", "1A 03 12 01 FF",
         VXCriticalEvent(Input::text(0, "\xEF\xBF\xBD"))},
        {"only field 5", "2A 02 08 01", std::nullopt},
        {"empty message", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = VXCriticalEvent::decode(test::hexBytes(c.hex));
        // Only the outer layer is asserted, since for some rows an empty inner value is the
        // expected result.
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(*decoded, c.expected) << c.name;
    }
}

TEST(VXCriticalEvent, MalformedProtobufFails) {
    struct Case {
        // Errors at the top level and inside the chosen case surface alike. 0A 03 announces three
        // bytes and one follows; 12 01 08 is framed correctly, but its nested tag has no value.
        // The low three bits of a tag are its wire type, so 0B gives 3 and the nested 0F gives 7.
        const char* hex;
        ProtoError error;
    } cases[] = {
        {"0A 03 08", ProtoError::truncated()}, {"12 01 08", ProtoError::truncated()},
        {"0B", ProtoError::badWireType(3)},    {"1A 01 0F", ProtoError::badWireType(7)},
        {"22 01 80", ProtoError::truncated()},
    };
    for (const auto& c : cases) {
        auto event = VXCriticalEvent::decode(test::hexBytes(c.hex));
        ASSERT_FALSE(event) << c.hex;
        EXPECT_EQ(event.error(), c.error) << c.hex;
        // An input decoded on its own must report the same error as the event around it.
        auto input = Input::decode(test::hexBytes(c.hex));
        ASSERT_FALSE(input) << c.hex;
        EXPECT_EQ(input.error(), c.error) << c.hex;
    }
}

TEST(VXCriticalEvent, KindAndSequenceNumber) {
    struct Case {
        Input input;
        Kind kind;
    } cases[] = {
        {Input::key(1, 4, true, 0, 0), Kind::press},
        {Input::key(2, 4, false, 0, 0), Kind::release},
        {Input::button(3, 1, true, 0, 0, 0, 0), Kind::press},
        {Input::button(4, 1, false, 0, 0, 0, 0), Kind::release},
        {Input::text(5, "a"), Kind::text},
        {Input::releaseAll(6), Kind::releaseAll},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VXCriticalEvent(c.input, 1).kind(), c.kind);
        // 4000000000 lies above the signed 32-bit range, so a signed sequence number would show
        // here. withSeq returns a changed copy and leaves c.input as it was; the way back to the
        // old number proves that no other field was touched.
        Input renumbered = c.input.withSeq(4000000000u);
        EXPECT_EQ(renumbered.seq(), 4000000000u);
        EXPECT_EQ(renumbered.withSeq(c.input.seq()), c.input);
        EXPECT_EQ(renumbered.kind(), c.kind);
    }
}

TEST(VXModifiers, SetOperations) {
    VXModifiers m = VXModifiers::shift() | VXModifiers::command();
    // 1 for shift plus 8 for command. These bits go on the wire as they are, so their values can't
    // be renumbered.
    EXPECT_EQ(m.rawValue, 9u);
    EXPECT_TRUE(m.contains(VXModifiers::command()));
    // contains asks for every bit of its argument: shift is there but fn isn't, so the answer is
    // false.
    EXPECT_FALSE(m.contains(VXModifiers::shift() | VXModifiers::fn()));
    m.insert(VXModifiers::capsLock());
    m.remove(VXModifiers::shift());
    // 8 for command plus 16 for caps lock; shift has been taken out again.
    EXPECT_EQ(m.rawValue, 24u);
    EXPECT_EQ((m & VXModifiers::option()).rawValue, 0u);
    EXPECT_TRUE((m & VXModifiers::option()).isEmpty());
}

// Wraps a hand-written body as one entry (field 2) of an acknowledgement. This makes it possible
// to build entries with a missing, mistyped or unknown status: "10 09" becomes 12 02 10 09.
Bytes entry(const char* bodyHex) {
    ProtoWriter w;
    w.bytes(2, test::hexBytes(bodyHex), true);
    return w.take();
}

TEST(VXInputAck, EncodesInFieldOrderAndReadsBack) {
    // Zero fields are left out, so an acknowledgement without content has no bytes at all.
    EXPECT_EQ(VXInputAck{}.encode(), Bytes{});

    VXInputAck ack;
    ack.highestContiguousSeq = 12;
    // The first entry leaves out its zero identifier and zero last member and shrinks to 12 02 10
    // 01; the others cover a two-byte varint and the largest 64-bit values.
    ack.events = {{0, VXInputAckStatus::applied, 0},
                  {300, VXInputAckStatus::denied, 7},
                  {UINT64_MAX, VXInputAckStatus::duplicate, UINT64_MAX}};
    ack.pointerSeq = 1;
    ack.pointerX = 65535;
    ack.pointerY = 2;
    ack.tHostUs = 3;
    ack.displayWidthPt = 1512;
    ack.displayHeightPt = 982;
    Bytes bytes = ack.encode();
    // Stops just before the status value of the second entry, having covered field 1, the whole
    // first entry and the identifier 300 as AC 02.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12),
              test::hexBytes("08 0C 12 02 10 01 12 07 08 AC 02 10"));
    // Fields 3 to 8 in ascending order, after all entries; 1512 is E8 0B as a varint.
    EXPECT_EQ(Bytes(bytes.end() - 16, bytes.end()),
              test::hexBytes("18 01 20 FF FF 03 28 02 30 03 38 E8 0B 40 D6 07"));
    EXPECT_EQ(VXInputAck::parse(bytes), ack);

    // A status added to the list is covered here without further work, provided that its number
    // also converts back.
    for (VXInputAckStatus s : vxInputAckStatusAllCases) {
        VXInputAck one;
        one.events = {{1, s, 0}};
        EXPECT_EQ(VXInputAck::parse(one.encode()), one) << name(s);
        EXPECT_EQ(vxInputAckStatus(uint64_t(rawValue(s))), s);
    }
    EXPECT_EQ(name(VXInputAckStatus::expired), "expired");
    // 0 is what a missing field would read as, so it must not be a valid status; 5 is refused as
    // well.
    EXPECT_FALSE(vxInputAckStatus(0));
    EXPECT_FALSE(vxInputAckStatus(5));
}

TEST(VXInputAck, ParsingDropsBadEntriesAndClampsThePointer) {
    auto ack = [](std::initializer_list<VXInputAck::Event> events) {
        VXInputAck a;
        a.events = events;
        return a;
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Expected result of the clamping row: 70000 and the largest 64-bit value both become 65535,
    // while the sequence 2^32 + 1 keeps its low 32 bits and becomes 1.
    VXInputAck pointer;
    pointer.pointerX = 65535;
    pointer.pointerY = 65535;
    pointer.pointerSeq = 1;
    // Field 1 alone isn't enough for a result, but together with a host time it is.
    VXInputAck hostTimeOnly;
    hostTimeOnly.highestContiguousSeq = 7;
    hostTimeOnly.tHostUs = 1;

    struct Case {
        const char* name;
        Bytes bytes;
        // nullopt means that nothing usable was left after bad entries were dropped. One bad entry
        // doesn't spoil its neighbours. A status is compared at full width: 2^32 + 1 must not be
        // cut down to 1 and pass for applied, unlike the pointer sequence.
        std::optional<VXInputAck> expected;
    } cases[] = {
        {"status 5 and missing status dropped, neighbours kept",
         join({entry("08 01 10 01"), entry("08 02 10 05"), entry("08 03"), entry("08 04 10 03")}),
         ack({{1, VXInputAckStatus::applied, 0}, {4, VXInputAckStatus::expired, 0}})},
        {"status as fixed32 or bytes, entry not protobuf, entry as varint",
         join({entry("15 01 00 00 00"), entry("12 01 01"), entry("08"), test::hexBytes("10 01"),
               entry("10 02")}),
         ack({{0, VXInputAckStatus::duplicate, 0}})},
        {"status wider than 32 bits is not 1", entry("10 81 80 80 80 10"), std::nullopt},
        {"first status occurrence counts", entry("10 07 10 01"), std::nullopt},
        {"pointer beyond 65535 clamps, sequence keeps its low bits",
         test::hexBytes("18 81 80 80 80 10 20 F0 A2 04 28 FF FF FF FF FF FF FF FF FF 01"), pointer},
        {"only highestContiguousSeq", test::hexBytes("08 07"), std::nullopt},
        {"with a host time", test::hexBytes("08 07 30 01"), hostTimeOnly},
        {"pointer position alone", test::hexBytes("20 05 28 05 38 05 40 05"), std::nullopt},
        {"not protobuf", test::hexBytes("08"), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VXInputAck::parse(c.bytes), c.expected) << c.name;
}

TEST(VXInputAck, OnlyTheFirst256EntriesAreRead) {
    Bytes many;
    // Protobuf messages joined end to end read as one, with repeated fields appended, so 300 small
    // acknowledgements form a single one with 300 entries.
    for (int i = 1; i <= 300; ++i) {
        VXInputAck one;
        one.events = {{uint64_t(i), VXInputAckStatus::applied, 0}};
        Bytes b = one.encode();
        many.insert(many.end(), b.begin(), b.end());
    }
    auto parsed = VXInputAck::parse(many);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->events.size(), 256u);
    EXPECT_EQ(parsed->events.front().clientEventID, 1u);
    // Entries 257 to 300 are left out without failing the parse.
    EXPECT_EQ(parsed->events.back().clientEventID, 256u);

    // Dropped entries still count towards the 256.
    Bytes late;
    for (int i = 0; i < 256; ++i) {
        Bytes bad = entry("10 09");
        late.insert(late.end(), bad.begin(), bad.end());
    }
    Bytes good = entry("08 01 10 01");
    late.insert(late.end(), good.begin(), good.end());
    // The good entry is number 257 and is never reached; the 256 before it were all dropped, so
    // nothing remains to report.
    EXPECT_FALSE(VXInputAck::parse(late));
    // Four bytes are exactly one bad entry, 12 02 10 09. With it gone, the good entry moves up to
    // place 256 and is read.
    late.erase(late.begin(), late.begin() + 4);
    auto last = VXInputAck::parse(late);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->events.size(), 1u);
}

} // namespace
} // namespace vx
