// Keyframe control over the real throttle and recovery policy, with a fake link, a scripted
// encoder and a manual clock: when keyframes and LTR refreshes are asked of the encoder, which
// pictures are sent again, what the operator reads about stalls and rate cuts; and the gate in
// front of the agents sidecar.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "VXWire/rendezvous/VXAgentProtocol.h"
#include "apps/vx-host-proto/daemon/MessageDispatch.h"
#include "apps/vx-host-proto/video/KeyframeControl.h"
#include "apps/vx-host-proto/video/VideoPipeline.h"
#include "support/ManualClock.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

/// Takes every message; the test says when each leaves flight.
class FakeLink final : public VideoPipeline::Link {
public:
    struct Sent {
        bool keyframe = false;
        std::function<void()> onDrop, onSent;
        bool done = false;
    };
    int64_t mediaInFlight() const override {
        int64_t n = 0;
        for (const Sent& s : sent)
            n += s.done ? 0 : 1;
        return n;
    }
    std::optional<HostLink::Transport> active() const override { return client; }
    /// Takes what it is handed whatever the client: the real link decides when it hands the
    /// message over, by which time a client may have been admitted.
    void sendMedia(Bytes, bool keyframe, std::function<void()> onDrop,
                   std::function<void()> onSent) override {
        sent.push_back({keyframe, std::move(onDrop), std::move(onSent)});
    }
    bool admitting() const override { return admittingClient; }
    void sendAll() {
        for (Sent& s : sent)
            if (!s.done) {
                s.done = true;
                s.onSent();
            }
    }
    std::vector<Sent> sent;
    std::optional<HostLink::Transport> client = HostLink::Transport::quic;
    bool admittingClient = false;
};

class ScriptedEncoder final : public VideoPipeline::Encoder {
public:
    void encode(std::shared_ptr<const NV12Image>, MediaTime, uint64_t captureUs) override {
        encoded.push_back(captureUs);
    }
    void requestKeyframe() override { ++keyframeRequests; }
    bool requestLTRRefresh() override {
        ++ltrRefreshRequests;
        return canRefresh;
    }
    bool hasAcknowledgedLTR() const override { return acknowledged; }
    void acknowledgeLTR(const std::vector<int64_t>& tokens) override { acks.push_back(tokens); }
    void setBitrate(int64_t kbps) override { bitrates.push_back(kbps); }

    std::vector<uint64_t> encoded;
    int keyframeRequests = 0;
    int ltrRefreshRequests = 0;
    bool acknowledged = false;
    bool canRefresh = true;
    std::vector<std::vector<int64_t>> acks;
    std::vector<int64_t> bitrates;
};

struct Fixture {
    static constexpr int64_t bitrateOption = 12'000;

    Fixture() {
        pipeline.setEncoder(encoder);
        // One picture on the screen, as a capture would have left it.
        ScreenCapturer::Frame frame;
        frame.capturedAtUs = clock->nowUs();
        pipeline.captured(frame);
        encoder->encoded.clear();
    }

    uint64_t now() const { return clock->nowUs(); }
    void advance(std::chrono::microseconds d) { clock->advance(d); }
    /// The encoder's answer for the newest picture handed to it.
    void output(bool keyframe, std::optional<int64_t> ltr = {}, bool recovery = false) {
        H264Encoder::Output out;
        out.annexB = {0, 0, 0, 1, uint8_t(keyframe ? 0x65 : 0x41)};
        out.keyframe = keyframe;
        out.ptsUs = encoder->encoded.empty() ? now() : encoder->encoded.back();
        out.ltrToken = ltr;
        out.recovery = recovery;
        pipeline.encoderOutput(std::move(out));
        state.sync([] {}); // it goes out from the state queue
        link->sendAll();
    }
    /// The session's first keyframe. The encoder takes the session's request at the next
    /// picture, which the device's opening request hands over (the last one again) once the
    /// picture the encoder held has come out.
    void connectKeyframe() {
        output(false);
        pipeline.resubmitLast();
        output(true);
    }

    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::shared_ptr<ScriptedEncoder> encoder = std::make_shared<ScriptedEncoder>();
    DispatchQueue state{"vx.state"};
    VideoPipeline pipeline{link, state, clock, std::make_shared<StageStats>()};
    std::vector<std::string> lines;
    std::vector<nlohmann::json> events;
    KeyframeControl control{pipeline, clock, bitrateOption,
                            [this](std::string_view name, nlohmann::json fields) {
                                fields["event"] = name;
                                events.push_back(std::move(fields));
                            },
                            [this](const std::string& line) { lines.push_back(line); }};
};

