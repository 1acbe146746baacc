// Control messages against an outside protobuf implementation: requests built by the Python
// protobuf library from data/control.proto must parse as the requests meant, and that library
// must read our answers as the fields we mean.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VXWire/frame/VXRpcRequest.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using R = VXRpcRequest;

// Fixture that gives every test its own directory of Python classes generated from the proto
// files, plus a way to run the interop script against them. googletest builds a new fixture for
// each test, so the interpreter search and the protoc run are repeated each time.
class VXRpcInterop : public ::testing::Test {
protected:
    // Missing tools skip the test, but a failing protoc run is a real failure, since it means the
    // proto files no longer compile. Either way the test body does not run, so bodies can rely on
    // python_ and the generated classes.
    void SetUp() override {
        if (!test::haveProgram("protoc")) GTEST_SKIP() << "protoc is not installed";
        // The first interpreter that has the protobuf library (a private Python on PATH may lack
        // the system's packages).
        for (std::string candidate : {"python3", "/usr/bin/python3"}) {
            // Importing the library is the actual check, as an interpreter can exist without it;
            // the import error of an unsuitable candidate is silenced.
            if (test::run(candidate + " -c 'import google.protobuf' 2>/dev/null").status == 0) {
                python_ = candidate;
                break;
            }
        }
        if (python_.empty()) GTEST_SKIP() << "no python3 with the protobuf library";
        std::string data = VX_TEST_DATA;
        auto compiled =
            test::run("protoc --python_out=" + test::shellQuote(dir_.path().string()) +
                      " --proto_path=" + test::shellQuote(data) + " control.proto pairing.proto");
        ASSERT_EQ(compiled.status, 0);
    }

    // Runs the script with the generated classes' directory and a mode, hands it the input and
    // returns its output. A nonzero exit is recorded without ending the test, so callers still
    // compare whatever was printed. The mode goes into the shell command unquoted and must be a
    // plain word.
    std::string interop(const std::string& mode, std::string_view input = {}) {
        std::string script = std::string(VX_TEST_DATA) + "/control_interop.py";
        auto result = test::run(python_ + " " + test::shellQuote(script) + " " +
                                    test::shellQuote(dir_.path().string()) + " " + mode,
                                input);
        EXPECT_EQ(result.status, 0) << mode;
        return result.out;
    }

    test::TempDir dir_;
    // Command of the chosen interpreter; empty until SetUp finds one that can import protobuf.
    std::string python_;
};

