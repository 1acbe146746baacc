/*
 * Builds the file-sharing messages with their encoders, or by hand with ProtoWriter where a
 * builder would not produce the shape, then parses them and compares the result. Two policies run
 * through the tests: a bad chunk, acceptance or completion is refused whole as nullopt, while a
 * listing drops its bad entries and keeps the rest. The readers of requests are more lenient still
 * and leave checking to their caller. The tests share helpers but no state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VXWire/frame/Proto.h"
#include "VXWire/records/VXFiles.h"
#include "base/Hex.h"
#include "base/Text.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using test::repeat;

// The shared folder trusts these names to stay inside it.
TEST(VXFiles, SafeNames) {
    using namespace std::string_literals;
    // The length limit counts bytes, not characters: 85 three-byte euro signs make exactly 255.
    // The s suffix keeps the full length of a literal that holds a NUL; without it "a\0b" would
    // shrink to the safe name "a".
    const std::pair<std::string, bool> cases[] = {
        {"report.pdf", true},
        {"Relat\xC3\xB3rio final (1).pdf", true},
        {"archive.tar.gz", true},
        {"ends with a dot.", true},
        {"e\xCC\x81", true}, // e with a combining accent
        {repeat("a", 255), true},
        {repeat("\xE2\x82\xAC", 85), true}, // 85 three-byte characters: 255 bytes
        {repeat("a", 256), false},
        {repeat("\xE2\x82\xAC", 85) + "a", false}, // 256 bytes
        {"", false},
        {".", false},
        {"..", false},
        {"...", false},
        {".hidden", false},
        {"a/../b", false},
        {"../etc/passwd", false},
        {"/etc/passwd", false},
        {"dir/", false},
        {"..\\..\\boot.ini", false},
        {"a\\b", false},
        {"C:evil", false},
        {"a:b", false},
        {" lead", false},
        {"trail ", false},
        {"trail\n", false},
        {"\u00A0nbsp", false}, // no-break space (Zs) at the start
        {"wide\u3000", false}, // ideographic space at the end
        {"\u2028line", false}, // line separator at the start
        {"a\tb", false},
        {"a\0b"s, false},
        {"nul\0"s, false},
        {"del\x7F", false},
        {"a\u0085b", false},          // a control character
        {"evil\u202Etxt.exe", false}, // right-to-left override
        {"zero\u200Bwidth", false},   // zero width space, a format character
        {"\uFEFFbom", false},         // byte order mark
        {"soft\u00ADhyphen", false},  // soft hyphen
        {"isolate\u2066x", false},    // left-to-right isolate
        {"a\xFFz", false},            // not UTF-8
        {"\xC0\xAFpasswd", false},    // an overlong "/"
        {"x\xE0\x80\xAFy", false},    // another overlong "/"
        {"sur\xED\xA0\x80", false},   // a surrogate
    };
    for (const auto& [name, safe] : cases)
        EXPECT_EQ(VXFiles::isSafeName(name), safe) << hex(bytesOf(name));
}

TEST(VXFiles, AllowedSizes) {
    EXPECT_FALSE(VXFiles::isAllowedSize(0));
    EXPECT_TRUE(VXFiles::isAllowedSize(1));
    EXPECT_TRUE(VXFiles::isAllowedSize(268435456));
    EXPECT_FALSE(VXFiles::isAllowedSize(268435457));
    EXPECT_FALSE(VXFiles::isAllowedSize(UINT64_MAX));
}

TEST(VXFileChunk, EncodesAndParsesTheLimits) {
    VXFileChunk full{5, 0, Bytes(65536, 0x5A), false, {}};
    EXPECT_EQ(VXFileChunk::parse(full.encode()), full);

    VXFileChunk last{5, 65536, Bytes{1, 2, 3}, true, Bytes(32, 0xEE)};
    EXPECT_EQ(VXFileChunk::parse(last.encode()), last);

    VXFileChunk emptyLast{5, 0, {}, true, Bytes(32, 0x01)}; // an empty file's only chunk
    EXPECT_EQ(VXFileChunk::parse(emptyLast.encode()), emptyLast);

    // Each row breaks one rule: at most 65536 bytes of data, a transfer other than 0, and a hash
    // of exactly 32 bytes on the last chunk and none on the others. The last flag and the hash
    // must therefore agree in both directions.
    const VXFileChunk refused[] = {
        {5, 0, Bytes(65537, 0x5A), false, {}},
        {5, 0, Bytes(10, 0), true, Bytes(31, 0xEE)},
        {5, 0, Bytes(10, 0), true, Bytes(33, 0xEE)},
        {5, 0, Bytes(10, 0), true, {}},
        {5, 0, Bytes(10, 0), false, Bytes(32, 0xEE)},
        {5, 0, Bytes(10, 0), false, Bytes(1, 0xEE)},
        {0, 0, Bytes(10, 0), false, {}},
    };
    for (const VXFileChunk& chunk : refused)
        EXPECT_EQ(VXFileChunk::parse(chunk.encode()), std::nullopt)
            << chunk.transferID << " " << chunk.data.size() << " " << chunk.last << " "
            << chunk.sha256.size();

    // 08 05 is transfer 5; 1A 05 announces 5 bytes for field 3, but a single byte follows.
    EXPECT_EQ(VXFileChunk::parse(test::hexBytes("08 05 1A 05 01")), std::nullopt); // cut short
}

TEST(VXFileChunk, ReadsLenientlyWhereTheFormatAllows) {
    // Data of the wrong wire type reads as empty; the first occurrence of a field wins.
    ProtoWriter w;
    // Field 3 appears first as a varint, then as real bytes. The varint is the occurrence that
    // counts, so "second" is not picked up; likewise 9 stands and the later 10 is ignored.
    w.uint(1, 9);
    w.uint(3, 77);
    w.bytes(3, bytesOf("second"));
    w.uint(1, 10);
    auto chunk = VXFileChunk::parse(w.bytes());
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->transferID, 9u);
    EXPECT_TRUE(chunk->data.empty());
}

// Entry i carries i and i - 3, so entry 0 holds a zero and the first three hold -3, -2 and -1.
// Zero and negative numbers thus take part in the round trips.
std::vector<VXFileEntry> entries(size_t count) {
    std::vector<VXFileEntry> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back({"file" + std::to_string(i) + ".txt", i, int64_t(i) - 3});
    return out;
}

TEST(VXFileListing, CarriesAtMost500Entries) {
    auto many = entries(600);
    auto parsed = VXRpc::parseFileListing(VXRpc::fileListingResponse(3, many, "Suvo"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->requestID, 3u);
    EXPECT_EQ(parsed->entries, std::vector<VXFileEntry>(many.begin(), many.begin() + 500));
    EXPECT_EQ(parsed->folder, "Suvo");
}

TEST(VXFileListing, DropsUnsafeAndUnreadableEntries) {
    auto ten = entries(10);
    ten[4].name = "../../.ssh/id_ed25519";
    auto parsed = VXRpc::parseFileListing(VXRpc::fileListingResponse(0, ten, ""));
    ASSERT_TRUE(parsed);
    ten.erase(ten.begin() + 4);
    EXPECT_EQ(parsed->entries, ten);

    ProtoWriter w;
    // Field 23 is the listing, and its field 1 repeats once per entry. The first value announces 5
    // bytes and holds 1. Only ok.txt survives, and the two numbers it lacks read as 0.
    w.message(23, [](ProtoWriter& b) {
        b.bytes(1, test::hexBytes("0A 05 61")); // not protobuf
        b.uint(1, 5);                           // not a message
        b.message(1, [](ProtoWriter& e) { e.string(1, "ok.txt"); });
        b.message(1, [](ProtoWriter& e) { e.uint(2, 1); }); // no name
    });
    parsed = VXRpc::parseFileListing(w.bytes());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->entries, (std::vector<VXFileEntry>{{"ok.txt", 0, 0}}));
}

TEST(VXFileListing, ExaminesOnlyTheFirst500Values) {
    // The limit counts values looked at, not entries kept. With 500 unsafe names in front, the
    // good entry in place 501 is not reached, and the result is an empty listing, not a failure.
    std::vector<VXFileEntry> list(500, VXFileEntry{"a/b", 1, 1});
    list.push_back({"late.txt", 1, 1});
    // The builder would stop at 500: write the 501st by hand.
    ProtoWriter w;
    w.message(23, [&](ProtoWriter& b) {
        for (const auto& e : list)
            b.message(1, [&](ProtoWriter& m) { m.string(1, e.name); });
    });
    auto parsed = VXRpc::parseFileListing(w.bytes());
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->entries.empty());
}

TEST(VXFileListing, RefusesWhatIsNotAListing) {
    EXPECT_FALSE(VXRpc::parseFileListing(VXRpc::listFiles(1)));           // field 22, a request
    EXPECT_FALSE(VXRpc::parseFileListing(test::hexBytes("BA 01 02 0A"))); // body cut short
    EXPECT_FALSE(VXRpc::parseFileListing(test::hexBytes("08")));
    // A listing field of another wire type is an empty listing.
    auto empty = VXRpc::parseFileListing(test::hexBytes("08 04 B8 01 01"));
    // B8 01 is the tag of field 23 as a varint (23 * 8 + 0 = 184); a real listing starts with BA
    // 01 (186). The request identifier 4 is still read.
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (VXRpc::FileListing{4, {}, ""}));
}

TEST(VXFileListing, CutsTheFolderNameToWholeCharacters) {
    const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"; // one character, 8 bytes
    // The limit counts characters as a reader sees them: 64 thumbs are 128 code points and 512
    // bytes. A cut by code points or bytes could part a thumb from its skin tone.
    auto parsed = VXRpc::parseFileListing(VXRpc::fileListingResponse(1, {}, repeat(thumb, 70)));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->folder, repeat(thumb, 64));
    parsed = VXRpc::parseFileListing(VXRpc::fileListingResponse(1, {}, "Pasta\xFF"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->folder, "Pasta\xEF\xBF\xBD");
}

TEST(VXFileAccept, ParsesOnlyUsableAcceptances) {
    VXFileAccept accept{77, 1000, "foto.heic"};
    Bytes wire = VXRpc::fileAcceptResponse(12, accept);
    EXPECT_EQ(VXRpc::parseFileAccept(wire), std::pair(uint64_t(12), accept));

    // An acceptance needs a non-zero transfer, a size from 1 to 268435456 and a safe name; one bad
    // value refuses the whole message.
    const VXFileAccept refused[] = {
        {0, 1000, "foto.heic"}, {77, 0, "foto.heic"},       {77, 268435457, "foto.heic"},
        {77, 1000, ".profile"}, {77, 1000, "../foto.heic"}, {77, 1000, ""},
    };
    for (const auto& a : refused)
        EXPECT_EQ(VXRpc::parseFileAccept(VXRpc::fileAcceptResponse(12, a)), std::nullopt)
            << a.transferID << " " << a.size << " " << a.name;
    EXPECT_EQ(VXRpc::parseFileAccept(VXRpc::fileDoneResponse({77, "foto.heic", ""})), std::nullopt);
}

TEST(VXFileDone, ParsesWithoutARequestIdentifier) {
    Bytes wire = VXRpc::fileDoneResponse({9, "a.txt", ""});
    // ca01 09: field 25 of 9 bytes, no request identifier; 0809: transfer 9; 1205...: the name.
    EXPECT_EQ(hex(wire), "ca010908091205612e747874");
    auto done = VXRpc::parseFileDone(wire);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->error.empty());
    EXPECT_EQ(*done, (VXFileDone{9, "a.txt", ""}));

    const std::string accented = "e\xCC\x81"; // one character, 3 bytes
    // Name and error have separate limits, 255 and 256, both in characters: 255 accented letters
    // are 765 bytes. The error has 300 characters, so its accented end is cut off.
    done = VXRpc::parseFileDone(
        VXRpc::fileDoneResponse({9, repeat(accented, 300), repeat("x", 299) + accented}));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->name, repeat(accented, 255));
    EXPECT_EQ(done->error, repeat("x", 256));

    EXPECT_EQ(VXRpc::parseFileDone(test::hexBytes("CA 01 03 08")), std::nullopt);
    EXPECT_EQ(VXRpc::parseFileDone(VXRpc::listFiles(1)), std::nullopt);
}

TEST(VXFileRequests, BuildsTheThreeRequests) {
    // A request identifier of 0 is left out, but the empty body of field 22 (b201 00) is still
    // written, since its presence tells which request this is.
    EXPECT_EQ(hex(VXRpc::listFiles(0)), "b20100");
    EXPECT_EQ(hex(VXRpc::listFiles(7)), "0807b20100");
    // 0801: request 1; ba01 06: field 23 of 6 bytes; 0a0161: name "a"; 10ac02: size 300.
    EXPECT_EQ(hex(VXRpc::fileOffer(1, "a", 300)), "0801ba01060a016110ac02");
    // Zero and empty values vanish from the body too. Field 23 is an offer in a request and a
    // listing in a response, so a reader must know which it holds.
    EXPECT_EQ(hex(VXRpc::fileOffer(0, "", 0)), "ba0100");
    EXPECT_EQ(hex(VXRpc::fileGet(2, "b")), "0802c201030a0162");
}

TEST(VXFileRequests, HostReadsNamesCutAndUnchecked) {
    // Takes the numbered body out of a request, in the form the readers below accept. The checks
    // are EXPECT because ASSERT cannot be used in a function that returns a value.
    auto body = [](const Bytes& request, int64_t field) {
        auto m = ProtoMessage::parse(request);
        EXPECT_TRUE(m);
        auto sub = m->sub(field);
        EXPECT_TRUE(sub && *sub);
        return **sub;
    };
    const std::string accented = "a\xCC\x81"; // one character, 3 bytes
    auto offer = VXRpc::readFileOffer(body(VXRpc::fileOffer(1, repeat(accented, 1500), 99), 23));
    EXPECT_EQ(offer, (VXRpc::FileOffer{repeat(accented, 1024), 99}));

    // Checking is the shared folder's job, so an unsafe name arrives as sent.
    EXPECT_EQ(VXRpc::readFileGet(body(VXRpc::fileGet(1, "../x"), 24)), "../x");
    EXPECT_EQ(VXRpc::readFileGet(body(VXRpc::fileGet(1, "bad\xFF"), 24)), "bad\xEF\xBF\xBD");

    ProtoWriter mistyped; // size as bytes, no name
    // A mistyped size reads as 0 and a missing name as empty. The reader still returns an offer,
    // so its caller has to check both values.
    mistyped.bytes(2, Bytes{1});
    EXPECT_EQ(VXRpc::readFileOffer(*ProtoMessage::parse(mistyped.bytes())),
              (VXRpc::FileOffer{"", 0}));
}

} // namespace
} // namespace vx
