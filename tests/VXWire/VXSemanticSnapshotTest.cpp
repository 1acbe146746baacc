/*
 * Checks snapshots of screen elements and the actions sent back for them. A snapshot is tested
 * through truncate, isValid, rpcResponse and parse, which must agree: what isValid refuses can
 * still be encoded, but parse then returns nothing. Handmade messages show how received numbers
 * are narrowed before those rules apply. The action tests compare request bytes with literal ones
 * and check which kinds the reading side accepts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VXWire/frame/Proto.h"
#include "VXWire/records/VXSemanticSnapshot.h"
#include "base/Hex.h"
#include "base/Text.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using test::repeat;

// The limit is 64 bytes, but the cut falls between visible characters, so a result may be shorter.
// With 61 letters, "é" as letter plus accent takes 3 bytes, ends exactly at 64 and stays; with 62
// letters it would end at 65 and goes as a whole.
TEST(VXSemanticSnapshot, TruncatesLabelsToWholeCharacters) {
    const std::string a63 = repeat("a", 63);
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467"; // 18 bytes
    const std::pair<std::string, std::string> cases[] = {
        {"Salvar", "Salvar"},
        {repeat("a", 64), repeat("a", 64)},
        {repeat("a", 65), repeat("a", 64)},
        {a63 + "\u00E9", a63},                         // 2-byte character across byte 64
        {repeat("a", 62) + "\u20AC", repeat("a", 62)}, // 3-byte character across byte 64
        {a63 + "e\u0301", a63},                        // the accent never loses its letter
        {repeat("a", 62) + "e\u0301", repeat("a", 62)},
        {repeat("a", 61) + "e\u0301" + "x", repeat("a", 61) + "e\u0301"},
        {repeat("a", 50) + family, repeat("a", 50)}, // 68 bytes: the family stays whole
        {repeat("a", 46) + family + "b", repeat("a", 46) + family},
        {repeat("\u00E9", 40), repeat("\u00E9", 32)},
        {"", ""},
    };
    for (const auto& [label, cut] : cases) {
        std::string result = VXSemanticSnapshot::truncate(label);
        EXPECT_EQ(result, cut) << label;
        // The last two checks hold for whatever input is added to the table, apart from its
        // expected text.
        EXPECT_LE(result.size(), 64u);
        EXPECT_TRUE(text::isValidUtf8(result));
    }
}

// The defaults describe a valid element, so a test changes just the property it is about.
VXSemanticElement element(uint32_t id, std::string role = "button", std::string label = "OK") {
    return {
        id, std::move(role), {100, 100, 2000, 1000}, std::move(label), VXSemanticElement::enabled};
}

// Identifiers run from 1 to `count` without repeats, so the element count is what decides validity
// in the 300 and 301 cases.
std::vector<VXSemanticElement> elements(size_t count) {
    std::vector<VXSemanticElement> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(element(uint32_t(i + 1)));
    return out;
}

// Every snapshot in the tables is judged twice, by isValid directly and by parse after encoding,
// to keep the two from drifting apart.
TEST(VXSemanticSnapshot, ValidityAndParseAgree) {
    // Builds a valid snapshot of two elements and lets `change` alter the second. The first keeps
    // identifier 1, so setting the second to 1 is enough for a duplicate.
    auto with = [](auto change) {
        VXSemanticSnapshot s{3, {element(1), element(2, "checkbox", "Lembrar")}};
        change(s.elements[1]);
        return s;
    };
    const std::pair<const char*, VXSemanticSnapshot> valid[] = {
        {"empty", {}},
        {"300 elements", {1, elements(300)}},
        {"all 14 roles",
         [] {
             // Labels stay empty because the list includes secure_field, which must not carry one.
             // Identifiers start at 0, which is allowed.
             VXSemanticSnapshot s{1, {}};
             uint32_t id = 0;
             for (auto role : VXSemanticSnapshot::roles)
                 s.elements.push_back(element(id++, std::string(role), ""));
             return s;
         }()},
        {"empty secure field", with([](auto& e) { e = element(2, "secure_field", ""); })},
        {"64-byte label", with([](auto& e) { e.label = repeat("\u20AC", 21) + "a"; })},
        {"right edge", with([](auto& e) {
             // 65000 + 535 = 65535, the last permitted edge; the height reaches the same limit
             // from 0.
             e.rect = {65000, 0, 535, 65535};
         })},
        {"all state bits", with([](auto& e) { e.state = 7; })},
        {"id 0", with([](auto& e) { e.id = 0; })},
    };
    for (const auto& [what, snapshot] : valid) {
        EXPECT_TRUE(snapshot.isValid()) << what;
        // Equality after the round trip shows that no property is lost, including zeros that are
        // not written.
        EXPECT_EQ(VXSemanticSnapshot::parse(snapshot.rpcResponse()), snapshot) << what;
    }

    const std::pair<const char*, VXSemanticSnapshot> invalid[] = {
        {"301 elements", {1, elements(301)}},
        {"duplicate id", with([](auto& e) { e.id = 1; })},
        {"unknown role", with([](auto& e) { e.role = "window"; })},
        {"role in capitals", with([](auto& e) { e.role = "Button"; })},
        {"empty role", with([](auto& e) { e.role.clear(); })},
        {"secure field with a label", with([](auto& e) { e = element(2, "secure_field", "x"); })},
        {"65-byte label", with([](auto& e) { e.label = repeat("a", 65); })},
        {"past the right edge", with([](auto& e) {
             // One unit wider than the valid case: 65000 + 536 = 65536.
             e.rect = {65000, 0, 536, 10};
         })},
        {"past the bottom edge", with([](auto& e) {
             // 1 + 65535 = 65536. The height is acceptable by itself; it is the sum with the
             // position that goes too far.
             e.rect = {0, 1, 10, 65535};
         })},
        {"state 8", with([](auto& e) { e.state = 8; })},
    };
    for (const auto& [what, snapshot] : invalid) {
        EXPECT_FALSE(snapshot.isValid()) << what;
        // Encoding does not check validity, so the refusal has to come from the parser.
        EXPECT_EQ(VXSemanticSnapshot::parse(snapshot.rpcResponse()), std::nullopt) << what;
    }
}

// The snapshot is field 21, whose key 21 << 3 | 2 = 170 is written as aa 01. It is present even
// when the snapshot is empty, followed by length 0.
TEST(VXSemanticSnapshot, EncodesOmittingZeros) {
    EXPECT_EQ(hex(VXSemanticSnapshot{}.rpcResponse()), "aa0100");
    VXSemanticSnapshot blank{0, {VXSemanticElement{}}};
    EXPECT_EQ(hex(blank.rpcResponse()), "aa01021200"); // one empty element message
    EXPECT_EQ(VXSemanticSnapshot::parse(blank.rpcResponse()), std::nullopt); // empty role
    // Identifier, rectangle, label and state are all zero or empty and still valid; the role is
    // the one property that must be given.
    VXSemanticSnapshot other{0, {VXSemanticElement{0, "other", {}, "", 0}}};
    EXPECT_EQ(VXSemanticSnapshot::parse(other.rpcResponse()), other);
}

// Wraps raw element bodies in a snapshot without going through the encoder, so malformed elements
// and oversized numbers can reach the parser.
Bytes snapshotMessage(const std::vector<Bytes>& elementBodies, uint64_t generation = 1) {
    ProtoWriter w;
    w.message(21, [&](ProtoWriter& b) {
        b.uint(1, generation);
        for (const Bytes& e : elementBodies)
            b.bytes(2, e, true);
    });
    return w.take();
}

// The parameters are 64 bits wide so that values beyond the ranges of the element can be written.
// The vertical position and the label are left out and read as zero and empty.
Bytes elementBody(uint64_t id, uint64_t x, uint64_t w, uint64_t state = 0) {
    ProtoWriter e;
    e.uint(1, id);
    e.string(2, "image");
    e.uint(3, x);
    e.uint(5, w);
    e.uint(6, 10);
    e.uint(8, state);
    return e.take();
}

// Position and size are limited to 65535 first, and the edge rule is applied to the limited
// values. A width of 70000 at position 0 thus becomes 65535 and fits.
TEST(VXSemanticSnapshot, ClampsReceivedRectangles) {
    auto parsed = VXSemanticSnapshot::parse(snapshotMessage({elementBody(1, 0, 70000)}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->elements.at(0).rect, (VXUnitRect{0, 0, 65535, 10}));
    // From position 1 the same limited width ends at 1 + 65535 = 65536, so the snapshot is
    // refused.
    EXPECT_EQ(VXSemanticSnapshot::parse(snapshotMessage({elementBody(1, 1, 70000)})), std::nullopt);
    // Clamped, not cut to 16 bits (which would give 0 and pass).
    parsed = VXSemanticSnapshot::parse(snapshotMessage({elementBody(1, 1ull << 40, 0)}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->elements.at(0).rect.x, 65535);
    // The position is again limited to 65535, and a width of 1 is now enough to pass the edge.
    EXPECT_EQ(VXSemanticSnapshot::parse(snapshotMessage({elementBody(1, 1ull << 40, 1)})),
              std::nullopt);
}

// Identifier, state and generation are cut to 32 bits, unlike the rectangle, which is limited. The
// state rule sees the cut value: 2^32 + 2 becomes 2 and is accepted, although 8 would not be.
TEST(VXSemanticSnapshot, ReadsNumbersAsTheirLow32Bits) {
    auto parsed = VXSemanticSnapshot::parse(snapshotMessage(
        {elementBody((1ull << 32) | 9, 0, 10, (1ull << 32) | 2)}, (1ull << 32) | 5));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->generation, 5u);
    EXPECT_EQ(parsed->elements.at(0).id, 9u);
    EXPECT_EQ(parsed->elements.at(0).state, 2u);
}

// Unlike a display list, which drops a malformed entry and keeps the others, a snapshot is taken
// whole or not at all.
TEST(VXSemanticSnapshot, OneBadElementSpoilsTheWhole) {
    Bytes good = elementBody(1, 0, 10);
    EXPECT_TRUE(VXSemanticSnapshot::parse(snapshotMessage({good})));
    // The second element announces five bytes of content and has one, so it cannot be parsed.
    EXPECT_EQ(VXSemanticSnapshot::parse(snapshotMessage({good, test::hexBytes("0A 05 61")})),
              std::nullopt);
    EXPECT_EQ(VXSemanticSnapshot::parse(snapshotMessage(std::vector<Bytes>(301, good))),
              std::nullopt);
    // A label that is not UTF-8 arrives with replacement characters.
    ProtoWriter e;
    e.string(2, "button");
    e.string(7, "Sa\xFFir");
    auto parsed = VXSemanticSnapshot::parse(snapshotMessage({e.bytes()}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->elements.at(0).label, "Sa\uFFFDir");
    // A well-formed message without field 21 holds no snapshot, which differs from an empty one.
    EXPECT_EQ(VXSemanticSnapshot::parse(test::hexBytes("08 01")), std::nullopt);
    // Field 21 announces three bytes but two follow, so the outer message is already broken.
    EXPECT_EQ(VXSemanticSnapshot::parse(test::hexBytes("AA 01 03 12 05")), std::nullopt);
}

// Six roles are named as not actionable and the rest are expected to be. A role added to the
// shared list is therefore expected to be actionable unless it is named here as well.
TEST(VXSemanticElement, Actionable) {
    for (auto role : VXSemanticSnapshot::roles) {
        bool expected = role != "text_field" && role != "secure_field" && role != "slider" &&
                        role != "image" && role != "static_text" && role != "other";
        EXPECT_EQ(element(1, std::string(role)).isActionable(), expected) << role;
    }
}

// The text in field 3 is made from generation and element but not from the kind. Its zeros are
// spelled out, "sem-0-0", while the same zeros are left out of field 21.
TEST(VXSemanticAction, BuildsTheRequest) {
    VXSemanticAction press{0, 0, VXSemanticAction::Kind::press};
    // Field 3 "sem-0-0", then field 21 (aa01) of 2 bytes holding only the kind (1801).
    EXPECT_EQ(hex(press.rpcRequest(0)), "1a0773656d2d302d30aa01021801");
    VXSemanticAction focus{7, 42, VXSemanticAction::Kind::focus};
    // Request 300, "sem-7-42", then generation 7, element 42 and kind 2.
    EXPECT_EQ(hex(focus.rpcRequest(300)), "08ac021a0873656d2d372d3432aa01060807102a1802");
}

// Parses handmade bytes and reads the action from them. The bytes must be well-formed protobuf,
// because the result is dereferenced after a mere EXPECT.
std::optional<VXSemanticAction> readAction(const Bytes& body) {
    auto m = ProtoMessage::parse(body);
    EXPECT_TRUE(m);
    return VXSemanticAction::read(*m);
}

// The kind is compared in full width, so 2^32 + 1 is not taken for a press, while generation and
// element are cut to their low 32 bits.
TEST(VXSemanticAction, HostReadsOnlyKnownKinds) {
    // A generation above the signed 32-bit range, which would come back changed if it passed
    // through a signed number.
    VXSemanticAction focus{4000000000u, 42, VXSemanticAction::Kind::focus};
    auto request = ProtoMessage::parse(focus.rpcRequest(1));
    ASSERT_TRUE(request);
    auto body = request->sub(21);
    // The lookup result has two levels, and both must hold a value before the double dereference
    // below.
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(VXSemanticAction::read(**body), focus);

    EXPECT_EQ(readAction(test::hexBytes("08 01 10 02 18 03")), std::nullopt); // kind 3
    EXPECT_EQ(readAction(test::hexBytes("08 01 10 02")), std::nullopt);       // no kind
    // A kind written out as 0 is refused just like a missing one.
    EXPECT_EQ(readAction(test::hexBytes("18 00")), std::nullopt);
    EXPECT_EQ(readAction(test::hexBytes("1A 01 01")), std::nullopt);          // not a varint
    EXPECT_EQ(readAction(test::hexBytes("18 81 80 80 80 10")), std::nullopt); // 2^32 + 1
    EXPECT_EQ(readAction(test::hexBytes("18 01 18 03")),
              (VXSemanticAction{0, 0, VXSemanticAction::Kind::press})); // first occurrence wins
    EXPECT_EQ(readAction(test::hexBytes("08 87 80 80 80 10 18 02")),
              (VXSemanticAction{7, 0, VXSemanticAction::Kind::focus})); // low 32 bits
    // Zero maps to no kind, which is why an absent field cannot turn into an action by default.
    EXPECT_EQ(VXSemanticAction::kindOf(0), std::nullopt);
    EXPECT_EQ(VXSemanticAction::kindOf(2), VXSemanticAction::Kind::focus);
}

} // namespace
} // namespace vx
