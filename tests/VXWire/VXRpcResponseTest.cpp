/*
 * Checks the three kinds of answer, ok, error and display list, by comparing built bytes with
 * literal ones and parsing both built and handmade messages. The parsers tell an answer of another
 * kind, which gives nullopt, from one whose content is merely incomplete, which gets default
 * values. Handmade messages come from the helper functions and cover input the builders do not
 * write, such as wrong wire types, numbers too large for their target and malformed nested
 * entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VXWire/frame/Proto.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "base/Text.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Code = VXRpcErrorCode;

// Writes the identifier, then one length-delimited field that stays present even with an empty
// body. An identifier of 0 is left out, which the display list test relies on.
Bytes field(int64_t number, const Bytes& body, uint64_t requestID = 0) {
    ProtoWriter w;
    w.uint(1, requestID);
    w.bytes(number, body, true);
    return w.take();
}

// Puts messages or fields one after another; a protobuf reader sees them as a single message.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

/// `n` copies of a character.
std::string repeated(std::string_view character, size_t n) {
    std::string out;
    // `n` counts copies, not bytes, since a character may consist of several code points.
    for (size_t i = 0; i < n; ++i)
        out += character;
    return out;
}

// The assigned values have a gap at 5 and 6, so a range check from 0 to 10 would not be enough.
// The table is checked in both directions.
TEST(VXRpcErrorCode, OnlyTheNineAssignedValuesAreCodes) {
    const std::pair<Code, uint64_t> table[] = {
        {Code::unspecified, 0},      {Code::invalidArgument, 1},   {Code::unauthenticated, 2},
        {Code::permissionDenied, 3}, {Code::notFound, 4},          {Code::unimplemented, 7},
        {Code::unavailable, 8},      {Code::resourceExhausted, 9}, {Code::internalError, 10},
    };
    for (const auto& [code, raw] : table) {
        EXPECT_EQ(rawValue(code), raw);
        EXPECT_EQ(vxRpcErrorCode(raw), code);
    }
    // Covers the gap, the first value past the end and two large ones. The low 32 bits of 2^32 are
    // 0, so narrowing before the lookup would wrongly give `unspecified`.
    for (uint64_t raw : {uint64_t(5), uint64_t(6), uint64_t(11), uint64_t(1) << 32, UINT64_MAX})
        EXPECT_FALSE(vxRpcErrorCode(raw)) << raw;
}

// An ok answer is field 11 with an empty body, and its mere presence counts: a malformed body or a
// varint in its place is accepted too. The identifier may also come after it, as in 58 00 08 04.
TEST(VXRpcResponse, OkAnswers) {
    EXPECT_EQ(VXRpc::okResponse(0), test::hexBytes("5A 00"));
    EXPECT_EQ(VXRpc::okResponse(7), test::hexBytes("08 07 5A 00"));
    struct Case {
        const char* name;
        Bytes bytes;
        // Nullopt means no ok answer. Zero is what a missing identifier, or one of another wire
        // type, reads as.
        std::optional<uint64_t> requestID;
    } cases[] = {
        {"built", VXRpc::okResponse(UINT64_MAX), UINT64_MAX},
        {"no identifier", test::hexBytes("5A 00"), 0},
        {"body is not looked at", test::hexBytes("08 03 5A 01 08"), 3},
        {"ok as a varint", test::hexBytes("58 00 08 04"), 4},
        {"identifier as fixed64", test::hexBytes("09 01 00 00 00 00 00 00 00 5A 00"), 0},
        {"no field 11", test::hexBytes("08 07 12 00"), std::nullopt},
        {"not protobuf", test::hexBytes("08 07 5A"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VXRpc::parseOk(c.bytes), c.requestID) << c.name;
}

// Code 0, an empty text and a false flag are left out, so the smallest error is 12 00. In the full
// case the body has 10 bytes: two for the code, six for the text with its two-byte "ã", and two
// for the flag.
TEST(VXRpcResponse, ErrorAnswers) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* hex;
    } cases[] = {
        {"unspecified, empty, not retryable", VXRpc::errorResponse(0, Code::unspecified, "", false),
         "12 00"},
        {"with identifier", VXRpc::errorResponse(3, Code::unspecified, "", false), "08 03 12 00"},
        {"everything", VXRpc::errorResponse(9, Code::notFound, "não", true),
         "08 09 12 0A 08 04 12 04 6E C3 A3 6F 18 01"},
        {"internal error", VXRpc::errorResponse(0, Code::internalError, "", false), "12 02 08 0A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.bytes, test::hexBytes(c.hex)) << c.name;

    // The flag was sent as true, and the answer still equals one spelled with identifier, code and
    // message alone.
    auto parsed = VXRpc::parseError(VXRpc::errorResponse(9, Code::notFound, "não", true));
    EXPECT_EQ(parsed, (VXRpc::ErrorResponse{9, Code::notFound, "não"}));

    // Handmade errors. A code without an assigned value becomes `unspecified` and the answer is
    // kept. The code is looked up in full width, so 2^32 + 1 does not pass for `invalidArgument`.
    struct Reading {
        const char* name;
        Bytes bytes;
        // Nullopt is expected when field 2 is absent or when the outer message or the error body
        // cannot be parsed.
        std::optional<VXRpc::ErrorResponse> expected;
    } readings[] = {
        {"code 5", field(2, test::hexBytes("08 05")),
         VXRpc::ErrorResponse{0, Code::unspecified, ""}},
        {"code 6", field(2, test::hexBytes("08 06"), 2),
         VXRpc::ErrorResponse{2, Code::unspecified, ""}},
        {"code 7", field(2, test::hexBytes("08 07")),
         VXRpc::ErrorResponse{0, Code::unimplemented, ""}},
        {"code 11", field(2, test::hexBytes("08 0B")),
         VXRpc::ErrorResponse{0, Code::unspecified, ""}},
        {"code 2^32 + 1", field(2, test::hexBytes("08 81 80 80 80 10")),
         VXRpc::ErrorResponse{0, Code::unspecified, ""}},
        {"code as fixed32", field(2, test::hexBytes("0D 04 00 00 00")),
         VXRpc::ErrorResponse{0, Code::unspecified, ""}},
        {"invalid UTF-8 message", field(2, test::hexBytes("12 02 61 C3")),
         VXRpc::ErrorResponse{0, Code::unspecified, "a\xEF\xBF\xBD"}},
        {"error as a varint", test::hexBytes("10 01"),
         VXRpc::ErrorResponse{0, Code::unspecified, ""}},
        {"body not protobuf", field(2, test::hexBytes("08")), std::nullopt},
        {"no field 2", VXRpc::okResponse(1), std::nullopt},
        {"not protobuf", test::hexBytes("12 03 08"), std::nullopt},
    };
    for (const auto& r : readings)
        EXPECT_EQ(VXRpc::parseError(r.bytes), r.expected) << r.name;
}

// Both writing and reading enforce the limit, and both count whole visible characters. Counting
// bytes would already shorten 512 copies of "ç", which take 1024 bytes.
TEST(VXRpcResponse, ErrorMessagesAreCutTo512Characters) {
    // Characters of one, several bytes and several code points (a family emoji joined by ZWJ).
    const char* characters[] = {"a", "ç", "e\xCC\x81", "👨‍👩‍👧"};
    for (const char* character : characters) {
        std::string cut = repeated(character, 512);
        // One below the limit, exactly at it, and well past it.
        for (size_t n : {511, 512, 600}) {
            std::string message = repeated(character, n);
            Bytes written = VXRpc::errorResponse(1, Code::invalidArgument, message, false);
            auto parsed = VXRpc::parseError(written);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->message, n > 512 ? cut : message) << character << " " << n;

            // A message from another writer is cut on reading as well.
            ProtoWriter w;
            // Writes the error by hand with the full text, bypassing the cut made by
            // errorResponse, so whatever shortening happens is the parser's.
            w.message(2, [&](ProtoWriter& body) { body.string(2, message); });
            auto theirs = VXRpc::parseError(w.bytes());
            ASSERT_TRUE(theirs);
            EXPECT_EQ(theirs->message, parsed->message);
        }
    }
}

// Encodes and reads display lists. Entries keep their order, and a single malformed entry is
// dropped while its neighbours survive; a list body that cannot be parsed gives no list at all.
TEST(VXRpcResponse, DisplayLists) {
    VXDisplay onlyActive;
    // Everything else stays at its default, so the encoded entry is 40 01, field 8 alone.
    onlyActive.active = true;
    const VXDisplay full{UINT32_MAX, "Tela embutida", 3024, 1964, 120, true, true};
    const VXDisplay other{2, "LG", 2560, 1440, 60, false, true};

    // An empty list still writes field 10. Without it the reader could not tell "no displays" from
    // an answer of another kind.
    EXPECT_EQ(VXRpc::listDisplaysResponse(0, {}), test::hexBytes("52 00"));
    const VXDisplay blank[] = {VXDisplay{}};
    // A display of default values takes part as an empty entry, 0A 00, so the number of displays
    // is preserved.
    EXPECT_EQ(VXRpc::listDisplaysResponse(0, blank), test::hexBytes("52 02 0A 00"));
    const VXDisplay active[] = {onlyActive};
    EXPECT_EQ(VXRpc::listDisplaysResponse(5, active), test::hexBytes("08 05 52 04 0A 02 40 01"));
    const VXDisplay two[] = {other, full};
    EXPECT_EQ(VXRpc::parseListDisplays(VXRpc::listDisplaysResponse(1, two)),
              (std::vector<VXDisplay>{other, full}));

    // Reuses `field` for a list entry, since entries are field 1 of the list. This works because
    // the request identifier is 0 and so not written; otherwise it would be a field 1 too and read
    // as an additional display of zeros.
    auto entry = [](const char* hex) { return field(1, test::hexBytes(hex)); };
    VXDisplay idSeven;
    idSeven.id = 7;
    // Expected result for oversized input: identifier 2^32 + 1 is cut to 1, a refresh rate of 2^64
    // - 1 to UINT32_MAX, and the flag value 5 counts as true.
    VXDisplay lowBits;
    lowBits.id = 1;
    lowBits.refreshHz = UINT32_MAX;
    lowBits.primary = true;

    struct Case {
        const char* name;
        Bytes bytes;
        // An empty vector is a list that was read and holds nothing; nullopt means that no list
        // could be read.
        std::optional<std::vector<VXDisplay>> expected;
    } cases[] = {
        {"malformed entry between two good ones",
         field(10, join({entry("08 07"), entry("08"), entry("40 01")})),
         std::vector<VXDisplay>{idSeven, onlyActive}},
        {"field 5 is ignored", field(10, entry("28 09 40 01")), std::vector<VXDisplay>{onlyActive}},
        {"entry as a varint is a display of zeros", field(10, test::hexBytes("08 05")),
         std::vector<VXDisplay>{VXDisplay{}}},
        {"numbers keep their low 32 bits, flags are non-zero",
         field(10, entry("08 81 80 80 80 10 30 FF FF FF FF FF FF FF FF FF 01 38 05")),
         std::vector<VXDisplay>{lowBits}},
        {"other fields of the list are ignored", field(10, test::hexBytes("12 02 08 07")),
         std::vector<VXDisplay>{}},
        {"empty list", field(10, {}), std::vector<VXDisplay>{}},
        {"list body not protobuf", field(10, test::hexBytes("0A 05")), std::nullopt},
        {"no field 10", VXRpc::okResponse(0), std::nullopt},
        {"not protobuf", test::hexBytes("52"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VXRpc::parseListDisplays(c.bytes), c.expected) << c.name;
}

} // namespace
} // namespace vx
