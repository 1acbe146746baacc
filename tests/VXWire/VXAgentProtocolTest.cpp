/*
 * Pins the bytes of agent requests and the reading of server messages, first against hex written
 * by hand and then against protoc. requestCases() serves both request tests: one compares encode()
 * with the listed hex, the other has protoc encode the same request from text and compares the
 * results. On the server side, decode() can fail with a ProtoError, succeed with nothing, or give
 * a message, and the tables keep these three outcomes apart. The last tests cover the session
 * reader and the mapping between raw numbers, states and labels.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "VXWire/rendezvous/VXAgentProtocol.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Message = VXAgentServerMessage;
using Result = Message::Result;
using EventKind = Message::EventKind;

// The outside toolchain's view of the same messages (tests/VXWire/data/agents.proto).
// One protoc per text, all from one shell.
std::vector<test::CommandResult> protoc(const std::string& mode,
                                        const std::vector<std::string>& inputs) {
    // The callers pair outs[i] with cases[i], so the commands must keep the order of the inputs.
    std::vector<test::Command> commands;
    for (const std::string& input : inputs)
        commands.push_back(
            {"protoc " + mode + " --proto_path=" + test::shellQuote(VX_TEST_DATA) + " agents.proto",
             input});
    return test::runAll(commands);
}

// Builds the expected value for a message with field 1 set; event() does the same for field 2.
Message response(uint64_t requestID, Result result) {
    return {Message::Response{requestID, std::move(result)}};
}
Message event(std::string sessionID, uint64_t seq, uint64_t atMs, EventKind kind) {
    return {Message::Event{std::move(sessionID), seq, atMs, std::move(kind)}};
}

// hex and text describe the same request in two notations, so a changed row must change both. A
// requestID of 0 and an empty key stand for fields that are not written.
struct RequestCase {
    VXAgentRequest request;
    uint64_t requestID;
    std::string key;
    std::string hex;
    std::string text; // protobuf text format of the same request, for protoc --encode
};

// A tag is the field number times 8 plus the wire type: 5a is 11 * 8 + 2, a length-delimited field
// 11. The body that names the kind of request is written even when empty, as in 5200 and 5a00, or
// the receiver could not tell what is asked. Inside a body, empty strings, a false approve and a
// sequence of 0 are left out.
std::vector<RequestCase> requestCases() {
    // Varints put the low seven bits first: 300 is ac 02, that is 44 + 2 * 128. UINT64_MAX takes
    // the full ten bytes, nine ff and a final 01.
    return {
        {VXAgentRequest::list(), 0, "", "5200", "list {}"},
        {VXAgentRequest::list(), 3, "k", "080312016b5200",
         "request_id: 3 idempotency_key: \"k\" list {}"},
        {VXAgentRequest::start("p", "q"), 0, "", "5a060a0170120171",
         "start { provider: \"p\" project: \"q\" }"},
        {VXAgentRequest::start("", ""), 0, "", "5a00", "start {}"},
        {VXAgentRequest::sendPrompt("s", "a\xC3\xA7\xC3\xA3o"), 1, "",
         "0801620b0a01731206"
         "61c3a7c3a36f",
         "request_id: 1 send_prompt { session_id: \"s\" text: \"a\xC3\xA7\xC3\xA3o\" }"},
        {VXAgentRequest::resolve("s", "a", false), 0, "", "6a060a0173120161",
         "resolve { session_id: \"s\" approval_id: \"a\" }"},
        {VXAgentRequest::resolve("s", "a", true), 0, "", "6a080a01731201611801",
         "resolve { session_id: \"s\" approval_id: \"a\" approve: true }"},
        {VXAgentRequest::subscribe("s", 0), 0, "", "72030a0173", "subscribe { session_id: \"s\" }"},
        {VXAgentRequest::subscribe("s", 300), 0, "", "72060a017310ac02",
         "subscribe { session_id: \"s\" from_event_seq: 300 }"},
        {VXAgentRequest::stop("s"), UINT64_MAX, "idem-1",
         "08ffffffffffffffffff011206"
         "6964656d2d317a030a0173",
         "request_id: 18446744073709551615 idempotency_key: \"idem-1\" stop { session_id: \"s\" "
         "}"},
    };
}

TEST(VXAgentRequest, EncodesTheListedBytes) {
    for (const RequestCase& c : requestCases())
        EXPECT_EQ(hex(c.request.encode(c.requestID, c.key)), c.hex) << c.text;
}

TEST(VXAgentRequest, MatchesWhatProtocWritesForTheSameRequest) {
    if (!test::haveProgram("protoc")) GTEST_SKIP() << "protoc is not installed";
    const auto cases = requestCases();
    std::vector<std::string> texts;
    for (const RequestCase& c : cases)
        texts.push_back(c.text);
    auto outs = protoc("--encode=vxtest.AgentRequest", texts);
    for (size_t i = 0; i < cases.size(); ++i) {
        const RequestCase& c = cases[i];
        // Stops at the first text protoc rejects, since comparing its output would only add a
        // misleading difference.
        ASSERT_EQ(outs[i].status, 0) << c.text;
        // The bytes must be equal, not just the meaning, so field order and omitted defaults have
        // to agree with protoc as well.
        EXPECT_EQ(hex(bytesOf(outs[i].out)), hex(c.request.encode(c.requestID, c.key))) << c.text;
    }
}

// To read a row: in 0a020805, 0a opens field 1, the response, 02 is its length, and 08 05 is
// request number 5. The spaces in the hex only group the bytes.
TEST(VXAgentServerMessage, DecodesTheListedCases) {
    struct Case {
        const char* why;
        const char* bytes;
        std::optional<Message> message; // nothing: absent
    };
    // The state keeps its default here: the row using this session sends state 9, which names no
    // state, and must give the same session as one that sends none.
    const VXAgentSession stateNine = [] {
        VXAgentSession s;
        s.sessionID = "s";
        return s;
    }();
    // Field 1 decides first: when it is there the message is a response, even if it is a varint,
    // and the event body stays closed, so the truncated 0a05 inside it does no harm. Within a
    // response, the error in field 2 beats a result in field 10. A code too large for int64_t is
    // clamped to its maximum instead of turning negative.
    const std::vector<Case> cases{
        {"empty input", "", std::nullopt},
        {"neither field 1 nor 2", "1803", std::nullopt},
        {"both fields: a response", "0a020807 1200", response(7, {Result::Unknown{}})},
        {"event body not opened when field 1 is there", "0a00 12020a05",
         response(0, {Result::Unknown{}})},
        {"response with only its id", "0a020805", response(5, {Result::Unknown{}})},
        {"response field not length-delimited", "0803", response(0, {Result::Unknown{}})},
        {"fields 10 and 2: error wins", "0a06 5200 12020801", response(0, {Result::Error{1, ""}})},
        {"error code 2^64-1 clamps", "0a11 120f 08ffffffffffffffffff01 12026f69",
         response(0, {Result::Error{std::numeric_limits<int64_t>::max(), "oi"}})},
        {"ok", "0a04 0809 6200", response(9, {Result::Ok{}})},
        {"session with state 9", "0a07 5a05 2809 220173",
         response(0, {Result::Session{stateNine}})},
        {"empty sessions list", "0a02 5200", response(0, {Result::Sessions{}})},
        {"state 7", "1202 5007", event("", 0, 0, {EventKind::StateChanged{}})},
        {"state 4", "1202 5004",
         event("", 0, 0, {EventKind::StateChanged{VXAgentState::approval}})},
        {"state 2^32+2", "1206 5082808080 10",
         event("", 0, 0, {EventKind::StateChanged{VXAgentState::unspecified}})},
        {"state as bytes", "1203 520104", event("", 0, 0, {EventKind::StateChanged{}})},
        {"notice", "1204 6a026f69", event("", 0, 0, {EventKind::Notice{"oi"}})},
        {"notice not UTF-8", "1203 6a01ff", event("", 0, 0, {EventKind::Notice{"\uFFFD"}})},
        {"event without a kind", "1205 0a0173 1001", event("s", 1, 0, {EventKind::Unknown{}})},
    };
    for (const Case& c : cases) {
        auto decoded = Message::decode(test::hexBytes(c.bytes));
        ASSERT_TRUE(decoded) << c.why << ": " << describe(decoded.error());
        // What decode() returns on success is itself optional, so input with neither field
        // compares equal to nullopt; that differs from the failure asserted above.
        EXPECT_EQ(*decoded, c.message) << c.why;
    }
}

// Once a body is opened, an error at any depth listed here becomes the error of the whole message,
// with no partial result. This is the counterpart of the unopened event body in the test above.
TEST(VXAgentServerMessage, MalformedBodiesItOpensFailTheWholeMessage) {
    struct Case {
        const char* why;
        const char* bytes;
        ProtoError error;
    };
    // In the sessions row the first session, 220173, is complete, but the second holds only 0a05,
    // which announces five bytes and has none; the good one is not handed out either. The byte 0b
    // is field 1 with wire type 3, a group, which the reader refuses by its type.
    for (const Case& c : {
             Case{"top level", "0a05", ProtoError::truncated()},
             Case{"group wire type", "0b", ProtoError::badWireType(3)},
             Case{"response body", "0a02 0a05", ProtoError::truncated()},
             Case{"event body", "1202 5a05", ProtoError::truncated()},
             Case{"error body", "0a04 12020a05", ProtoError::truncated()},
             Case{"one malformed session among good ones", "0a0b 5209 0a03220173 0a020a05",
                  ProtoError::truncated()},
             Case{"single session", "0a04 5a020a05", ProtoError::truncated()},
             Case{"output body", "1204 5a020a05", ProtoError::truncated()},
             Case{"approval body", "1204 62020b00", ProtoError::badWireType(3)},
         }) {
        auto decoded = Message::decode(test::hexBytes(c.bytes));
        ASSERT_FALSE(decoded) << c.why;
        EXPECT_EQ(decoded.error(), c.error) << c.why;
    }
}

TEST(VXAgentServerMessage, ReadsWhatProtocWrites) {
    if (!test::haveProgram("protoc")) GTEST_SKIP() << "protoc is not installed";
    // The values follow the order of the struct, where the title comes before the state; the text
    // below names its fields and may list them in another order. UINT64_MAX checks that the time
    // is not squeezed through a signed type.
    VXAgentSession first{"agent-1",      "prov",
                         "/home/u/proj", "s-1",
                         "Revis\u00e3o", VXAgentState::running,
                         UINT64_MAX,     {"prompt", "shell"}};
    // Sets only two fields, so the comparison also shows that the others stay at their defaults
    // when the wire lacks them.
    VXAgentSession second;
    second.sessionID = "s-2";
    second.state = VXAgentState::done;

    struct Case {
        std::string text;
        Message message;
    };
    // These are raw strings, so \000\377 reaches protoc as escapes and becomes the bytes 00 FF. An
    // empty output {} must still read as Output and not as Unknown, because the presence of the
    // field chooses the kind. The notice row has no seq or at_ms, and both read as 0.
    const std::vector<Case> cases{
        {R"(response { request_id: 12 sessions {
             session { agent_id: "agent-1" provider: "prov" project: "/home/u/proj"
                       session_id: "s-1" state: 2 last_event_at_ms: 18446744073709551615
                       capability: "prompt" capability: "shell" title: "Revisão" }
             session { session_id: "s-2" state: 6 } } })",
         response(12, {Result::Sessions{{first, second}}})},
        {R"(response { request_id: 1 session { session_id: "s-2" state: 6 } })",
         response(1, {Result::Session{second}})},
        {R"(response { request_id: 2 error { code: 404 message: "sessão não existe" } })",
         response(2, {Result::Error{404, "sessão não existe"}})},
        {R"(response { request_id: 3 ok {} })", response(3, {Result::Ok{}})},
        {R"(event { session_id: "s-1" seq: 7 at_ms: 1700000000123
                    output { data: "\000\377ok" truncated: true } })",
         event("s-1", 7, 1700000000123, {EventKind::Output{test::hexBytes("00FF6F6B"), true}})},
        {R"(event { session_id: "s-1" seq: 8 output {} })",
         event("s-1", 8, 0, {EventKind::Output{}})},
        {R"(event { session_id: "s-1" seq: 9
                    approval_requested { id: "ap-1" summary: "rm -rf build" } })",
         event("s-1", 9, 0, {EventKind::ApprovalRequested{"ap-1", "rm -rf build"}})},
        {R"(event { session_id: "s-1" seq: 10 state_changed: 5 })",
         event("s-1", 10, 0, {EventKind::StateChanged{VXAgentState::error}})},
        {R"(event { session_id: "s-1" notice: "pronto" })",
         event("s-1", 0, 0, {EventKind::Notice{"pronto"}})},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases)
        texts.push_back(c.text);
    auto outs = protoc("--encode=vxtest.AgentServerMessage", texts);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Without this check, the empty output of a failed protoc could pass for an empty message
        // in decode().
        ASSERT_EQ(outs[i].status, 0) << c.text;
        auto decoded = Message::decode(bytesOf(outs[i].out));
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(*decoded, c.message) << c.text;
    }
}

TEST(VXAgentSession, ReadsEveryFieldLeniently) {
    // Capability occurrences of another wire type read as empty texts; a state beyond 6, even
    // one whose low 32 bits name a state, is unspecified.
    auto message = ProtoMessage::parse(test::hexBytes("2204 73657373" // 4 sessionID "sess"
                                                      "28 8280808010" // 5 state 2^32+2
                                                      "3a01 61"       // 7 "a"
                                                      "3805"          // 7 as a varint
                                                      "3a01 62"));    // 7 "b"
    ASSERT_TRUE(message);
    VXAgentSession session = VXAgentSession::fromMessage(*message);
    EXPECT_EQ(session.id(), "sess");
    // 82 80 80 80 10 is 2 + 16 * 2^28, or 2^32 + 2. Cut to 32 bits it would be 2 and pass for
    // running, so the range check has to see the full value.
    EXPECT_EQ(session.state, VXAgentState::unspecified);
    // The varint occurrence between "a" and "b" keeps its place as an empty text; dropping it
    // would shift the entries after it.
    EXPECT_EQ(session.capabilities, (std::vector<std::string>{"a", "", "b"}));
}

TEST(VXAgentState, LabelsAndRawValues) {
    // The position in this table is the raw value on the wire, 0 to 6, as the loop below uses the
    // index for both lookups. A state moved within the table would fail.
    const std::vector<std::pair<VXAgentState, std::string_view>> labels{
        {VXAgentState::unspecified, "\u2014"},
        {VXAgentState::idle, "Ocioso"},
        {VXAgentState::running, "Executando"},
        {VXAgentState::waiting, "Aguardando"},
        {VXAgentState::approval, "Aguardando aprova\u00e7\u00e3o"},
        {VXAgentState::error, "Falhou"},
        {VXAgentState::done, "Conclu\u00eddo"},
    };
    for (size_t raw = 0; raw < labels.size(); ++raw) {
        EXPECT_EQ(vxAgentState(int64_t(raw)), labels[raw].first);
        EXPECT_EQ(label(labels[raw].first), labels[raw].second);
    }
    // Out of range gives nothing here, not unspecified; it is the session reader that turns such a
    // number into unspecified.
    EXPECT_FALSE(vxAgentState(-1));
    EXPECT_FALSE(vxAgentState(7));
}

} // namespace
} // namespace vx
