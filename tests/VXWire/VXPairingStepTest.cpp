/*
 * Pins the wire form of the pairing steps: the bytes a step writes, the step that given bytes read
 * as, and the sizes at which reading refuses. Small helpers build messages field by field with
 * ProtoWriter, so a case can hold content that no valid step has, and readBytes turns it into a
 * Step or nullopt. VXRpc carries the same steps in field 18 beside a request identifier. The
 * fixture at the end checks against protoc, since our writer and reader could otherwise agree on
 * the same mistake.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "VXWire/pairing/VXPairingStep.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Step = VXPairingStep;

Bytes filled(size_t n, uint8_t b) {
    return Bytes(n, b);
}

Bytes build(const std::function<void(ProtoWriter&)>& fill) {
    ProtoWriter w;
    fill(w);
    return w.take();
}

// Bytes that are not protobuf mean a broken fixture and fail the test, while a nullopt from
// Step::read is a result for the caller to compare. Otherwise a slip in the bytes could satisfy a
// case that expects nullopt.
std::optional<Step> readBytes(ByteSpan bytes) {
    auto m = ProtoMessage::parse(bytes);
    if (!m) {
        ADD_FAILURE() << "fixture is not protobuf";
        return std::nullopt;
    }
    return Step::read(*m);
}

std::optional<Step> roundTrip(const Step& step) {
    ProtoWriter w;
    step.write(w);
    return readBytes(w.bytes());
}

// Each text and the list has the largest size that reading accepts, and the two numbers are the
// maxima of their types. One more byte or entry and the round trip would end in nullopt, so
// lowering a limit shows here.
VXPairingStatus fullStatus() {
    return VXPairingStatus{VXPairingState::approved,
                           std::vector<std::string>(16, std::string(64, 'c')),
                           std::string(128, 'h'),
                           std::string(512, 'm'),
                           UINT64_MAX,
                           UINT32_MAX,
                           std::string(32, 'p')};
}

TEST(VXPairingStep, EveryStepWithinTheLimitsSurvivesWritingAndReading) {
    // The all-zero nonce, confirm(false) and the default status would be lost if either side took
    // zero or empty contents for an absent field.
    const Step steps[] = {
        Step::commit(filled(32, 0xC1)),
        Step::hostNonce(filled(32, 0x00)),
        Step::deviceNonce(filled(32, 0xFF)),
        Step::confirm(true),
        Step::confirm(false),
        Step::status(VXPairingStatus{}),
        Step::status(fullStatus()),
        Step::status(VXPairingStatus{VXPairingState::awaitingHost,
                                     {"view_screen", "control_input"},
                                     "Estação do João 💻",
                                     "Aprovado",
                                     1'700'000'000,
                                     3,
                                     "guest"}),
        Step::qr(filled(16, 0x5A), {}),
        Step::qr(filled(16, 0x5A), std::vector<std::string>(16, std::string(64, 'q'))),
    };
    for (const auto& step : steps) {
        auto back = roundTrip(step);
        ASSERT_TRUE(back) << "kind " << int(step.kind());
        EXPECT_EQ(*back, step) << "kind " << int(step.kind());

        auto carried = VXRpc::parsePairingResponse(VXRpc::pairingResponse(42, step));
        ASSERT_TRUE(carried);
        EXPECT_EQ(carried->first, 42u);
        EXPECT_EQ(carried->second, step);
    }
    // The dereference relies on vxPairingState accepting 0 to 7, which StateRawValues checks.
    // State 0 writes no field and must still come back as unspecified.
    for (uint8_t raw = 0; raw <= 7; ++raw) {
        VXPairingStatus s;
        s.state = *vxPairingState(raw);
        EXPECT_EQ(roundTrip(Step::status(s)), Step::status(s));
    }
}

// The field present tells which step it is, so a field with nothing inside is still written, with
// length 0. Its key is the field number times 8 plus 2 for length-delimited: 4 * 8 + 2 = 0x22 is
// confirm, 5 * 8 + 2 = 0x2A is status. Inside, false, zero and empty texts take no bytes.
TEST(VXPairingStep, EmptyContentsAreStillWrittenAsTheStepField) {
    // Empty capabilities are dropped on writing: of "", "a" and "" only 12 01 61 remains, so such
    // a list does not survive a round trip. Writing checks no lengths either: the empty commit
    // gives 0A 00, which reading refuses.
    struct Case {
        Step step;
        const char* hex;
    } cases[] = {
        {Step::confirm(false), "22 00"},
        {Step::confirm(true), "22 02 08 01"},
        {Step::status(VXPairingStatus{}), "2A 00"},
        {Step::commit({}), "0A 00"},
        {Step::qr({}, {"", ""}), "32 00"},
        {Step::status(
             VXPairingStatus{VXPairingState::unspecified, {"", "a", ""}, "", "", 0, 0, ""}),
         "2A 03 12 01 61"},
    };
    for (const auto& c : cases) {
        ProtoWriter w;
        c.step.write(w);
        EXPECT_EQ(w.bytes(), test::hexBytes(c.hex)) << c.hex;
    }
}

// The key of field 18 is 18 * 8 + 2 = 146, two varint bytes 92 01, and 04 is the length of the
// step. The identifier 300 = 2 * 128 + 44 becomes AC 02, low seven bits first, with the top bit
// saying that more follows. Identifier 0 is not written.
TEST(VXPairingStep, CarriersPutTheRequestIdentifierBeforeField18) {
    Step step = Step::confirm(true);
    EXPECT_EQ(VXRpc::pairingRequest(0, step), test::hexBytes("92 01 04 22 02 08 01"));
    EXPECT_EQ(VXRpc::pairingRequest(300, step), test::hexBytes("08 AC 02 92 01 04 22 02 08 01"));
    EXPECT_EQ(VXRpc::pairingResponse(300, step), VXRpc::pairingRequest(300, step));
}

// Field numbers decide, not the order on the wire. Field 1 settles the choice by being present: a
// 31-byte commit is refused even beside a valid host nonce. Fields 4 and 5 settle it only if their
// content parses, otherwise a later field gets its turn. Limits are checked after the choice, so a
// status with a 33-byte profile does not give way to a valid qr.
TEST(VXPairingStep, ReadingFollowsTheFirstPresentField) {
    Bytes nonce = filled(32, 0x11);
    auto validStatus = [](ProtoWriter& w) { w.message(5, [](ProtoWriter& s) { s.uint(1, 2); }); };
    auto validQR = [](ProtoWriter& w) {
        w.message(6, [](ProtoWriter& q) { q.bytes(1, Bytes(16, 7)); });
    };
    // 0xFF opens a varint key that never ends: not protobuf.
    Bytes notProto{0xFF};
    VXPairingStatus approved;
    approved.state = VXPairingState::approved;

    // A varint in field 4 or 5 reads as an empty nested message, so its value is lost: the 1 in
    // field 4 still gives confirm(false). In the fixed32 case the key 0D = 1 * 8 + 5 has the right
    // field number but the wrong wire type, and it does not count as true.
    struct Case {
        const char* name;
        Bytes message;
        std::optional<Step> expected;
    } cases[] = {
        {"fields 1 and 2 read as commit", build([&](ProtoWriter& w) {
             w.bytes(1, nonce);
             w.bytes(2, filled(32, 0x22));
         }),
         Step::commit(nonce)},
        {"field 2 first in the wire still loses to field 1", build([&](ProtoWriter& w) {
             w.bytes(2, filled(32, 0x22));
             w.bytes(1, nonce);
         }),
         Step::commit(nonce)},
        {"31-byte commit with a valid field 2", build([&](ProtoWriter& w) {
             w.bytes(1, filled(31, 1));
             w.bytes(2, nonce);
         }),
         std::nullopt},
        {"33-byte commit", build([&](ProtoWriter& w) { w.bytes(1, filled(33, 1)); }), std::nullopt},
        {"commit as a varint", build([&](ProtoWriter& w) { w.uint(1, 5); }), std::nullopt},
        {"host nonce", build([&](ProtoWriter& w) { w.bytes(2, nonce); }), Step::hostNonce(nonce)},
        {"31-byte host nonce", build([&](ProtoWriter& w) { w.bytes(2, filled(31, 1)); }),
         std::nullopt},
        {"device nonce", build([&](ProtoWriter& w) { w.bytes(3, nonce); }),
         Step::deviceNonce(nonce)},
        {"33-byte device nonce", build([&](ProtoWriter& w) { w.bytes(3, filled(33, 1)); }),
         std::nullopt},
        {"confirm with codes_match 2",
         build([&](ProtoWriter& w) { w.message(4, [](ProtoWriter& c) { c.uint(1, 2); }); }),
         Step::confirm(true)},
        {"confirm as a varint reads as an empty confirm",
         build([&](ProtoWriter& w) { w.uint(4, 1); }), Step::confirm(false)},
        {"confirm with a fixed32 field 1", test::hexBytes("22 05 0D 01 00 00 00"),
         Step::confirm(false)},
        {"unparsable confirm falls through to status", build([&](ProtoWriter& w) {
             w.bytes(4, notProto);
             validStatus(w);
         }),
         Step::status(approved)},
        {"unparsable confirm falls through to qr", build([&](ProtoWriter& w) {
             w.bytes(4, notProto);
             validQR(w);
         }),
         Step::qr(Bytes(16, 7), {})},
        {"unparsable confirm alone", build([&](ProtoWriter& w) { w.bytes(4, notProto); }),
         std::nullopt},
        {"unparsable status falls through to qr", build([&](ProtoWriter& w) {
             w.bytes(5, notProto);
             validQR(w);
         }),
         Step::qr(Bytes(16, 7), {})},
        {"status over its limits does not fall through", build([&](ProtoWriter& w) {
             w.message(5, [](ProtoWriter& s) { s.string(7, std::string(33, 'p')); });
             validQR(w);
         }),
         std::nullopt},
        {"status as a varint reads as an empty status",
         build([&](ProtoWriter& w) { w.uint(5, 9); }), Step::status(VXPairingStatus{})},
        {"unparsable qr", build([&](ProtoWriter& w) { w.bytes(6, notProto); }), std::nullopt},
        {"qr without a token",
         build([&](ProtoWriter& w) { w.message(6, [](ProtoWriter& q) { q.string(2, "a"); }); }),
         std::nullopt},
        {"qr with a 15-byte token", build([&](ProtoWriter& w) {
             w.message(6, [](ProtoWriter& q) { q.bytes(1, Bytes(15, 7)); });
         }),
         std::nullopt},
        {"qr with a 17-byte token", build([&](ProtoWriter& w) {
             w.message(6, [](ProtoWriter& q) { q.bytes(1, Bytes(17, 7)); });
         }),
         std::nullopt},
        {"qr token as a varint",
         build([&](ProtoWriter& w) { w.message(6, [](ProtoWriter& q) { q.uint(1, 7); }); }),
         std::nullopt},
        {"no step field", build([&](ProtoWriter& w) { w.bytes(7, nonce); }), std::nullopt},
        {"empty message", Bytes{}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readBytes(c.message), c.expected) << c.name;
}

TEST(VXPairingStep, StatusAndQRLimitsHoldExactlyAtTheBound) {
    struct Case {
        const char* name;
        // Capabilities are field 2 in a status and in a qr alike, which lets the loop below write
        // the same fields into both.
        std::function<void(ProtoWriter&)> statusFields;
        bool accepted;
    } cases[] = {
        {"16 capabilities",
         [](ProtoWriter& s) {
             for (int i = 0; i < 16; ++i)
                 s.string(2, "c");
         },
         true},
        {"17 capabilities",
         [](ProtoWriter& s) {
             for (int i = 0; i < 17; ++i)
                 s.string(2, "c");
         },
         false},
        {"17 capabilities counting a varint entry",
         [](ProtoWriter& s) {
             // The varint entry reads as an empty text but still takes a place in the list, so 16
             // + 1 = 17 is too many.
             for (int i = 0; i < 16; ++i)
                 s.string(2, "c");
             s.uint(2, 1);
         },
         false},
        {"64-byte capability", [](ProtoWriter& s) { s.string(2, std::string(64, 'c')); }, true},
        {"65-byte capability after a short one",
         [](ProtoWriter& s) {
             s.string(2, "c");
             s.string(2, std::string(65, 'c'));
         },
         false},
        {"128-byte host name", [](ProtoWriter& s) { s.string(3, std::string(128, 'h')); }, true},
        {"129-byte host name", [](ProtoWriter& s) { s.string(3, std::string(129, 'h')); }, false},
        {"512-byte message", [](ProtoWriter& s) { s.string(4, std::string(512, 'm')); }, true},
        {"513-byte message", [](ProtoWriter& s) { s.string(4, std::string(513, 'm')); }, false},
        {"32-byte profile", [](ProtoWriter& s) { s.string(7, std::string(32, 'p')); }, true},
        {"33-byte profile", [](ProtoWriter& s) { s.string(7, std::string(33, 'p')); }, false},
        // Limits count UTF-8 bytes, not characters: 32 "ç" are 64 bytes.
        {"64 bytes of two-byte characters",
         [](ProtoWriter& s) {
             std::string c;
             for (int i = 0; i < 32; ++i)
                 c += "ç";
             s.string(2, c);
         },
         true},
        {"66 bytes of two-byte characters",
         [](ProtoWriter& s) {
             std::string c;
             // A reader that counted characters would accept this one: 33 is below 64, but the 66
             // bytes are not.
             for (int i = 0; i < 33; ++i)
                 c += "ç";
             s.string(2, c);
         },
         false},
    };
    for (const auto& c : cases) {
        Bytes status = build([&](ProtoWriter& w) { w.message(5, c.statusFields); });
        EXPECT_EQ(readBytes(status).has_value(), c.accepted) << "status: " << c.name;
        // The qr step shares the capability limits.
        if (std::string(c.name).find("capabilit") == std::string::npos) continue;
        Bytes qr = build([&](ProtoWriter& w) {
            w.message(6, [&](ProtoWriter& q) {
                // A qr needs its 16-byte token to be read at all. Without it the rejected cases
                // would pass whatever the capabilities were.
                q.bytes(1, Bytes(16, 1));
                c.statusFields(q);
            });
        });
        EXPECT_EQ(readBytes(qr).has_value(), c.accepted) << "qr: " << c.name;
    }
}

// Numbers out of range do not make the step unreadable. An unknown state becomes unspecified and
// is judged at full width, because 2^32 + 2 cut to 32 bits would be 2, approved. Sessions are
// clamped: 2^33 cut to 32 bits would turn into 0.
TEST(VXPairingStep, StatusNumbersReadLeniently) {
    struct Case {
        const char* name;
        std::function<void(ProtoWriter&)> fields;
        VXPairingState state;
        uint32_t sessions;
    } cases[] = {
        {"state 8", [](ProtoWriter& s) { s.uint(1, 8); }, VXPairingState::unspecified, 0},
        {"state 2^32 + 2", [](ProtoWriter& s) { s.uint(1, (1ull << 32) + 2); },
         VXPairingState::unspecified, 0},
        {"state 7", [](ProtoWriter& s) { s.uint(1, 7); }, VXPairingState::awaitingHost, 0},
        {"state as text", [](ProtoWriter& s) { s.string(1, "x"); }, VXPairingState::unspecified, 0},
        {"sessions 2^33", [](ProtoWriter& s) { s.uint(6, 1ull << 33); },
         VXPairingState::unspecified, UINT32_MAX},
        {"sessions 2^32 - 1", [](ProtoWriter& s) { s.uint(6, UINT32_MAX); },
         VXPairingState::unspecified, UINT32_MAX},
        {"sessions 5", [](ProtoWriter& s) { s.uint(6, 5); }, VXPairingState::unspecified, 5},
    };
    for (const auto& c : cases) {
        auto step = readBytes(build([&](ProtoWriter& w) { w.message(5, c.fields); }));
        ASSERT_TRUE(step) << c.name;
        const auto* s = step->as<VXPairingStatus>();
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(s->state, c.state) << c.name;
        EXPECT_EQ(s->sessions, c.sessions) << c.name;
    }

    // Broken UTF-8 in texts is replaced, entries of another wire type become empty texts.
    auto step = readBytes(build([](ProtoWriter& w) {
        w.message(5, [](ProtoWriter& s) {
            // FF cannot occur in UTF-8, and the C3 below opens a two-byte character that is never
            // finished, so each becomes one U+FFFD, the bytes EF BF BD. The expiry 2^40 is kept
            // whole, with no clamp to 32 bits as for sessions.
            s.bytes(2, Bytes{'o', 'k', 0xFF});
            s.uint(2, 3);
            s.bytes(3, Bytes{0xC3});
            s.uint(5, 1ull << 40);
        });
    }));
    ASSERT_TRUE(step);
    const auto* s = step->as<VXPairingStatus>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->capabilities, (std::vector<std::string>{"ok\xEF\xBF\xBD", ""}));
    EXPECT_EQ(s->hostName, "\xEF\xBF\xBD");
    EXPECT_EQ(s->accessExpiresUnix, 1ull << 40);
}

TEST(VXPairingStep, ParsePairingResponseNeedsField18) {
    Bytes step = VXRpc::pairingResponse(0, Step::confirm(true));
    auto noID = VXRpc::parsePairingResponse(step);
    ASSERT_TRUE(noID);
    EXPECT_EQ(noID->first, 0u);
    EXPECT_EQ(noID->second, Step::confirm(true));

    // A valid identifier, 08 07, does not save a message whose step is bad. 5A is the key of field
    // 11; 92 01 01 FF is field 18 holding an unfinished key; 0A 00 is a commit of no bytes instead
    // of 32; 90 01 is field 18 with wire type 0, so its 01 is a number and not a nested message.
    struct Case {
        const char* name;
        Bytes bytes;
    } absent[] = {
        {"no field 18", test::hexBytes("08 07 5A 00")},
        {"not protobuf", test::hexBytes("08")},
        {"field 18 not protobuf", test::hexBytes("08 07 92 01 01 FF")},
        {"field 18 without a step", test::hexBytes("08 07 92 01 00")},
        {"field 18 with a bad step", test::hexBytes("92 01 02 0A 00")},
        {"field 18 as a varint", test::hexBytes("08 07 90 01 01")},
    };
    for (const auto& c : absent)
        EXPECT_FALSE(VXRpc::parsePairingResponse(c.bytes)) << c.name;
}

TEST(VXPairingStep, StateRawValues) {
    // raw is 64 bits wide like the 2^32 tried below, which would pass as state 0 if it were cut to
    // 32 bits.
    for (uint64_t raw = 0; raw <= 7; ++raw) {
        auto s = vxPairingState(raw);
        ASSERT_TRUE(s);
        EXPECT_EQ(rawValue(*s), raw);
    }
    EXPECT_FALSE(vxPairingState(8));
    EXPECT_FALSE(vxPairingState(1ull << 32));
}

// An outside protobuf implementation, given the messages' definitions, must read our bytes as
// the fields we mean, and its bytes must read back as the same steps.
class VXPairingStepProtoc : public ::testing::Test {
protected:
    // A skip in SetUp also skips the test body, so the tests below can count on protoc being
    // there.
    void SetUp() override {
        if (!test::haveProgram("protoc")) GTEST_SKIP() << "protoc is not installed";
    }
    // One protoc per (mode, input), all from one shell; the outputs in the same order.
    static std::vector<std::string>
    protoc(const std::vector<std::pair<std::string, std::string>>& runs) {
        std::string dir = VX_TEST_DATA;
        std::vector<test::Command> commands;
        // The mode --decode turns bytes into text and --encode turns text into bytes. The
        // directory is quoted because a shell runs the command.
        for (const auto& [mode, input] : runs)
            commands.push_back({"protoc " + mode + "=vxtest.ControlMessage --proto_path=" +
                                    test::shellQuote(dir) + " pairing.proto",
                                input});
        std::vector<std::string> outs;
        auto results = test::runAll(commands);
        for (size_t i = 0; i < results.size(); ++i) {
            // A failed run is reported, yet its output is still pushed, so outs[i] keeps belonging
            // to runs[i] for callers that index by position.
            EXPECT_EQ(results[i].status, 0) << runs[i].first;
            outs.push_back(results[i].out);
        }
        return outs;
    }
};

TEST_F(VXPairingStepProtoc, ReadsOurStepsAsTheirFields) {
    struct Case {
        Bytes message;
        // Used in both directions: protoc must print exactly this for our bytes, spaces included,
        // and must accept it as input for bytes that we then read. With identifier 0 there is no
        // request_id line.
        std::string text;
    } cases[] = {
        {VXRpc::pairingRequest(5, Step::commit(Bytes(32, 'c'))),
         "request_id: 5\npairing {\n  commit: \"" + std::string(32, 'c') + "\"\n}\n"},
        {VXRpc::pairingResponse(0, Step::hostNonce(Bytes(32, 'h'))),
         "pairing {\n  host_nonce: \"" + std::string(32, 'h') + "\"\n}\n"},
        {VXRpc::pairingRequest(1, Step::deviceNonce(Bytes(32, 'd'))),
         "request_id: 1\npairing {\n  device_nonce: \"" + std::string(32, 'd') + "\"\n}\n"},
        {VXRpc::pairingRequest(2, Step::confirm(true)),
         "request_id: 2\npairing {\n  confirm {\n    codes_match: true\n  }\n}\n"},
        {VXRpc::pairingRequest(2, Step::confirm(false)),
         "request_id: 2\npairing {\n  confirm {\n  }\n}\n"},
        {VXRpc::pairingResponse(0, Step::status(VXPairingStatus{})),
         "pairing {\n  status {\n  }\n}\n"},
        {VXRpc::pairingResponse(9, Step::status(VXPairingStatus{VXPairingState::awaitingHost,
                                                                {"view_screen", "control_input"},
                                                                "mac",
                                                                "ok",
                                                                1'700'000'000,
                                                                UINT32_MAX,
                                                                "guest"})),
         "request_id: 9\npairing {\n  status {\n    state: AWAITING_HOST\n"
         "    capabilities: \"view_screen\"\n    capabilities: \"control_input\"\n"
         "    host_name: \"mac\"\n    message: \"ok\"\n    access_expires_unix: 1700000000\n"
         "    sessions: 4294967295\n    profile: \"guest\"\n  }\n}\n"},
        {VXRpc::pairingRequest(3, Step::qr(Bytes(16, 't'), {"files"})),
         "request_id: 3\npairing {\n  qr {\n    token: \"" + std::string(16, 't') +
             "\"\n    capabilities: \"files\"\n  }\n}\n"},
    };
    std::vector<std::pair<std::string, std::string>> runs;
    // Two runs per case, decode before encode, so case n has its outputs at 2n and 2n + 1. The
    // loop below advances next in that order.
    for (const auto& c : cases) {
        runs.emplace_back("--decode", std::string(textOf(c.message)));
        runs.emplace_back("--encode", c.text);
    }
    auto outs = protoc(runs);
    size_t next = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(outs[next++], c.text);
        const std::string& theirs = outs[next++];
        // The two sides are compared after parsing, not byte by byte, since protobuf promises no
        // single serialization of a message.
        auto back = VXRpc::parsePairingResponse(bytesOf(theirs));
        auto ours = VXRpc::parsePairingResponse(c.message);
        ASSERT_TRUE(back) << c.text;
        ASSERT_TRUE(ours);
        EXPECT_EQ(*back, *ours) << c.text;
    }
}

TEST_F(VXPairingStepProtoc, EveryStateNamesItsRawValue) {
    // Indexed by the raw value, while texts begins with raw 1, hence raw - 1 below. State 0 gets
    // no run because it writes no field for protoc to name.
    const char* names[] = {
        "UNSPECIFIED", "AWAITING_CONFIRMATION", "APPROVED", "REJECTED", "EXPIRED", "BUSY",
        "FAILED",      "AWAITING_HOST"};
    std::vector<std::pair<std::string, std::string>> runs;
    for (uint8_t raw = 1; raw <= 7; ++raw) {
        VXPairingStatus s;
        s.state = *vxPairingState(raw);
        runs.emplace_back("--decode",
                          std::string(textOf(VXRpc::pairingResponse(0, Step::status(s)))));
    }
    auto texts = protoc(runs);
    for (uint8_t raw = 1; raw <= 7; ++raw)
        EXPECT_EQ(texts[raw - 1],
                  std::string("pairing {\n  status {\n    state: ") + names[raw] + "\n  }\n}\n");
}

} // namespace
} // namespace vx
