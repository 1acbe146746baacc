/*
 * Checks requests in both directions: the exact bytes the builders write, and the request and
 * identifier that VXRpcRequest::parse reads back. Small helpers assemble messages by hand, so the
 * tests can also feed the parser wrong wire types, cut-off bodies and repeated fields that the
 * builders would not give. Most tests are tables run by one loop, with the case name or field
 * number printed on failure. validBodies lists the method fields in the parser's search order, and
 * the search order test depends on that sequence. The later tests cover the limits on capability
 * lists and file names, and the separate key frame parser.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VXWire/frame/Proto.h"
#include "VXWire/frame/VXRpcRequest.h"
#include "VXWire/records/VXWake.h"
#include "base/Text.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using R = VXRpcRequest;
using Parsed = std::optional<std::pair<uint64_t, VXRpcRequest>>;

// Runs `fill` on a fresh writer and hands over the bytes, so a message can be written inside a
// single expression.
Bytes build(const std::function<void(ProtoWriter&)>& fill) {
    ProtoWriter w;
    fill(w);
    return w.take();
}

/// A control message holding one method field with the given body bytes.
Bytes method(int64_t field, const Bytes& body, uint64_t requestID = 0) {
    // The body is taken as raw bytes and not checked, which lets callers wrap malformed content in
    // a well-formed outer message.
    return build([&](ProtoWriter& w) {
        w.uint(1, requestID);
        // The last argument keeps the field on the wire even when the body is empty. Without it,
        // method(10, {}) would hold no method at all.
        w.bytes(field, body, true);
    });
}

// Concatenated protobuf messages read as one message holding the fields of both, so joining whole
// messages is a valid way to combine or repeat fields.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

/// A field of wire type 5 (fixed32), which the writer never makes.
Bytes fixed32Field(int64_t field, uint32_t value) {
    Bytes out;
    // The key is the field number shifted left by three with the wire type in the low bits,
    // written as a varint, low seven bits first.
    for (uint64_t key = uint64_t(field) << 3 | 5;; key >>= 7) {
        // The high bit says that more key bytes follow. Field 13 gives key 109 and the single byte
        // 6D; field 20 gives key 165, written as A5 01.
        out.push_back(uint8_t(key & 0x7F) | (key > 0x7F ? 0x80 : 0));
        if (key <= 0x7F) break;
    }
    // A fixed32 value is four bytes, least significant first, so 1 becomes 01 00 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
    return out;
}

// The lowest bit of the first byte is clear, which makes this a unicast address. BodyReadings
// shows that a group address, whose first byte is 01, yields a wake request without a MAC.
const Bytes validMAC{0x02, 0, 0, 0, 0, 0x01};

// Used both to build messages and as the expected value, so the two sides cannot drift apart.
VXClipboardItem textItem() {
    return VXClipboardItem::text("olá", 5);
}

// Eight filter bytes and seven hashes. The dereference relies on make accepting these values;
// BodyReadings has a case with nine hashes that yields no filter.
VXTileBloom bloom() {
    return *VXTileBloom::make(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 7);
}

/// One valid body for each method field, in the parser's search order.
struct MethodBody {
    // Number of the method field in the outer message.
    int64_t field;
    // Content of that field without the outer key, length or request identifier.
    Bytes body;
    // What parse must return when this field is the one that decides.
    VXRpcRequest request;
};

// The sequence of the rows is part of the test data: a method added to the parser belongs at the
// same position here as in its search order, not at the end or by number.
std::vector<MethodBody> validBodies() {
    // Takes a complete message from a builder and returns the content of its first field other
    // than the request identifier. This gives the longer bodies without spelling out their bytes.
    auto bodyOf = [](const Bytes& message) {
        auto m = ProtoMessage::parse(message);
        for (const auto& [field, value] : m->fields)
            if (field != 1) return value.data();
        return Bytes{};
    };
    // In row 17, 0A 01 61 is the capability "a" and 12 02 08 01 a nested version with major 1; the
    // minor number is absent and reads as 0. In row 20 the tile size 64 is written but has no
    // counterpart in the expected inventory.
    return {
        {13, test::hexBytes("08 03"), R::RequestKeyframe{3}},
        {10, {}, R::ListDisplays{}},
        {11, test::hexBytes("08 04"), R::SelectDisplay{4}},
        {17, test::hexBytes("0A 01 61 12 02 08 01"), R::ClientCapabilities{{"a"}, 1, 0}},
        {25, bodyOf(VXWake::relayRequest(0, validMAC)), R::WakeRelay{validMAC}},
        {26, test::hexBytes("08 02"), R::SystemGesture{VXSystemGesture::appWindows}},
        {22, {}, R::ListFiles{}},
        {23, test::hexBytes("0A 01 66 10 05"), R::FileOffer{"f", 5}},
        {24, test::hexBytes("0A 01 67"), R::FileGet{"g"}},
        {14, bodyOf(textItem().rpcRequest(0)), R::ClipboardSet{textItem()}},
        {18, test::hexBytes("22 02 08 01"), R::Pairing{VXPairingStep::confirm(true)}},
        {19, {}, R::RendezvousGrant{}},
        {20, bodyOf(VXRpc::tileCacheInventory(0, bloom(), 3, 64)), VXTileInventory{bloom(), 3}},
        {21, test::hexBytes("08 09 10 04 18 01"),
         R::SemanticAction{VXSemanticAction{9, 4, VXSemanticAction::Kind::press}}},
    };
}

// Zero numbers and false flags are left out, yet the method field itself stays: requestKeyframe(0,
// 0, false) is 6A 00, a key with an empty body. Field numbers from 16 up need a two-byte key, so
// field 17 starts with 8A 01. A version of 0.0 still leaves its empty message 12 00 behind.
TEST(VXRpcRequest, BuildersWriteTheIdentifierThenTheMethodField) {
    // The empty text in the middle must vanish: the expected body has 8 bytes, three for "a",
    // three for "b" and two for the empty version.
    const std::string caps[] = {"a", "", "b"};
    struct Case {
        const char* name;
        Bytes bytes;
        const char* hex;
    } cases[] = {
        {"listDisplays(0)", VXRpc::listDisplays(0), "52 00"},
        {"listDisplays(300)", VXRpc::listDisplays(300), "08 AC 02 52 00"},
        {"requestKeyframe(0, 0, false)", VXRpc::requestKeyframe(0, 0, false), "6A 00"},
        {"requestKeyframe(5, 3, true)", VXRpc::requestKeyframe(5, 3, true),
         "08 05 6A 04 08 03 10 01"},
        {"selectDisplay(0, 0)", VXRpc::selectDisplay(0, 0), "5A 00"},
        {"selectDisplay(1, 2)", VXRpc::selectDisplay(1, 2), "08 01 5A 02 08 02"},
        {"capabilities, empty one left out", VXRpc::clientCapabilities(1, caps, 0, 0),
         "08 01 8A 01 08 0A 01 61 0A 01 62 12 00"},
        {"no capabilities, a version", VXRpc::clientCapabilities(0, {}, 1, 2),
         "8A 01 06 12 04 08 01 10 02"},
        {"tile inventory", VXRpc::tileCacheInventory(0, bloom(), 0, 64),
         "A2 01 0E 0A 08 01 02 03 04 05 06 07 08 10 07 20 40"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.bytes, test::hexBytes(c.hex)) << c.name;
}

// Round trip through builder and parser. Request identifiers survive in full 64 bits and display
// identifiers in 32, which the maximum values check. The keyframe flag does not come back as a
// member but selects another type, RequestKeyframeIDR instead of RequestKeyframe.
TEST(VXRpcRequest, BuiltRequestsParseBack) {
    const std::string caps[] = {"media.delta.v1", "input.ack.v2"};
    struct Case {
        Bytes bytes;
        uint64_t requestID;
        VXRpcRequest request;
    } cases[] = {
        {VXRpc::listDisplays(0), 0, R::ListDisplays{}},
        {VXRpc::requestKeyframe(0, 0, false), 0, R::RequestKeyframe{0}},
        {VXRpc::requestKeyframe(UINT64_MAX, UINT32_MAX, true), UINT64_MAX,
         R::RequestKeyframeIDR{UINT32_MAX}},
        {VXRpc::selectDisplay(9, 2), 9, R::SelectDisplay{2}},
        {VXRpc::clientCapabilities(4, caps, 1, 7), 4,
         R::ClientCapabilities{{caps[0], caps[1]}, 1, 7}},
        {VXRpc::tileCacheInventory(6, bloom(), 40, 64), 6, VXTileInventory{bloom(), 40}},
        {request(VXSystemGesture::spaceLeft, 7), 7, R::SystemGesture{VXSystemGesture::spaceLeft}},
        {VXRpc::pairingRequest(8, VXPairingStep::confirm(false)), 8,
         R::Pairing{VXPairingStep::confirm(false)}},
        {textItem().rpcRequest(10), 10, R::ClipboardSet{textItem()}},
        {VXWake::relayRequest(11, validMAC), 11, R::WakeRelay{validMAC}},
        {VXRpc::listFiles(12), 12, R::ListFiles{}},
        {VXRpc::fileOffer(13, "a.txt", 99), 13, R::FileOffer{"a.txt", 99}},
        {VXRpc::fileGet(14, "b.txt"), 14, R::FileGet{"b.txt"}},
        {VXSemanticAction{1, 2, VXSemanticAction::Kind::focus}.rpcRequest(15), 15,
         R::SemanticAction{VXSemanticAction{1, 2, VXSemanticAction::Kind::focus}}},
    };
    for (const auto& c : cases) {
        auto parsed = VXRpcRequest::parse(c.bytes);
        // A failed parse must end the test here, since the next lines dereference the result.
        ASSERT_TRUE(parsed) << c.requestID;
        EXPECT_EQ(parsed->first, c.requestID);
        EXPECT_EQ(parsed->second, c.request) << c.requestID;
    }
}

// Position on the wire must not matter, only position in the search order. With `first` at 0 all
// fields are present and 13 decides; at 1 field 13 is gone and 10 decides, and so on down to 21
// alone.
TEST(VXRpcRequest, TheFirstMethodFieldOfTheSearchOrderDecides) {
    auto bodies = validBodies();
    // All fourteen in reverse search order on the wire; dropping the deciding field each time
    // hands the decision to the next one in the search order.
    for (size_t first = 0; first <= bodies.size(); ++first) {
        ProtoWriter w;
        w.uint(1, 77);
        // Compares before decrementing, so the body sees size - 1 down to `first` and the unsigned
        // index is not used after it wraps. With 14 rows and `first` at 13, the loop writes row 13
        // alone.
        for (size_t i = bodies.size(); i-- > first;)
            w.bytes(bodies[i].field, bodies[i].body, true);
        auto parsed = VXRpcRequest::parse(w.bytes());
        // In the last round the message holds nothing but the identifier 77, and an identifier
        // without a method is no request.
        if (first == bodies.size()) {
            EXPECT_FALSE(parsed);
            break;
        }
        ASSERT_TRUE(parsed) << "field " << bodies[first].field;
        EXPECT_EQ(parsed->first, 77u);
        EXPECT_EQ(parsed->second, bodies[first].request) << "field " << bodies[first].field;
    }
}

// Malformed bodies fall into groups. Fields 13, 11, 17, 23 and 24 are passed over, and the search
// goes on to the next method. Fields 10, 22 and 19 carry no payload, so the bad body changes
// nothing. Fields 25, 26, 14, 18, 20 and 21 still decide, but with an empty payload.
TEST(VXRpcRequest, BodiesThatAreNotProtobufSkipTheFieldOrLoseThePayload) {
    const Bytes broken = test::hexBytes("08"); // a key without its varint
    // A well-formed method to fall back on, which shows whether the search stopped at the broken
    // field or went past it.
    const Bytes grant = method(19, {});
    struct Case {
        int64_t field;
        // Result when the broken field is the only method; nullopt means that nothing was left to
        // decide.
        std::optional<VXRpcRequest> alone;
        /// Followed by a field 19, which comes before fields 20 and 21 in the search order.
        std::optional<VXRpcRequest> withGrant;
    } cases[] = {
        {13, std::nullopt, R::RendezvousGrant{}},
        {10, R::ListDisplays{}, R::ListDisplays{}},
        {11, std::nullopt, R::RendezvousGrant{}},
        {17, std::nullopt, R::RendezvousGrant{}},
        {25, R::WakeRelay{}, R::WakeRelay{}},
        {26, R::SystemGesture{}, R::SystemGesture{}},
        {22, R::ListFiles{}, R::ListFiles{}},
        {23, std::nullopt, R::RendezvousGrant{}},
        {24, std::nullopt, R::RendezvousGrant{}},
        {14, R::ClipboardSet{}, R::ClipboardSet{}},
        {18, R::Pairing{}, R::Pairing{}},
        {19, R::RendezvousGrant{}, R::RendezvousGrant{}},
        {20, VXTileInventory{}, R::RendezvousGrant{}},
        {21, R::SemanticAction{}, R::RendezvousGrant{}},
    };
    for (const auto& c : cases) {
        auto alone = VXRpcRequest::parse(method(c.field, broken, 3));
        // Comparing presence first, and stopping on a mismatch, keeps the dereference of `c.alone`
        // below valid.
        ASSERT_EQ(alone.has_value(), c.alone.has_value()) << "field " << c.field;
        if (alone) {
            EXPECT_EQ(alone->first, 3u);
            EXPECT_EQ(alone->second, *c.alone) << "field " << c.field;
        }
        // The broken field comes first on the wire. Fields 20 and 21 lose to the grant all the
        // same, because 19 precedes them in the search order, while 25, 26, 14 and 18 win even
        // without a payload.
        auto withGrant = VXRpcRequest::parse(join({method(c.field, broken), grant}));
        ASSERT_TRUE(withGrant) << "field " << c.field;
        EXPECT_EQ(withGrant->second, c.withGrant) << "field " << c.field;
    }
}

// A method field with the wrong wire type counts as present with an empty body, unlike a malformed
// body. Field 13 therefore gives RequestKeyframe{0} here, where the body 08 in the test above made
// the parser skip it.
TEST(VXRpcRequest, MethodFieldsOfAnotherWireTypeReadAsEmptyBodies) {
    struct Case {
        int64_t field;
        VXRpcRequest request;
    } cases[] = {
        {13, R::RequestKeyframe{0}},   {10, R::ListDisplays{}},   {11, R::SelectDisplay{0}},
        {17, R::ClientCapabilities{}}, {25, R::WakeRelay{}},      {26, R::SystemGesture{}},
        {22, R::ListFiles{}},          {23, R::FileOffer{}},      {24, R::FileGet{}},
        {14, R::ClipboardSet{}},       {18, R::Pairing{}},        {19, R::RendezvousGrant{}},
        {20, VXTileInventory{}},       {21, R::SemanticAction{}},
    };
    for (const auto& c : cases) {
        // The value must not be zero, because the writer leaves out zero varints and the message
        // would then hold no method field.
        auto asVarint = VXRpcRequest::parse(build([&](ProtoWriter& w) { w.uint(c.field, 1); }));
        ASSERT_TRUE(asVarint) << "field " << c.field;
        EXPECT_EQ(asVarint->second, c.request) << "field " << c.field;
        // Repeats the check with a fixed32, so the rule does not hold for varints alone.
        auto asFixed = VXRpcRequest::parse(fixed32Field(c.field, 1));
        ASSERT_TRUE(asFixed) << "field " << c.field;
        EXPECT_EQ(asFixed->second, c.request) << "field " << c.field;
    }
}

// Narrowing differs by field. The varint 81 80 80 80 10 is 2^32 + 1: as a display identifier it is
// cut to 1, but as a gesture it matches no known value and leaves the gesture empty instead of
// turning into gesture 1. A file size keeps all 64 bits. Damage to the outer message rejects
// everything, even a valid field that came before it.
TEST(VXRpcRequest, BodyReadings) {
    struct Case {
        const char* name;
        // Complete outer message, including keys and lengths.
        Bytes message;
        // Request identifier and request together, or nullopt when no request can be read. An
        // identifier of the wrong wire type reads as 0 and does not reject the message.
        Parsed expected;
    } cases[] = {
        {"13 with body 08 and 10: the display list", join({method(13, {0x08}), method(10, {})}),
         std::pair{0ull, R{R::ListDisplays{}}}},
        {"10 and 13: the key frame", join({method(10, {}), method(13, {})}),
         std::pair{0ull, R{R::RequestKeyframe{0}}}},
        {"any non-zero keyframe flag asks for IDR", method(13, test::hexBytes("08 05 10 02")),
         std::pair{0ull, R{R::RequestKeyframeIDR{5}}}},
        {"display identifiers keep their low 32 bits",
         method(11, test::hexBytes("08 81 80 80 80 10")), std::pair{0ull, R{R::SelectDisplay{1}}}},
        {"wake body 0A: no MAC", method(25, {0x0A}), std::pair{0ull, R{R::WakeRelay{}}}},
        {"wake with a group MAC", method(25, test::hexBytes("0A 06 01 00 5E 00 00 01")),
         std::pair{0ull, R{R::WakeRelay{}}}},
        {"wake MAC as a varint", method(25, test::hexBytes("08 01")),
         std::pair{0ull, R{R::WakeRelay{}}}},
        {"gesture 7", method(26, test::hexBytes("08 07")), std::pair{0ull, R{R::SystemGesture{}}}},
        {"gesture 2^32 + 1", method(26, test::hexBytes("08 81 80 80 80 10")),
         std::pair{0ull, R{R::SystemGesture{}}}},
        {"gesture as a fixed32", method(26, test::hexBytes("0D 01 00 00 00")),
         std::pair{0ull, R{R::SystemGesture{}}}},
        {"offer size not a varint", method(23, test::hexBytes("0A 01 61 15 01 00 00 00")),
         std::pair{0ull, R{R::FileOffer{"a", 0}}}},
        {"offer size in full", method(23, test::hexBytes("10 FF FF FF FF FF FF FF FF FF 01")),
         std::pair{0ull, R{R::FileOffer{"", UINT64_MAX}}}},
        {"unsafe names are not judged here", method(24, test::hexBytes("0A 05 2E 2E 2F 65 74")),
         std::pair{0ull, R{R::FileGet{"../et"}}}},
        {"file name with invalid UTF-8", method(24, test::hexBytes("0A 02 61 FF")),
         std::pair{0ull, R{R::FileGet{"a\xEF\xBF\xBD"}}}},
        {"clipboard item of an unknown type", method(14, test::hexBytes("0A 01 78 12 01 61")),
         std::pair{0ull, R{R::ClipboardSet{}}}},
        {"pairing commit of 31 bytes", method(18, join({test::hexBytes("0A 1F"), Bytes(31, 1)})),
         std::pair{0ull, R{R::Pairing{}}}},
        {"inventory with 9 hashes keeps its entry count",
         method(20, test::hexBytes("0A 01 FF 10 09 18 05")),
         std::pair{0ull, R{VXTileInventory{std::nullopt, 5}}}},
        {"inventory tile size is not read", method(20, test::hexBytes("0A 01 FF 10 01 20 05")),
         std::pair{0ull, R{VXTileInventory{VXTileBloom::make({0xFF}, 1), 0}}}},
        {"semantic kind 3", method(21, test::hexBytes("08 01 10 02 18 03")),
         std::pair{0ull, R{R::SemanticAction{}}}},
        {"semantic action without kind", method(21, test::hexBytes("08 01 10 02")),
         std::pair{0ull, R{R::SemanticAction{}}}},
        {"request identifier as fixed64",
         join({test::hexBytes("09 01 00 00 00 00 00 00 00"), method(10, {})}),
         std::pair{0ull, R{R::ListDisplays{}}}},
        {"first request identifier counts", join({method(10, {}, 4), test::hexBytes("08 05")}),
         std::pair{4ull, R{R::ListDisplays{}}}},
        {"only field 1 = 5", test::hexBytes("08 05"), std::nullopt},
        {"empty input", {}, std::nullopt},
        {"only method field 12", method(12, {}), std::nullopt},
        {"fields 2 to 9 and 27", join({method(2, {}), method(9, {}), method(27, {})}),
         std::nullopt},
        {"not protobuf", test::hexBytes("52 05 00"), std::nullopt},
        {"a valid field before a broken end", join({method(10, {}), test::hexBytes("0B")}),
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VXRpcRequest::parse(c.message), c.expected) << c.name;
}

// Two limits apply: 32 entries are looked at, and a text longer than 64 bytes is dropped. Length
// is measured after decoding, so 61 letters and one invalid byte make 61 + 3 = 64 bytes and stay,
// while 62 letters make 65 and go.
TEST(VXRpcRequest, CapabilityListLimits) {
    std::vector<std::string> forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back("cap." + std::to_string(i));
    // One byte over the limit, next to a text of exactly 64 bytes that must stay.
    forty[3] = std::string(65, 'x');
    forty[4] = std::string(64, 'y');
    // The first 32 received entries, not the first 32 acceptable ones.
    std::vector<std::string> expected(forty.begin(), forty.begin() + 32);
    // The overlong text is removed but has used up its place. The result has 31 entries, and
    // "cap.32" does not move up to fill the gap.
    expected.erase(expected.begin() + 3);

    // Parses a field 17 body and returns its capabilities. ASSERT macros need a function returning
    // void, so failures are recorded with EXPECT and an empty value lets the caller carry on.
    auto capabilitiesOf = [](const Bytes& body) {
        auto parsed = VXRpcRequest::parse(method(17, body));
        EXPECT_TRUE(parsed);
        const auto* c = parsed ? parsed->second.as<R::ClientCapabilities>() : nullptr;
        EXPECT_TRUE(c);
        return c ? *c : R::ClientCapabilities{};
    };
    // Writes one field 1 per text, then appends `tail` unchanged, so a version can follow in
    // whatever form the test needs.
    auto stringsBody = [](const std::vector<std::string>& strings, const Bytes& tail = {}) {
        return join({build([&](ProtoWriter& w) {
                         for (const auto& s : strings)
                             w.bytes(1, bytesOf(s), true);
                     }),
                     tail});
    };

    EXPECT_EQ(capabilitiesOf(stringsBody(forty)).capabilities, expected);

    // Occurrences of another wire type are empty texts that stay and count.
    std::vector<std::string> thirtyOne(forty.begin() + 5, forty.begin() + 36);
    // The varint 08 07 takes the first place as an empty text and the 31 texts fill places 2 to
    // 32, so "late" is the 33rd and must be missing.
    Bytes mixed = join({test::hexBytes("08 07"), stringsBody(thirtyOne), stringsBody({"late"})});
    std::vector<std::string> mixedExpected{""};
    mixedExpected.insert(mixedExpected.end(), thirtyOne.begin(), thirtyOne.end());
    EXPECT_EQ(capabilitiesOf(mixed).capabilities, mixedExpected);

    // The 64-byte limit applies to the decoded text: one invalid byte becomes three.
    EXPECT_EQ(
        capabilitiesOf(stringsBody({std::string(61, 'a') + "\xFF", std::string(62, 'b') + "\xFF"}))
            .capabilities,
        std::vector<std::string>{std::string(61, 'a') + "\xEF\xBF\xBD"});

    struct Version {
        const char* name;
        // Raw bytes of field 2 after the capability "a". In the low 32 bits case the major number
        // is 2^32 + 1, read as 1, and the minor is 2^33 - 1, read as UINT32_MAX.
        Bytes tail;
        uint32_t major, minor;
    } versions[] = {
        {"absent", {}, 0, 0},
        {"empty", test::hexBytes("12 00"), 0, 0},
        {"both", test::hexBytes("12 04 08 02 10 03"), 2, 3},
        {"low 32 bits", test::hexBytes("12 0C 08 81 80 80 80 10 10 FF FF FF FF 1F"), 1, UINT32_MAX},
        {"not protobuf", test::hexBytes("12 01 08"), 0, 0},
        {"as a varint", test::hexBytes("10 05"), 0, 0},
        {"first occurrence", test::hexBytes("12 02 08 04 12 02 08 05"), 4, 0},
    };
    // A missing, malformed or mistyped version reads as 0.0 and must not cost the capability list,
    // so the list is checked each time as well.
    for (const auto& v : versions) {
        auto c = capabilitiesOf(stringsBody({"a"}, v.tail));
        EXPECT_EQ(c.capabilities, std::vector<std::string>{"a"}) << v.name;
        EXPECT_EQ(c.maxMajor, v.major) << v.name;
        EXPECT_EQ(c.maxMinor, v.minor) << v.name;
    }
}

// The limit counts characters as a reader sees them, not bytes or code points, so a cut must not
// fall inside an accented letter or a flag.
TEST(VXRpcRequest, FileNamesAreCutToTheirFirst1024Characters) {
    // "e" with a combining acute accent: one character of three bytes.
    std::string accented;
    for (int i = 0; i < 1500; ++i)
        accented += "e\xCC\x81";
    // Each flag has 8 bytes, so 1025 of them are 2050 code points. Exactly one flag must go,
    // leaving 1024 flags in 8192 bytes.
    std::string flags;
    for (int i = 0; i < 1025; ++i)
        flags += "\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7"; // one flag, two code points

    struct Case {
        std::string name;
        // Character count after the round trip; the last two names lie at the limit and one below
        // it and must come back whole.
        size_t characters;
    } cases[] = {{accented, 1024},
                 {flags, 1024},
                 {std::string(1024, 'a'), 1024},
                 {std::string(1023, 'a'), 1023}};
    for (const auto& c : cases) {
        // The name passes through builder and parser, so the test fixes the combined result and
        // not which of the two does the cutting.
        auto offer = VXRpcRequest::parse(VXRpc::fileOffer(1, c.name, 10));
        auto get = VXRpcRequest::parse(VXRpc::fileGet(1, c.name));
        ASSERT_TRUE(offer && get);
        const auto* o = offer->second.as<R::FileOffer>();
        const auto* g = get->second.as<R::FileGet>();
        ASSERT_TRUE(o && g);
        EXPECT_EQ(text::characterCount(o->name), c.characters);
        // The result must be an unchanged prefix of the input; a matching count alone would not
        // notice altered bytes.
        EXPECT_EQ(o->name, c.name.substr(0, o->name.size()));
        EXPECT_EQ(o->size, 10u);
        // Offer and get must cut alike, or a long name would differ between the two requests.
        EXPECT_EQ(g->name, o->name);
    }
}

// This parser returns the display identifier alone, so the flag set in the first case leaves no
// trace. A missing body value means display 0, whereas a malformed body or another method gives
// nullopt.
TEST(VXRpcRequest, ParseRequestKeyframe) {
    struct Case {
        const char* name;
        Bytes bytes;
        // Zero is a real answer here and must stay distinct from nullopt, which says that no key
        // frame request was read.
        std::optional<uint32_t> displayID;
    } cases[] = {
        {"built", VXRpc::requestKeyframe(3, 9, true), 9},
        {"empty body", test::hexBytes("6A 00"), 0},
        {"low 32 bits", method(13, test::hexBytes("08 82 80 80 80 10")), 2},
        {"body as a varint", test::hexBytes("68 01"), 0},
        {"body not protobuf", method(13, {0x08}), std::nullopt},
        {"no field 13", VXRpc::selectDisplay(0, 4), std::nullopt},
        {"not protobuf", test::hexBytes("6A 05"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VXRpc::parseRequestKeyframe(c.bytes), c.displayID) << c.name;
}

} // namespace
} // namespace vx