TEST_F(VXRpcInterop, ParsesRequestsBuiltByTheirWriter) {
    std::vector<std::string> many;
    for (int i = 0; i < 32; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "c%02d", i);
        many.push_back(name);
    }
    // Marks the length limit for capability names. The 65-byte entry is erased again two lines
    // below while the 64-byte one stays, so the expected list is c00 to c04, the 64 y's, then c07
    // to c31: 31 names.
    many[5] = std::string(65, 'x');
    many[6] = std::string(64, 'y');
    many.erase(many.begin() + 5);
    const Bytes mac{2, 0, 0, 0, 0, 1};

    // Keyed by the name the script prints, so its output order does not matter. The values probe
    // the edges: request identifiers 0 and UINT64_MAX, an empty capability name, non-ASCII text
    // and a file size that does not fit in 32 bits.
    const std::map<std::string, std::pair<uint64_t, VXRpcRequest>> expected{
        {"listDisplays", {1, R::ListDisplays{}}},
        {"keyframeIDR", {2, R::RequestKeyframeIDR{3}}},
        {"keyframe", {UINT64_MAX, R::RequestKeyframe{UINT32_MAX}}},
        {"selectDisplay", {0, R::SelectDisplay{7}}},
        {"capabilities", {3, R::ClientCapabilities{{"media.delta.v1", "", "ção.v1"}, 1, 2}}},
        {"manyCapabilities", {4, R::ClientCapabilities{many, 0, 0}}},
        {"wakeRelay", {5, R::WakeRelay{mac}}},
        {"systemGesture", {6, R::SystemGesture{VXSystemGesture::apps}}},
        {"listFiles", {7, R::ListFiles{}}},
        {"fileOffer", {8, R::FileOffer{"relatório.pdf", 1234567890123}}},
        {"fileGet", {9, R::FileGet{"foto.heic"}}},
        {"clipboardSet",
         {10, R::ClipboardSet{VXClipboardItem(std::string(VXClipboardItem::mimeText),
                                              bytesOf("olá"), 5)}}},
        {"pairing", {11, R::Pairing{VXPairingStep::confirm(true)}}},
        {"rendezvousGrant", {12, R::RendezvousGrant{}}},
        {"tileCacheInventory",
         {13, VXTileInventory{VXTileBloom::make({1, 2, 3, 4, 5, 6, 7, 8}, 7), 3}}},
        {"semanticAction",
         {14, R::SemanticAction{VXSemanticAction{9, 4, VXSemanticAction::Kind::focus}}}},
    };

    // The output is read as pairs of name and hex separated by whitespace. An empty hex field
    // would make the next name be taken as bytes, so every request has to encode to at least one
    // byte.
    std::istringstream lines(interop("requests"));
    std::string name, hexText;
    size_t seen = 0;
    while (lines >> name >> hexText) {
        ++seen;
        auto bytes = parseHex(hexText);
        ASSERT_TRUE(bytes) << name;
        auto parsed = VXRpcRequest::parse(*bytes);
        ASSERT_TRUE(parsed) << name;
        auto it = expected.find(name);
        ASSERT_NE(it, expected.end()) << name;
        EXPECT_EQ(parsed->first, it->second.first) << name;
        EXPECT_EQ(parsed->second, it->second.second) << name;
    }
    // The loop checks only what was printed; without this count, a script that printed nothing
    // would pass.
    EXPECT_EQ(seen, expected.size());
}

TEST_F(VXRpcInterop, TheirReaderDecodesOurAnswers) {
    // The second display holds defaults in everything but its identifier. Proto3 leaves defaults
    // off the wire, so the reader must show only id: 4294967295 for it.
    const VXDisplay displays[] = {{1, "Tela embutida", 3024, 1964, 120, true, true},
                                  {UINT32_MAX, "", 0, 0, 0, false, false}};
    struct Case {
        const char* name;
        Bytes bytes;
        const char* text;
    } cases[] = {
        {"ok0", VXRpc::okResponse(0), "ok { }"},
        {"ok7", VXRpc::okResponse(7), "request_id: 7 ok { }"},
        {"errorEmpty", VXRpc::errorResponse(0, VXRpcErrorCode::unspecified, "", false),
         "error { }"},
        {"errorFull",
         VXRpc::errorResponse(UINT64_MAX, VXRpcErrorCode::notFound, "arquivo não encontrado", true),
         "request_id: 18446744073709551615 error { code: ERROR_CODE_NOT_FOUND message: \"arquivo "
         "não encontrado\" retryable: true }"},
        {"errorUnimplemented", VXRpc::errorResponse(1, VXRpcErrorCode::unimplemented, "", false),
         "request_id: 1 error { code: ERROR_CODE_UNIMPLEMENTED }"},
        {"errorInternal", VXRpc::errorResponse(1, VXRpcErrorCode::internalError, "", false),
         "request_id: 1 error { code: ERROR_CODE_INTERNAL_ERROR }"},
        {"displaysEmpty", VXRpc::listDisplaysResponse(2, {}), "request_id: 2 displays { }"},
        {"displays", VXRpc::listDisplaysResponse(3, displays),
         "request_id: 3 displays { display { id: 1 name: \"Tela embutida\" width_px: 3024 "
         "height_px: 1964 refresh_hz: 120 primary: true active: true } display { id: 4294967295 "
         "} }"},
    };
    // Each case adds one input line, name and hex, and one expected line, name and text. The whole
    // output is compared at once, so the script must answer every line in the same order and print
    // nothing else.
    std::string input;
    std::string expected;
    for (const auto& c : cases) {
        input += std::string(c.name) + " " + hex(c.bytes) + "\n";
        expected += std::string(c.name) + ": " + c.text + "\n";
    }
    EXPECT_EQ(interop("responses", input), expected);
}

} // namespace
} // namespace vx
