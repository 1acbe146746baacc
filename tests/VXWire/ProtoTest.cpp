/*
 * Checks the protobuf wire format byte by byte, with hex samples and no schema. The writer tests
 * compare the output of ProtoWriter with expected bytes, including which empty values it leaves
 * out. The reader tests give ProtoMessage valid, cut, oversized and unsupported input. A parse
 * either returns the fields in wire order or fails as a whole with an error, and the typed getters
 * then turn missing or mistyped fields into zero or empty values.
 */
#include <gtest/gtest.h>

#include "VXWire/frame/Proto.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using test::hexBytes;

// Uses a new writer for each call, so no case sees the bytes of another. The plain function
// pointer accepts just lambdas without captures.
std::string written(void (*fill)(ProtoWriter&)) {
    ProtoWriter w;
    fill(w);
    return hex(w.bytes());
}

TEST(ProtoWriter, WritesVarintsAndOmitsEmptyValues) {
    struct Case {
        const char* what;
        void (*fill)(ProtoWriter&);
        const char* hex;
    };
    // A key is the field number shifted left by 3 plus the wire type, so a message in field 10
    // starts with 82, or 52 in hex. The value 300 is 2 * 128 + 44: the low seven bits with the
    // continuation bit give ac, then comes 02. An empty message is written without being asked
    // for, while an empty string or byte field is not.
    const Case cases[] = {
        {"zero omitted", [](ProtoWriter& w) { w.uint(1, 0); }, ""},
        {"zero always", [](ProtoWriter& w) { w.uint(1, 0, true); }, "0800"},
        {"300", [](ProtoWriter& w) { w.uint(1, 300); }, "08ac02"},
        {"2^64-1", [](ProtoWriter& w) { w.uint(1, UINT64_MAX); }, "08ffffffffffffffffff01"},
        {"false omitted", [](ProtoWriter& w) { w.boolean(3, false); }, ""},
        {"true", [](ProtoWriter& w) { w.boolean(3, true); }, "1801"},
        {"empty string", [](ProtoWriter& w) { w.string(2, ""); }, ""},
        {"string", [](ProtoWriter& w) { w.string(2, "ab"); }, "12026162"},
        {"empty bytes", [](ProtoWriter& w) { w.bytes(4, {}); }, ""},
        {"empty bytes always", [](ProtoWriter& w) { w.bytes(4, {}, true); }, "2200"},
        {"empty message", [](ProtoWriter& w) { w.message(10, [](ProtoWriter&) {}); }, "5200"},
        {"nested", [](ProtoWriter& w) { w.message(10, [](ProtoWriter& n) { n.uint(1, 5); }); },
         "52020805"},
        {"field 16 key", [](ProtoWriter& w) { w.uint(16, 1); }, "800101"},
        {"field 0", [](ProtoWriter& w) { w.uint(0, 1); }, "0001"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(written(c.fill), c.hex) << c.what;
}

TEST(ProtoMessage, ParsesEveryKeptWireTypeInOrder) {
    // 1: varint 150, 2: "hi", 3: fixed32, 4: fixed64, 1 again, 0: varint 7
    auto m = ProtoMessage::parse(hexBytes(
        "08 96 01  12 02 68 69  1D 01 02 03 04  21 01 02 03 04 05 06 07 08  08 05  00 07"));
    ASSERT_TRUE(m.has_value()) << describe(m.error());
    // Fixed-width values are little-endian: the bytes 01 02 03 04 read as 0x04030201. The repeated
    // field 1 stays as two entries, and field number 0 is kept, not refused.
    const std::vector<ProtoMessage::Field> expected = {
        {1, ProtoValue::varint(150)},
        {2, ProtoValue::bytes(bytesOf("hi"))},
        {3, ProtoValue::fixed32(0x04030201u)},
        {4, ProtoValue::fixed64(0x0807060504030201ull)},
        {1, ProtoValue::varint(5)},
        {0, ProtoValue::varint(7)},
    };
    EXPECT_EQ(m->fields, expected);
    EXPECT_EQ(m->uint(1), 150u); // first occurrence wins
    auto ones = m->all(1);
    ASSERT_EQ(ones.size(), 2u);
    EXPECT_EQ(ones[1]->uint(), 5u);
    EXPECT_TRUE(m->has(0));
    EXPECT_FALSE(m->has(9));
    EXPECT_EQ(m->string(2), "hi");
    // Mistyped or missing fields read as zero or empty.
    EXPECT_EQ(m->uint(3), 0u);
    EXPECT_EQ(m->uint(4), 0u);
    EXPECT_EQ(m->uint(2), 0u);
    EXPECT_EQ(m->string(1), "");
    EXPECT_TRUE(m->data(1).empty());
    EXPECT_EQ(m->uint(9), 0u);
    // number() reads the fixed32 value that uint() reports as 0 above.
    EXPECT_EQ(m->first(3)->number(), 0x04030201u);
    // sub() has three outcomes: nullopt for a missing field, an error for nested bytes that do not
    // parse, or the message. Both layers need a check before use. Field 1 is a varint, whose data
    // is empty, and empty data is a message without fields.
    auto sub = m->sub(1);
    ASSERT_TRUE(sub && *sub);
    EXPECT_TRUE((*sub)->fields.empty());
    EXPECT_EQ(m->sub(9), std::nullopt);
    // A malformed nested message fails; a sound one parses.
    auto outer = ProtoMessage::parse(hexBytes("2A 01 08  32 02 08 09"));
    ASSERT_TRUE(outer.has_value());
    // Field 5 holds the single byte 08, a key without a value. The outer parse takes it as plain
    // data, so the error first appears here.
    EXPECT_EQ(outer->sub(5), std::unexpected(ProtoError::truncated()));
    auto six = outer->sub(6);
    ASSERT_TRUE(six && *six);
    EXPECT_EQ((*six)->uint(1), 9u);
}

TEST(ProtoMessage, VarintEdges) {
    struct Case {
        const char* bytes;
        std::optional<uint64_t> value;
    };
    // Nine bytes of seven bits fill bits 0 to 62. Of a tenth byte 7F just the lowest bit fits, as
    // bit 63; in 7E that bit is 0, which leaves 2^63 - 1. A case without a value expects the
    // truncated error, which also covers a varint that is too long.
    const Case cases[] = {
        {"08 AC 02", 300},
        {"08 FF FF FF FF FF FF FF FF FF 01", UINT64_MAX},
        // The 10th byte gives only bit 63.
        {"08 80 80 80 80 80 80 80 80 80 7F", 1ull << 63},
        {"08 FF FF FF FF FF FF FF FF FF 7E", (1ull << 63) - 1},
        // Padded but within 10 bytes.
        {"08 81 80 80 80 80 80 80 80 80 00", 1},
        // An 11th byte is never reached.
        {"08 80 80 80 80 80 80 80 80 80 80 01", std::nullopt},
        {"08 80", std::nullopt},
        {"08", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = ProtoMessage::parse(hexBytes(c.bytes));
        if (c.value) {
            ASSERT_TRUE(m.has_value()) << c.bytes;
            EXPECT_EQ(m->uint(1), *c.value) << c.bytes;
        } else {
            EXPECT_EQ(m, std::unexpected(ProtoError::truncated())) << c.bytes;
        }
    }
    // An 11-byte key fails as well.
    EXPECT_EQ(ProtoMessage::parse(hexBytes("80 80 80 80 80 80 80 80 80 80 01 00")),
              std::unexpected(ProtoError::truncated()));
}

TEST(ProtoMessage, RefusesGroupsAndReservedWireTypes) {
    for (uint8_t type : {3, 4, 6, 7}) {
        // A valid field comes first, so this also shows that one refused key fails the whole parse
        // and does not return the fields before it.
        Bytes input = hexBytes("08 01");
        // The wire type sits in the low three bits: for type 3 the key is 0x0B.
        input.push_back(uint8_t(0x08 | type)); // field 1
        input.push_back(0x00);
        EXPECT_EQ(ProtoMessage::parse(input), std::unexpected(ProtoError::badWireType(type)));
    }
    EXPECT_EQ(describe(ProtoError::badWireType(3)), "badWireType(3)");
    EXPECT_EQ(describe(ProtoError::truncated()), "truncated");
}

TEST(ProtoMessage, LengthBeyondTheInputIsTruncatedWithoutWrapping) {
    // In the case of -11 the key and length take 11 bytes, so position plus length wraps to 0,
    // which a plain comparison with the input size would accept. The last two inputs are fixed32
    // and fixed64 values that lack one byte.
    for (const char* bad : {
             "0A 05 61 62",
             "0A",
             "0A 01",
             "0A FF FF FF FF FF FF FF FF FF 01 61", // 2^64-1
             "0A 80 80 80 80 80 80 80 80 80 01",    // 11-byte length
             "0A F5 FF FF FF FF FF FF FF FF 01 61", // -11 as 64 bits, lands back inside if wrapped
             "1D 01 02 03",
             "21 01 02 03 04 05 06 07",
         }) {
        EXPECT_EQ(ProtoMessage::parse(hexBytes(bad)), std::unexpected(ProtoError::truncated()))
            << bad;
    }
    // Empty input is a valid message without fields, not a truncated one.
    auto empty = ProtoMessage::parse({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->fields.empty());
}

// Every proper prefix of a message cut inside a field fails with truncated; cuts between fields
// parse as the fields before the cut. Nothing in between.
TEST(ProtoMessage, TruncationAtEveryPosition) {
    ProtoWriter w;
    w.uint(1, 300);
    w.string(2, "text");
    // The nested message has 214 bytes, 11 for the first field and 203 for the second. Its length
    // therefore takes two bytes, and one of the cuts falls between them.
    w.message(3, [](ProtoWriter& n) {
        n.uint(1, UINT64_MAX);
        n.bytes(2, Bytes(200, 7));
    });
    // The key is 200000 * 8 = 1600000, a varint of three bytes, so some cuts fall inside a key.
    w.uint(200000, 1);
    Bytes full = w.bytes();
    // One fixed32 and one fixed64 field, added as raw bytes so that cuts fall inside those types
    // too.
    Bytes fixed = hexBytes("1D 01 02 03 04  21 01 02 03 04 05 06 07 08");
    full.insert(full.end(), fixed.begin(), fixed.end());

    auto whole = ProtoMessage::parse(full);
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->fields.size(), 6u);
    // Only the five cuts at the end of a field (and the empty prefix) parse, each as the fields
    // before it.
    size_t parsed = 0;
    // Stops before the full size; the uncut message is checked above.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        auto m = ProtoMessage::parse(ByteSpan(full).first(cut));
        if (!m) {
            EXPECT_EQ(m.error(), ProtoError::truncated()) << cut;
            continue;
        }
        ++parsed;
        auto n = static_cast<ptrdiff_t>(m->fields.size());
        // A parse that succeeds is not enough: its n fields must equal the first n of the whole
        // message, so a shortened value would be noticed.
        EXPECT_EQ(m->fields, std::vector(whole->fields.begin(), whole->fields.begin() + n)) << cut;
    }
    EXPECT_EQ(parsed, 6u);
    auto nested = whole->sub(3);
    ASSERT_TRUE(nested && *nested);
    EXPECT_EQ((*nested)->uint(1), UINT64_MAX);
    EXPECT_EQ((*nested)->data(2).size(), 200u);
    EXPECT_EQ(whole->first(200000)->uint(), 1u);
}

TEST(ProtoMessage, PackedVarints) {
    EXPECT_EQ(ProtoMessage::packedVarints(hexBytes("01 AC 02")), (std::vector<uint64_t>{1, 300}));
    EXPECT_EQ(ProtoMessage::packedVarints({}), std::vector<uint64_t>{});
    // The 1 has been read by the time AC turns out to lack its second byte, yet the result is
    // nullopt and not a partial list. Empty input, by contrast, gives an empty list.
    EXPECT_EQ(ProtoMessage::packedVarints(hexBytes("01 AC")), std::nullopt);
    EXPECT_EQ(ProtoMessage::packedVarints(hexBytes("FF FF FF FF FF FF FF FF FF 01")),
              std::vector<uint64_t>{UINT64_MAX});
    EXPECT_EQ(ProtoMessage::packedVarints(hexBytes("80 80 80 80 80 80 80 80 80 80 01")),
              std::nullopt);
}

TEST(ProtoValue, TextIsLossyUTF8) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    const Case cases[] = {
        {"61 C3 A9 F0 9F 98 80", "a\u00e9\U0001F600"},
        {"61 FF 62", "a\uFFFDb"},
        {"E2 82 41", "\uFFFDA"}, // a cut-off sequence is one replacement
    };
    for (const auto& c : cases) {
        Bytes input = hexBytes(c.bytes);
        EXPECT_EQ(ProtoValue::bytes(input).string(), c.text) << c.bytes;
    }
    // The getters do not convert between kinds: a varint of 65 gives no text, and a fixed32 of 9
    // reads as 0 through uint().
    EXPECT_EQ(ProtoValue::varint(65).string(), "");
    EXPECT_TRUE(ProtoValue::fixed64(1).data().empty());
    EXPECT_EQ(ProtoValue::fixed32(9).uint(), 0u);
    // The kind is part of equality, so the same number in two widths is not the same value.
    EXPECT_NE(ProtoValue::fixed32(9), ProtoValue::fixed64(9));
}

} // namespace
} // namespace vx
