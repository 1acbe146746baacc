// protoc, reading with an outside description of the messages (data/records.proto), must see the
// file-transfer and semantic messages as we mean them; and our parsers must read what protoc
// writes from the same description.
#include <gtest/gtest.h>

#include <string>

#include "VXWire/frame/Proto.h"
#include "VXWire/records/VXFiles.h"
#include "VXWire/records/VXSemanticSnapshot.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

// Lets protoc judge the file-transfer and semantic messages in both directions. Each test first
// encodes a message of ours, has decode() turn it into text format and compares that text exactly;
// then it writes text format by hand, has encode() turn it into bytes and checks what our parser
// makes of them. Both helpers meet in protoc(), which builds the command line from the mode and
// the message type. The fixture skips the tests where protoc is not installed.
std::string protoc(const std::string& mode, const std::string& message, std::string_view input) {
    std::string command = "protoc --proto_path=" + test::shellQuote(VX_TEST_DATA) + " --" + mode +
                          "=vxcheck." + message + " records.proto";
    // The message goes in on standard input, so binary bytes and the quotes of text format need no
    // shell quoting; only the path does.
    auto result = test::run(command, input);
    // An ASSERT needs a function returning void, so a failed run is only recorded here and the
    // caller still gets whatever protoc printed.
    EXPECT_EQ(result.status, 0) << command;
    return result.out;
}

// Fields that hold zero, false or an empty string have no line in the expected texts below.
std::string decode(const std::string& message, const Bytes& bytes) {
    return protoc("decode", message, textOf(bytes));
}

// Text format does not care about line breaks or indentation between fields, so the callers can
// lay out their raw strings freely.
Bytes encode(const std::string& message, std::string_view textFormat) {
    return bytesOf(protoc("encode", message, textFormat));
}

class RecordsInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so the tests need no check of
        // their own.
        if (!test::haveProgram("protoc")) GTEST_SKIP() << "protoc is not installed";
    }
};

TEST_F(RecordsInterop, FileListingAsProtocReadsIt) {
    const VXFileEntry entries[] = {
        {"Relat\xC3\xB3rio.pdf", 1234567, 1700000000},
        {"antes.txt", 0, -86400}, // before 1970: a two's-complement varint
    };
    // protoc prints bytes beyond ASCII in octal: C3 B3 comes out as \303\263. The second entry has
    // no size line because its size is 0.
    EXPECT_EQ(decode("HostMessage", VXRpc::fileListingResponse(42, entries, "Suvo")),
              "request_id: 42\n"
              "file_listing {\n"
              "  entry {\n"
              "    name: \"Relat\\303\\263rio.pdf\"\n"
              "    size: 1234567\n"
              "    modified_unix: 1700000000\n"
              "  }\n"
              "  entry {\n"
              "    name: \"antes.txt\"\n"
              "    modified_unix: -86400\n"
              "  }\n"
              "  folder: \"Suvo\"\n"
              "}\n");

    auto parsed = VXRpc::parseFileListing(encode("HostMessage", R"(
        request_id: 9
        file_listing {
          entry { name: "a.txt" size: 3 modified_unix: -5 }
          entry { name: "../b.txt" size: 4 }
          entry { name: "c" }
          folder: "Downloads"
        })"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->requestID, 9u);
    // The entry "../b.txt" is dropped while its neighbours stay, so a refused name does not cost
    // the listing. "c" has neither size nor time and reads as 0 for both.
    EXPECT_EQ(parsed->entries, (std::vector<VXFileEntry>{{"a.txt", 3, -5}, {"c", 0, 0}}));
    EXPECT_EQ(parsed->folder, "Downloads");
}

TEST_F(RecordsInterop, FileChunkAsProtocReadsIt) {
    // A chunk in the middle has no digest; neither last nor sha256 shows up in its text.
    VXFileChunk middle{7, 65536, bytesOf("abc"), false, {}};
    EXPECT_EQ(decode("FileChunk", middle.encode()),
              "transfer_id: 7\noffset: 65536\ndata: \"abc\"\n");

    // The data bytes 00 and FF are not text and must pass unchanged. 0xAB is 171, octal 253, hence
    // the 32 repeats of \253 in the expected digest.
    VXFileChunk last{7, 131072, Bytes{0x00, 0xFF}, true, Bytes(32, 0xAB)};
    EXPECT_EQ(
        decode("FileChunk", last.encode()),
        "transfer_id: 7\noffset: 131072\ndata: \"\\000\\377\"\nlast: true\nsha256: \"" +
            [] {
                std::string s;
                for (int i = 0; i < 32; ++i)
                    s += "\\253";
                return s;
            }() +
            "\"\n");

    // The quote stays open until the encode() call closes it. protoc reads each \001 escape as one
    // byte, which gives a digest of 32 bytes.
    std::string digest = "sha256: \"";
    for (int i = 0; i < 32; ++i)
        digest += "\\001";
    auto parsed = VXFileChunk::parse(
        encode("FileChunk", "transfer_id: 3 offset: 5 data: \"xyz\" last: true " + digest + "\""));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (VXFileChunk{3, 5, bytesOf("xyz"), true, Bytes(32, 0x01)}));
}