using Counters = KeyframeControl::Counters;

struct Case {
    std::string name;
    std::function<void(Fixture&)> run;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

const std::vector<Case> kCases{
    {"AThrottledRequestComesOutAtTheIntervalWithThePictureSentAgain",
     [](Fixture& f) {
         f.control.sessionStarted();
         const uint64_t forcedAt = f.now();
         f.control.keyframeIDRRequested(); // the device's opening request, covered
         f.connectKeyframe();
         f.advance(100ms);
         f.control.keyframeRequested();
         EXPECT_EQ(f.encoder->keyframeRequests, 0);
         f.encoder->encoded.clear();
         f.advance(199ms);
         EXPECT_EQ(f.encoder->keyframeRequests, 0);
         f.advance(1ms);
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         // The still screen's picture goes to the encoder again, as captured at that moment.
         ASSERT_FALSE(f.encoder->encoded.empty());
         EXPECT_EQ(f.encoder->encoded.back(), forcedAt + 300'000);
         // The opening request came while the session's keyframe was on its way: ignored.
         EXPECT_EQ(f.control.counters(), (Counters{0, 1, 1, 0}));
     }},
    {"AFreshEncodersFirstKeyframeStartsTheSession",
     [](Fixture& f) {
         // The encoder has produced nothing and codes the fixture's picture: its keyframe is the
         // session's, and the device's opening request joins it.
         EXPECT_TRUE(f.control.sessionStarted());
         f.advance(20ms);
         EXPECT_FALSE(f.control.requestRecovery());
         f.output(true);
         f.advance(300ms);
         EXPECT_EQ(f.encoder->keyframeRequests, 0) << "a postponed keyframe went after all";
         EXPECT_TRUE(f.control.requestRecovery()) << "the session's keyframe still pending";
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         // A later session gets a stream of its own; so does one that wants its own keyframe.
         EXPECT_FALSE(f.control.sessionStarted());
         Fixture g;
         EXPECT_FALSE(g.control.sessionStarted(false));
     }},
    {"AFreshEncodersKeyframeOutBeforeTheAdmissionIsNotTheNewSessions",
     [](Fixture& f) {
         // The client connects; the fresh encoder's first keyframe comes out while the daemon
         // still handles the connection, then the session starts.
         f.link->admittingClient = true;
         f.output(true);
         EXPECT_TRUE(f.link->sent.empty()) << "the client got a keyframe of before its session";
         EXPECT_FALSE(f.control.sessionStarted(true, [&] { f.link->admittingClient = false; }))
             << "no keyframe of its own for the new session";
     }},
    {"AFreshEncodersKeyframeOutBeforeAnyClientIsNotTheNextSessions",
     [](Fixture& f) {
         // The daemon's first keyframe comes out before the client connects, and reaches the
         // link only after its session started.
         f.link->client.reset();
         f.output(true);
         f.link->client = HostLink::Transport::quic;
         EXPECT_TRUE(f.link->sent.empty()) << "the client got a keyframe of before its session";
         EXPECT_FALSE(f.control.sessionStarted(true, [] {}))
             << "no keyframe of its own for the new session";
     }},
    {"AFreshEncodersKeyframeOutAfterTheAdmissionIsTheNewSessions",
     [](Fixture& f) {
         f.link->admittingClient = true;
         EXPECT_TRUE(f.control.sessionStarted(true, [&] { f.link->admittingClient = false; }));
         f.output(true);
         ASSERT_EQ(f.link->sent.size(), 1u);
         EXPECT_TRUE(f.link->sent[0].keyframe);
     }},
    {"TheDevicesOpeningRequestThatCrossedTheSessionsKeyframeIsCovered",
     [](Fixture& f) {
         EXPECT_TRUE(f.control.sessionStarted());
         f.output(true); // the fresh encoder's first keyframe, the session's
         f.advance(5ms);
         f.control.keyframeIDRRequested(); // sent before the device had any picture
         f.advance(400ms);
         EXPECT_EQ(f.encoder->keyframeRequests, 0) << "a second keyframe went after all";
         // A later request is loss, and is repaired.
         f.control.keyframeIDRRequested();
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
     }},
    {"ARequestBeforeTheSessionsKeyframeHasGoneOutIsCovered",
     [](Fixture& f) {
         f.control.sessionStarted();
         H264Encoder::Output out;
         out.annexB = {0, 0, 0, 1, 0x65};
         out.keyframe = true;
         out.ptsUs = f.now();
         f.pipeline.encoderOutput(std::move(out)); // coded, still waiting for the link
         f.state.sync([] {});
         f.advance(40ms);
         EXPECT_FALSE(f.control.requestRecovery()); // the device's opening request
         f.advance(300ms);
         EXPECT_EQ(f.encoder->keyframeRequests, 0) << "a postponed keyframe went after all";
         f.link->sendAll();
         f.advance(10ms);
         EXPECT_TRUE(f.control.requestRecovery()) << "loss after it went out is repaired";
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
     }},
    {"TheDevicesRepeatedIdrRequestBeforeTheSessionsKeyframeHasGoneOutIsCovered",
     [](Fixture& f) {
         f.control.sessionStarted();
         f.advance(5ms);
         f.control.keyframeIDRRequested(); // the opening request
         H264Encoder::Output out;
         out.annexB = {0, 0, 0, 1, 0x65};
         out.keyframe = true;
         out.ptsUs = f.now();
         f.advance(90ms);
         f.pipeline.encoderOutput(std::move(out)); // coded at last, the link still sending
         f.state.sync([] {});
         f.advance(20ms);
         // Nothing of it reached the device within its wait: it asks again, and once more as
         // the last packet leaves, the request crossing it on the way.
         f.control.keyframeIDRRequested();
         f.link->sendAll();
         f.advance(60ms);
         f.control.keyframeIDRRequested();
         f.advance(400ms);
         EXPECT_EQ(f.encoder->keyframeRequests, 0) << "a second keyframe went after all";
         EXPECT_EQ(f.control.counters(), (Counters{0, 0, 3, 0}));
         // Once it has gone out, the device's request is loss, and is repaired.
         f.control.keyframeIDRRequested();
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
     }},
    {"ARequestWhileTheConnectKeyframeIsPendingIsCovered",
     [](Fixture& f) {
         f.control.sessionStarted();
         f.advance(500ms);
         EXPECT_FALSE(f.control.requestRecovery());
         EXPECT_EQ(f.encoder->keyframeRequests, 0);
         EXPECT_TRUE(f.clock->requested().empty());
         // Still the picture is sent again: it carries the keyframe the encoder holds armed.
         f.control.keyframeRequested();
         EXPECT_EQ(f.encoder->encoded.size(), 1u);
     }},
    {"ARequestWithinASecondOfAnUnsentRecoveryIsIgnored",
     [](Fixture& f) {
         f.control.sessionStarted();
         f.connectKeyframe();
         f.advance(400ms);
         EXPECT_TRUE(f.control.requestRecovery());
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         f.advance(999ms);
         EXPECT_FALSE(f.control.requestRecovery());
         EXPECT_EQ(f.control.counters(), (Counters{0, 1, 1, 0}));
         // Once the unsent recovery is stale, a request is a recovery again.
         f.advance(1ms);
         f.control.requestRecovery();
         EXPECT_EQ(f.control.counters(), (Counters{0, 2, 1, 0}));
     }},
    {"TwoFailedLtrRefreshesThenAKeyframe",
     [](Fixture& f) {
         f.encoder->acknowledged = true;
         f.control.sessionStarted();
         f.connectKeyframe();
         f.advance(400ms);
         for (int attempt = 0; attempt < 2; ++attempt) {
             EXPECT_TRUE(f.control.requestRecovery());
             f.encoder->encoded.push_back(f.now());
             f.output(false, std::nullopt, true); // the refresh, sent; loss goes on
             f.advance(50ms);
         }
         EXPECT_EQ(f.encoder->ltrRefreshRequests, 2);
         EXPECT_EQ(f.encoder->keyframeRequests, 0);
         EXPECT_TRUE(f.control.requestRecovery());
         EXPECT_EQ(f.encoder->ltrRefreshRequests, 2);
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         EXPECT_EQ(f.control.counters(), (Counters{2, 1, 0, 0}));
     }},
    {"AnLtrRefreshTheEncoderCannotMakeBecomesAKeyframe",
     [](Fixture& f) {
         f.encoder->acknowledged = true;
         f.encoder->canRefresh = false;
         f.output(true);
         f.advance(400ms);
         EXPECT_TRUE(f.control.requestRecovery());
         EXPECT_EQ(f.encoder->ltrRefreshRequests, 1);
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         EXPECT_EQ(f.control.counters(), (Counters{0, 1, 0, 0}));
     }},
    {"AnIdrRequestCountsAForcedIdrAndAKeyframeAndSendsThePictureAgain",
     [](Fixture& f) {
         f.output(true);
         f.advance(400ms);
         f.control.keyframeIDRRequested();
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         EXPECT_EQ(f.encoder->encoded.size(), 1u);
         EXPECT_EQ(f.control.counters(), (Counters{0, 1, 0, 1}));
         // The policy was reset: the next loss report is a recovery of its own, not ignored.
         f.advance(1ms);
         f.control.requestRecovery();
         EXPECT_EQ(f.control.counters(), (Counters{0, 2, 0, 1}));
     }},
    {"LtrAcknowledgementsMapInListOrderSkipUnknownFramesAndReachTheEncoderEvenEmpty",
     [](Fixture& f) {
         for (int64_t token : {11, 12, 13}) {
             f.encoder->encoded.push_back(f.now());
             f.output(token == 11, token);
         }
         f.control.ltrAcknowledged({3, 99, 1});
         f.control.ltrAcknowledged({});
         ASSERT_EQ(f.encoder->acks.size(), 2u);
         EXPECT_EQ(f.encoder->acks[0], (std::vector<int64_t>{13, 11}));
         EXPECT_TRUE(f.encoder->acks[1].empty());
         EXPECT_EQ(f.pipeline.ltrToken(1), std::nullopt);
         EXPECT_EQ(f.pipeline.ltrToken(2), 12);
     }},
    {"ARateCutIsToldAndTheMainEncoderStaysUnderTheBitrateOption",
     [](Fixture& f) {
         f.control.rateDecision({8'000, 28.9, true, "perda 3%"});
         f.control.rateDecision({20'000, 40, false, "subindo"});
         EXPECT_EQ(f.encoder->bitrates, (std::vector<int64_t>{8'000, Fixture::bitrateOption}));
         EXPECT_EQ(f.lines,
                   (std::vector<std::string>{"📉 meta 8000 kbps, pacing 28 Mbps (perda 3%)"}));
         ASSERT_EQ(f.events.size(), 1u);
         EXPECT_EQ(f.events[0], (nlohmann::json{{"event", "rate_decrease"},
                                                {"target_kbps", 8'000},
                                                {"pace_mbps", 28.9},
                                                {"reason", "perda 3%"}}));
         EXPECT_EQ(f.control.cappedBase(1'000), 1'000);
     }},
    {"TheThermalFactorLowersTheMainEncodersCap",
     [](Fixture& f) {
         double factor = 0.75;
         f.control.thermalFactor = [&factor] { return factor; };
         EXPECT_EQ(f.control.cappedBase(20'000), 9'000);
         EXPECT_EQ(f.control.cappedBase(5'000), 5'000);
         factor = 1.0 / 3.0;
         EXPECT_EQ(f.control.cappedBase(20'000), 4'000);
         factor = 1.0;
         f.control.rateDecision({20'000, 40, false, "subindo"});
         EXPECT_EQ(f.encoder->bitrates, (std::vector<int64_t>{Fixture::bitrateOption}));
         f.control.thermalFactor = nullptr;
     }},
    {"WhileTheFocusLayerSpendsItsShareTheMainEncoderGetsTheRest",
     [](Fixture& f) {
         bool focus = true;
         f.control.focusActive = [&focus] { return focus; };
         f.control.rateDecision({10'000, 40, true, "perda 2%"});
         EXPECT_EQ(f.control.cappedBase(1'500), 1'500);
         EXPECT_EQ(f.control.cappedBase(2'000), 1'500);
         focus = false;
         EXPECT_EQ(f.control.cappedBase(10'000), 10'000);
         EXPECT_EQ(f.encoder->bitrates, (std::vector<int64_t>{6'000}));
     }},
    {"AStallEndsWithARecoveryThatSendsThePictureAgain",
     [](Fixture& f) {
         f.output(true);
         f.advance(400ms);
         f.control.handleStall(true, 0);
         f.advance(640ms);
         f.control.handleStall(false, 640);
         EXPECT_EQ(f.lines,
                   (std::vector<std::string>{
                       "⏸️  enlace travado: vídeo em pausa até o aparelho voltar",
                       "▶️  enlace voltou depois de 640 ms: quadro de recuperação novo"}));
         ASSERT_EQ(f.events.size(), 2u);
         EXPECT_EQ(f.events[0], (nlohmann::json{{"event", "stall_begin"}}));
         EXPECT_EQ(f.events[1], (nlohmann::json{{"event", "stall_end"}, {"stall_ms", 640}}));
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         EXPECT_EQ(f.encoder->encoded, (std::vector<uint64_t>{f.now()}));
     }},
};

class KeyframeControlTest : public testing::TestWithParam<Case> {};

TEST_P(KeyframeControlTest, Runs) {
    Fixture f;
    GetParam().run(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyframeControlTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(AgentsGate, EachRequestNeedsItsOwnGrantBesideReading) {
    const HostCapabilitySet readOnly{HostCapability::agentsRead};
    const HostCapabilitySet prompting{HostCapability::agentsRead, HostCapability::agentsPrompt};
    const HostCapabilitySet approving{HostCapability::agentsRead, HostCapability::agentsApprove};
    const HostCapabilitySet withoutRead{HostCapability::agentsPrompt,
                                        HostCapability::agentsApprove};
    struct Row {
        std::string what;
        Bytes payload;
        std::vector<bool> allowed; // read-only, prompting, approving, without read
    };
    const std::vector<Row> rows{
        {"list", VXAgentRequest::list().encode(1, ""), {true, true, true, false}},
        {"subscribe", VXAgentRequest::subscribe("s", 4).encode(2, ""), {true, true, true, false}},
        {"start", VXAgentRequest::start("p", "q").encode(3, "k"), {false, true, false, false}},
        {"sendPrompt",
         VXAgentRequest::sendPrompt("s", "oi").encode(4, ""),
         {false, true, false, false}},
        {"stop", VXAgentRequest::stop("s").encode(5, ""), {false, true, false, false}},
        {"resolve",
         VXAgentRequest::resolve("s", "a", true).encode(6, ""),
         {false, false, true, false}},
        {"not protobuf", Bytes{0xff, 0xff, 0xff}, {false, false, false, false}},
        {"no request", Bytes{0x08, 0x01}, {false, false, false, false}},
        // A list that also carries a start: the sidecar could act on the start.
        {"two requests", Bytes{0x52, 0x00, 0x5a, 0x00}, {false, false, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        size_t i = 0;
        for (const HostCapabilitySet& grants : {readOnly, prompting, approving, withoutRead})
            EXPECT_EQ(agentsAllowed(row.payload, grants), row.allowed[i++]) << "grants " << i;
    }
}

} // namespace
} // namespace vx
