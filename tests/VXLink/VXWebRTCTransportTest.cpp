/*
 * Runs the WebRTC path between a scripted engine and a real signalling relay. The test plays the
 * engine: it emits channel, message, signal and failure events and reads back what the path asked
 * for. A second socket in the same room plays the remote computer. The path starts the engine on
 * open, reports Up once the control and input channels are open, then carries messages until it is
 * closed or reports one failure. Engine, relay and test run on different threads, so recorded
 * state is copied out under a lock and awaited by polling.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VXLink/SignalingSupport.h"
#include "VXLink/VXSignalingWebSocket.h"
#include "VXLink/VXWebRTCTransport.h"
#include "VXWire/session/VXEnvelope.h"
#include "base/DispatchQueue.h"
#include "support/ChildProcess.h"

namespace vx {
namespace {

using C = VXLogicalChannel;
using E = VXWebRTCBridgeEvent;

// The exact value 1 is what turns the path on; the first test shows that 0, true and an absent
// variable leave it off.
const VXPathPolicy::Environment kOn{{"VX_ENABLE_WEBRTC", "1"}};

// An engine the test plays: it records what the path asks of it and reports what the test says.
class ScriptedBridge : public VXWebRTCBridge {
public:
    struct Sent {
        std::string label;
        Bytes bytes;
    };

    // Keeps the handler for emit. Flags are appended rather than replaced, so their count also
    // tells how often the engine was started.
    void start(bool flag, std::vector<VXDataChannelSpec> channels, EventHandler onEvent) override {
        std::lock_guard guard(lock_);
        flags_.push_back(flag);
        channels_ = std::move(channels);
        handler_ = std::move(onEvent);
    }
    void apply(const VXWebRTCSignal& signal) override {
        std::lock_guard guard(lock_);
        applied_.push_back(signal);
    }
    void send(std::string_view label, ByteSpan bytes) override {
        std::lock_guard guard(lock_);
        sent_.push_back({std::string(label), Bytes(bytes.begin(), bytes.end())});
    }
    // Counted but otherwise without effect: the handler stays in place, which lets tests report
    // engine events after the path has ended.
    void close() override {
        std::lock_guard guard(lock_);
        ++closes_;
    }

    // Plays an engine event into the path on the caller's thread. The path must have been opened
    // first, since start is what supplies the handler.
    void emit(E event) {
        EventHandler handler;
        {
            std::lock_guard guard(lock_);
            // Copied out so that it runs without the lock. The path may call send, apply or close
            // from inside it, and those take the same non-recursive mutex.
            handler = handler_;
        }
        ASSERT_TRUE(handler);
        handler(std::move(event));
    }
    std::vector<bool> flags() const { return locked(flags_); }
    std::vector<VXDataChannelSpec> channels() const { return locked(channels_); }
    std::vector<VXWebRTCSignal> applied() const { return locked(applied_); }
    std::vector<Sent> sent() const { return locked(sent_); }
    int closes() const { return locked(closes_); }

private:
    // Returns a copy made under the lock, so a test can go through it while the path keeps adding.
    template <typename T> T locked(const T& value) const {
        std::lock_guard guard(lock_);
        return value;
    }
    mutable std::mutex lock_;
    std::vector<bool> flags_;
    std::vector<VXDataChannelSpec> channels_;
    EventHandler handler_;
    std::vector<VXWebRTCSignal> applied_;
    std::vector<Sent> sent_;
    int closes_ = 0;
};

// Collects what a path reports, in order. The list lives in shared state that the path's callback
// holds too, so a path that outlives this object still has somewhere valid to write.
class Events {
public:
    void attach(VXTransportPath& path) {
        path.setOnEvent([state = state_](const VXPathEvent& e) {
            std::lock_guard guard(state->lock);
            state->events.push_back(e);
        });
    }
    std::vector<VXPathEvent> all() const {
        std::lock_guard guard(state_->lock);
        return state_->events;
    }
    // Passes on at least this many events. Tests that forbid extra ones compare the exact size
    // afterwards.
    bool waitFor(size_t count) const {
        return test::waitUntil([&] { return all().size() >= count; });
    }
    /// What the path reported, one line each, for a failure's message.
    std::string describe() const {
        std::string text;
        for (const VXPathEvent& e : all()) {
            if (const auto* up = std::get_if<VXPathEvent::Up>(&e.value))
                text += "up: " + up->description;
            else if (const auto* failed = std::get_if<VXPathEvent::Failed>(&e.value))
                text += "failed: " + failed->reason;
            else
                text += "received";
            text += "\n";
        }
        return text;
    }

private:
    struct State {
        std::mutex lock;
        std::vector<VXPathEvent> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Builds the bytes a far side would send. By default the payload is three bytes of payload type 1,
// which the path reports with the protobuf flag; type 2 comes back with flags 0.
Bytes envelope(C channel, uint64_t session, uint32_t epoch, uint16_t payloadType = 1,
               Bytes payload = {1, 2, 3}) {
    return VXEnvelope(session, epoch, channel, payloadType, 0, 0, std::move(payload)).encode();
}

TEST(VXWebRTCTransport, SwitchedOffOrWithoutAnEngineOpenOnlyFails) {
    DispatchQueue queue("vx.test.webrtc");
    struct Case {
        VXPathPolicy::Environment environment;
        bool bridge;
        std::string reason;
    };
    // The first three cases have an engine but no valid switch, and the last has the switch but no
    // engine, so each reason has a single possible cause.
    const std::vector<Case> cases{
        {{}, true, "WebRTC desligado (VX_ENABLE_WEBRTC=0)"},
        {{{"VX_ENABLE_WEBRTC", "0"}}, true, "WebRTC desligado (VX_ENABLE_WEBRTC=0)"},
        {{{"VX_ENABLE_WEBRTC", "true"}}, true, "WebRTC desligado (VX_ENABLE_WEBRTC=0)"},
        {kOn, false, "WebRTC não está neste build"},
    };
    for (const auto& c : cases) {
        auto bridge = std::make_shared<ScriptedBridge>();
        auto path = VXWebRTCTransport::make(
            4, c.bridge ? bridge : nullptr,
            VXSignalingWebSocket::make("ws://127.0.0.1:9", test::testRoom()), queue, c.environment);
        EXPECT_EQ(path->kind(), VXPathKind::webrtc);
        EXPECT_EQ(path->carries().size(), 8u);
        Events events;
        // Attached before open, so that the failures have a listener.
        events.attach(*path);
        path->open({1, 1});
        // Every open gets its own answer: the second call repeats the failure instead of being
        // swallowed.
        path->open({1, 1});
        ASSERT_TRUE(events.waitFor(2));
        EXPECT_EQ(events.all()[0], VXPathEvent::failed(c.reason, false));
        EXPECT_EQ(events.all()[1], VXPathEvent::failed(c.reason, false));
        // A path that is switched off must not touch the engine at all.
        EXPECT_TRUE(bridge->flags().empty());
    }
}

// Gives each test an open-ready path, its scripted engine and a far member in the same room. The
// relay is shared by the whole suite, while everything else is rebuilt in SetUp.
class WebRTCPathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { relay_ = new test::SignalingRelay; }
    static void TearDownTestSuite() {
        delete relay_;
        relay_ = nullptr;
    }

    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running, so no test needs its own
        // relay check.
        if (!relay_->ok()) GTEST_SKIP() << "no relay";
        room_ = test::testRoom();
        // A new object brings a new shared list, so nothing a former path reports can land in this
        // test's events.
        events_ = Events{};
        farMember_ = test::Member{};
        bridge_ = std::make_shared<ScriptedBridge>();
        path_ = VXWebRTCTransport::make(
            9, bridge_, VXSignalingWebSocket::make(relay_->base(), room_), queue_, kOn);
        events_.attach(*path_);
        far_ = VXSignalingWebSocket::make(relay_->base(), room_);
        farMember_.connect(*far_);
    }

    // Opens the path and waits until its signalling channel has joined the far member in the
    // room.
    void openPath() {
        // Open finishes in the background. The engine's start shows one half of it, and the second
        // opening of the room in the relay's log, after the far member's own, shows the other.
        path_->open(session_);
        ASSERT_TRUE(test::waitUntil([&] { return !bridge_->flags().empty(); }));
        ASSERT_TRUE(relay_->waitForLog("open /v1/room/" + room_, 2));
    }

    // Leaves Up as event 0, so tests that use this find their own events from index 1.
    void bringUp() {
        openPath();
        for (const char* label : {"vx-control", "vx-input"})
            bridge_->emit(E::channelOpen(label));
        ASSERT_TRUE(events_.waitFor(1)) << events_.describe();
    }

    // The path reports one failure starting with `reason` (followed by more when it ends in
    // ": "), releases both its engine and its channel, and then reports nothing more.
    void expectEnd(const std::string& reason) {
        // Counts on bringUp having run: event 0 is Up and event 1 has to be the failure.
        ASSERT_TRUE(events_.waitFor(2)) << events_.describe();
        ASSERT_TRUE(std::holds_alternative<VXPathEvent::Failed>(events_.all()[1].value))
            << events_.describe();
        const auto failed = std::get<VXPathEvent::Failed>(events_.all()[1].value);
        EXPECT_EQ(failed.reason.substr(0, reason.size()), reason);
        // A reason ending in a colon and space needs some detail behind it, but its wording is
        // left open. Any other reason must match in full.
        if (reason.ends_with(": ")) {
            EXPECT_GT(failed.reason.size(), reason.size());
        } else {
            EXPECT_EQ(failed.reason, reason);
        }
        EXPECT_FALSE(failed.denied);
        // Late engine events and a further close must change nothing: still two events, and the
        // engine closed exactly once.
        bridge_->emit(E::failed("again"));
        bridge_->emit(E::channelOpen("vx-video"));
        path_->close();
        EXPECT_EQ(path_->refused(), 0);
        EXPECT_EQ(events_.all().size(), 2u) << events_.describe();
        EXPECT_EQ(bridge_->closes(), 1);
    }

    // Owned by the suite hooks and not by the fixture, since a fixture object is built anew for
    // each test.
    static inline test::SignalingRelay* relay_ = nullptr;
    // Epoch 5 leaves room on both sides for the tests to try an older and a newer one.
    const VXSessionIdentity session_{0x1122334455667788, 5};
    // Declared ahead of the path, so it is destroyed after it.
    DispatchQueue queue_{"vx.test.webrtc"};
    std::string room_;
    std::shared_ptr<ScriptedBridge> bridge_;
    std::shared_ptr<VXWebRTCTransport> path_;
    Events events_;
    std::unique_ptr<VXSignalingWebSocket> far_;
    test::Member farMember_;
};

TEST_F(WebRTCPathTest, StartsTheEngineWithEveryDataChannel) {
    openPath();
    // One entry means one start, and its flag must be true.
    EXPECT_EQ(bridge_->flags(), std::vector<bool>{true});
    std::vector<VXDataChannelSpec> expected;
    for (C c : vxLogicalChannelAllCases)
        expected.push_back(VXDataChannelSpec::of(c));
    EXPECT_EQ(bridge_->channels(), expected);
    EXPECT_EQ(path_->dataChannels(), expected);
}

TEST_F(WebRTCPathTest, UpOnceControlAndInputAreOpen) {
    openPath();
    // Video opens first and must not bring the path up by itself. Up comes with vx-input, the
    // fourth to open, so its text counts four channels. Bulk opens later and adds no second Up.
    for (const char* label : {"vx-video", "vx-control", "vx-pointer", "vx-input", "vx-bulk"}) {
        bridge_->emit(E::channelOpen(label));
    }
    // Acts as a marker: because it is the second event, the opening of vx-bulk before it reported
    // nothing.
    bridge_->emit(E::message("vx-pointer", envelope(C::pointer, session_.sessionID, 5)));
    ASSERT_TRUE(events_.waitFor(2));
    const auto events = events_.all();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], VXPathEvent::up("WebRTC · 4 DataChannels"));
    EXPECT_TRUE(std::holds_alternative<VXPathEvent::Received>(events[1].value));
}

TEST_F(WebRTCPathTest, SignalsTravelThroughTheRoom) {
    openPath();
    const auto offer = VXWebRTCSignal::offer("v=0\r\na=group:BUNDLE 0\r\n");
    // A signal from the local engine must reach the far member as JSON through the room.
    bridge_->emit(E::localSignal(offer));
    ASSERT_TRUE(farMember_.waitForMessages(1));
    EXPECT_EQ(VXWebRTCSignal::parse(farMember_.messages()[0]), offer);

    const auto answer = VXWebRTCSignal::answer("v=0");
    const auto candidate =
        VXWebRTCSignal::candidate("0", 0, "candidate:1 1 udp 1 10.0.0.1 9 typ host");
    // Two unusable texts sit between the valid signals; the second has its index as a string.
    // Since the candidate is sent last, its arrival shows that the bad ones were passed over
    // without ending the path.
    far_->send(answer.json());
    far_->send("not a signal");
    far_->send(R"({"type":"candidate","mid":"0","index":"0","candidate":"c"})");
    far_->send(candidate.json());
    ASSERT_TRUE(test::waitUntil([&] { return bridge_->applied().size() >= 2; }));
    EXPECT_EQ(bridge_->applied(), (std::vector<VXWebRTCSignal>{answer, candidate}));
}

TEST_F(WebRTCPathTest, AcceptsOnlyMessagesOfTheSessionOnTheirOwnChannel) {
    bringUp();
    const uint64_t id = session_.sessionID;
    struct Case {
        std::string label;
        Bytes bytes;
        bool accepted;
    };
    // An envelope must parse, carry this session's ID and name the channel it arrived on. Its
    // epoch may be equal or newer: 5 and 6 pass, 4 does not. The last case shows that epoch 6 on
    // video does not shut out epoch 5 on control.
    const std::vector<Case> cases{
        {"vx-video", envelope(C::video, id, 5), true},
        {"vx-video", envelope(C::video, id, 6), true},
        {"vx-video", envelope(C::video, id, 4), false},
        {"vx-video", envelope(C::pointer, id, 5), false},
        {"vx-video", envelope(C::video, id + 1, 5), false},
        {"vx-unknown", envelope(C::video, id, 5), false},
        {"vx-video", Bytes{1, 2, 3}, false},
        {"vx-control", envelope(C::control, id, 5, 2, {'{', '}'}), true},
    };
    for (const auto& c : cases)
        bridge_->emit(E::message(c.label, c.bytes));
    // The five are the old epoch, the wrong channel, the wrong session, the unknown label and the
    // bytes that are no envelope.
    EXPECT_EQ(path_->refused(), 5);
    const auto events = events_.all();
    ASSERT_EQ(events.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        ASSERT_TRUE(std::holds_alternative<VXPathEvent::Received>(events[i].value));
    }
    const auto& last = std::get<VXPathEvent::Received>(events[3].value);
    EXPECT_EQ(last.channel, C::control);
    EXPECT_EQ(last.payload, (Bytes{'{', '}'}));
    EXPECT_EQ(last.flags, 0);
    EXPECT_EQ(std::get<VXPathEvent::Received>(events[1].value).flags, VXFrameFlags::protobuf);
    // Three messages with payloads of 3, 3 and 2 bytes make 8. Envelope headers and refused
    // messages are not counted, and nothing was sent.
    EXPECT_EQ(path_->metrics(), (VXPathMetrics{0, 0, 3, 8}));
}

// A message goes out in an envelope whose payload type says how it is framed; handed back to the
// path, it arrives with the flags it was sent with.
TEST_F(WebRTCPathTest, SendsEnvelopesThatComeBackWithTheirFlags) {
    path_->send(C::control, Bytes{9}, 0); // before the path is up: dropped, not counted
    bringUp();
    path_->send(C::control, Bytes{'{', '}'}, 0);
    // Without explicit flags a message goes out as payload type 1, which stands for protobuf
    // framing.
    path_->send(C::control, Bytes{8, 1});
    path_->send(C::inputCritical, Bytes{7});
    path_->send(C::video, Bytes{6}); // its data channel is not open
    // The video send counts as refused, unlike the one made before the path was up.
    EXPECT_EQ(path_->refused(), 1);
    // Three messages went out with payloads of 2, 2 and 1 bytes, 5 in total.
    EXPECT_EQ(path_->metrics(), (VXPathMetrics{3, 5, 0, 0}));

    const auto sent = bridge_->sent();
    ASSERT_EQ(sent.size(), 3u);
    struct Expected {
        std::string label;
        uint16_t payloadType;
        uint32_t sequence;
        uint16_t flagsBack;
    };
    // Sequence numbers run per channel: control uses 0 and 1, and input starts again at 0.
    const std::vector<Expected> expected{
        {"vx-control", 2, 0, 0},
        {"vx-control", 1, 1, VXFrameFlags::protobuf},
        {"vx-input", 1, 0, VXFrameFlags::protobuf},
    };
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].label, expected[i].label);
        auto e = VXEnvelope::parse(sent[i].bytes);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->sessionID, session_.sessionID);
        EXPECT_EQ(e->sessionEpoch, session_.epoch);
        EXPECT_EQ(e->payloadType, expected[i].payloadType);
        EXPECT_EQ(e->sequence, expected[i].sequence);
        // The envelope's own flags stay 0, so the payload type alone carries the framing.
        EXPECT_EQ(e->flags, 0);
        // The path accepts its own envelopes because session, epoch and channel all match.
        bridge_->emit(E::message(sent[i].label, sent[i].bytes));
    }
    ASSERT_TRUE(events_.waitFor(4));
    const auto events = events_.all();
    for (size_t i = 0; i < sent.size(); ++i) {
        // Shifted by one because event 0 is Up.
        const auto& r = std::get<VXPathEvent::Received>(events[i + 1].value);
        EXPECT_EQ(r.flags, expected[i].flagsBack);
    }
}

TEST_F(WebRTCPathTest, CloseTwiceSendsOneBye) {
    bringUp();
    path_->close();
    path_->close();
    // Dropped after close, and not counted as sent.
    path_->send(C::control, Bytes{1});
    // Code 1000 is a normal WebSocket closure.
    ASSERT_TRUE(relay_->waitForLog("close /v1/room/" + room_ + " 1000"));
    ASSERT_TRUE(farMember_.waitForMessages(1));
    // Comparing the whole list shows that the second close sent no further bye.
    EXPECT_EQ(farMember_.messages(), std::vector<std::string>{R"({"type":"bye"})"});
    EXPECT_EQ(bridge_->closes(), 1);
    EXPECT_EQ(path_->metrics().sentMessages, 0);
    // A close asked for locally reports no event, so Up remains the only one.
    EXPECT_EQ(events_.all().size(), 1u);
}

TEST_F(WebRTCPathTest, ARemoteByeEndsThePath) {
    bringUp();
    far_->send(VXWebRTCSignal::bye().json());
    expectEnd("o computador encerrou");
    // The path must also leave the room itself, with a normal closure.
    EXPECT_TRUE(relay_->waitForLog("close /v1/room/" + room_ + " 1000"));
}

TEST_F(WebRTCPathTest, ASignallingLossEndsThePath) {
    bringUp();
    far_->send("!drop");
    // Ends in a colon and space, so the cause that follows may vary but must not be empty.
    expectEnd("signaling: ");
}

TEST_F(WebRTCPathTest, AnEngineFailureEndsThePath) {
    bringUp();
    bridge_->emit(E::failed("ICE failed"));
    // The engine's own reason is passed on behind a fixed prefix.
    expectEnd("WebRTC: ICE failed");
}

TEST_F(WebRTCPathTest, AReleasedPathIgnoresTheEngine) {
    openPath();
    queue_.sync([] {}); // the open's work is done and let go of the path
    path_.reset();
    // The engine still holds the handler, but that must not keep the path alive: if it did, these
    // two openings would bring the path up and report it.
    bridge_->emit(E::channelOpen("vx-control"));
    bridge_->emit(E::channelOpen("vx-input"));
    // Lets any work those events put on the queue finish before the list is checked.
    queue_.sync([] {});
    EXPECT_TRUE(events_.all().empty());
}

} // namespace
} // namespace vx