TEST_F(RecordsInterop, SemanticSnapshotAsProtocReadsIt) {
    // The second element sits at x 0, y 0 with an empty label, so these three have no line in the
    // text; its full size of 65535 by 65535 is the largest that fits.
    VXSemanticSnapshot snapshot{
        12,
        {
            {1, "button", {100, 200, 3000, 400}, "Salvar", VXSemanticElement::enabled},
            {2, "secure_field", {0, 0, 65535, 65535}, "", 3},
        }};
    EXPECT_EQ(decode("HostMessage", snapshot.rpcResponse()), "semantic_snapshot {\n"
                                                             "  generation: 12\n"
                                                             "  element {\n"
                                                             "    id: 1\n"
                                                             "    role: \"button\"\n"
                                                             "    x: 100\n"
                                                             "    y: 200\n"
                                                             "    w: 3000\n"
                                                             "    h: 400\n"
                                                             "    label: \"Salvar\"\n"
                                                             "    state: 1\n"
                                                             "  }\n"
                                                             "  element {\n"
                                                             "    id: 2\n"
                                                             "    role: \"secure_field\"\n"
                                                             "    w: 65535\n"
                                                             "    h: 65535\n"
                                                             "    state: 3\n"
                                                             "  }\n"
                                                             "}\n");

    // The clamp comes before the bounds check: 70000 becomes 65535, and 10 + 65535 = 65545 is past
    // the edge at 65535. One such element costs the whole snapshot, not just itself.
    auto parsed = VXSemanticSnapshot::parse(encode("HostMessage", R"(
        semantic_snapshot {
          generation: 4
          element { id: 9 role: "link" x: 10 y: 20 w: 70000 h: 5 label: "Ajuda" state: 4 }
        })"));
    ASSERT_FALSE(parsed) << "x 10 with a width clamped to 65535 leaves the display";
    // Without x the same element starts at 0, and 0 + 65535 just fits. The second element has only
    // a role; its missing numbers read as 0, and an id of 0 is accepted.
    parsed = VXSemanticSnapshot::parse(encode("HostMessage", R"(
        semantic_snapshot {
          generation: 4
          element { id: 9 role: "link" y: 20 w: 70000 h: 5 label: "Ajuda" state: 4 }
          element { role: "other" }
        })"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed,
              (VXSemanticSnapshot{
                  4, {{9, "link", {0, 20, 65535, 5}, "Ajuda", 4}, {0, "other", {}, "", 0}}}));
}

TEST_F(RecordsInterop, SemanticActionAsProtocReadsIt) {
    // The tag is made of the generation and the element, here 7 and 42; the request number 5 has
    // no part in it.
    VXSemanticAction action{7, 42, VXSemanticAction::Kind::focus};
    EXPECT_EQ(decode("DeviceRequest", action.rpcRequest(5)), "request_id: 5\n"
                                                             "tag: \"sem-7-42\"\n"
                                                             "semantic_action {\n"
                                                             "  generation: 7\n"
                                                             "  element_id: 42\n"
                                                             "  kind: FOCUS\n"
                                                             "}\n");

    auto request = ProtoMessage::parse(
        encode("DeviceRequest",
               "request_id: 1 semantic_action { generation: 3 element_id: 8 kind: PRESS }"));
    ASSERT_TRUE(request);
    // Field 21 holds semantic_action. The result of sub() has two layers, and both must hold a
    // value before the double dereference below.
    auto body = request->sub(21);
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(VXSemanticAction::read(**body),
              (VXSemanticAction{3, 8, VXSemanticAction::Kind::press}));
}

} // namespace
} // namespace vx
