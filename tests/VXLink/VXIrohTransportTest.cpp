/*
 * Drives the iroh path against an endpoint played by the test, with no network involved. Opening
 * the path reaches the endpoint through a dispatch queue, and the endpoint keeps the handler it is
 * given. Events the test emits go back through that handler, and the path turns them into path
 * events that the fixture collects. The queue has to be drained between opening the path and
 * emitting, since before that the endpoint may have no handler. What the path sends is recorded as
 * encoded envelopes, which the tests parse again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VXLink/VXIrohTransport.h"
#include "VXWire/frame/Proto.h"
#include "VXWire/session/VXEnvelope.h"
#include "base/DispatchQueue.h"

namespace vx {
namespace {

using C = VXLogicalChannel;
using E = VXIrohBridgeEvent;

// The tests get the switch passed in, so the environment of the test process does not matter.
const VXPathPolicy::Environment kOn{{"VX_ENABLE_IROH", "1"}};

// An endpoint the test plays: it records what the path asks of it and reports what the test says.
class ScriptedEndpoint : public VXIrohBridge {
public:
    void connect(std::string_view ticket, std::string_view alpn, EventHandler onEvent) override {
        std::lock_guard guard(lock_);
        connects_.push_back(std::string(ticket) + " " + std::string(alpn));
        handler_ = std::move(onEvent);
    }
    void sendStream(ByteSpan bytes) override {
        std::lock_guard guard(lock_);
        streams_.emplace_back(bytes.begin(), bytes.end());
    }
    void sendDatagram(ByteSpan bytes) override {
        std::lock_guard guard(lock_);
        datagrams_.emplace_back(bytes.begin(), bytes.end());
    }
    void close() override {
        std::lock_guard guard(lock_);
        ++closes_;
    }

    // Delivers an event as the endpoint would. The handler is copied under the lock and called
    // after the lock is released, because it may call back into this object, whose methods take
    // the same non-recursive mutex.
    void emit(E event) {
        EventHandler handler;
        {
            std::lock_guard guard(lock_);
            handler = handler_;
        }
        // A failed assertion leaves only this function; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(handler);
        handler(std::move(event));
    }
    std::vector<std::string> connects() const { return locked(connects_); }
    std::vector<Bytes> streams() const { return locked(streams_); }
    std::vector<Bytes> datagrams() const { return locked(datagrams_); }
    int closes() const { return locked(closes_); }

private:
    // Takes the member by reference so that the copy is made while the lock is held. Passing it by
    // value would copy it before the lock.
    template <typename T> T locked(const T& value) const {
        std::lock_guard guard(lock_);
        return value;
    }
    mutable std::mutex lock_;
    EventHandler handler_;
    std::vector<std::string> connects_;
    std::vector<Bytes> streams_;
    std::vector<Bytes> datagrams_;
    int closes_ = 0;
};

// Builds a control payload holding a single field. The tests pick the message by its number: 15
// and 18 are let through, 3 and 4 are refused.
Bytes control(int64_t field) {
    ProtoWriter w;
    w.uint(field, 1, true);
    return w.take();
}

class IrohPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        endpoint_ = std::make_shared<ScriptedEndpoint>();
        path_ = VXIrohTransport::make(7, "ticket-abc", endpoint_, queue_, kOn);
        path_->setOnEvent([this](const VXPathEvent& e) {
            // The callback may run on another thread than the test, so the list is guarded here
            // and in events().
            std::lock_guard guard(lock_);
            events_.push_back(e);
        });
    }

    std::vector<VXPathEvent> events() {
        queue_.sync([] {}); // everything handed to the path so far has run
        std::lock_guard guard(lock_);
        return events_;
    }

    // Brings the path up and leaves one "up" event at the front of events_, which later size
    // checks have to count. The sync makes sure the endpoint has its handler before the event is
    // emitted.
    void connect() {
        path_->open(session_);
        queue_.sync([] {});
        endpoint_->emit(E::connected("endpoint"));
    }

    // A `session` of 0 selects the fixture's own session, so 0 itself cannot be tested through
    // this helper.
    Bytes envelope(C channel, uint32_t epoch, uint16_t payloadType, Bytes payload,
                   uint64_t session = 0) {
        return VXEnvelope(session ? session : session_.sessionID, epoch, channel, payloadType, 0, 0,
                          std::move(payload))
            .encode();
    }

    // The epoch is 10 so that tests can try both an older one, 9, and a newer one, 11.
    const VXSessionIdentity session_{0xabcdef, 10};
    DispatchQueue queue_{"vx.test.iroh"};
    std::shared_ptr<ScriptedEndpoint> endpoint_;
    std::shared_ptr<VXIrohTransport> path_;
    std::mutex lock_;
    std::vector<VXPathEvent> events_;
};

TEST_F(IrohPathTest, SwitchedOffOrWithoutAnEndpointOpenOnlyFails) {
    struct Case {
        VXPathPolicy::Environment environment;
        bool endpoint;
        std::string reason;
    };
    // "yes" is treated like a missing variable and gives the same reason. The last case has the
    // switch on and no endpoint, which gives a reason of its own.
    const std::vector<Case> cases{
        {{}, true, "iroh desligado (VX_ENABLE_IROH=0)"},
        {{{"VX_ENABLE_IROH", "yes"}}, true, "iroh desligado (VX_ENABLE_IROH=0)"},
        {kOn, false, "iroh não está neste build"},
    };
    for (const auto& c : cases) {
        auto path =
            VXIrohTransport::make(1, "t", c.endpoint ? endpoint_ : nullptr, queue_, c.environment);
        std::vector<VXPathEvent> seen;
        path->setOnEvent([&](const VXPathEvent& e) { seen.push_back(e); });
        path->open(session_);
        path->open(session_); // the path stays idle and can be opened again
        queue_.sync([] {});
        // Two calls to open give two failures, which shows that the first did not use the path up.
        EXPECT_EQ(seen, std::vector<VXPathEvent>(2, VXPathEvent::failed(c.reason, false)));
    }
    // The endpoint was at hand in the switched-off cases, yet it was not asked to connect.
    EXPECT_TRUE(endpoint_->connects().empty());
}

TEST_F(IrohPathTest, ConnectsWithTicketAndProtocolAndNamesTheRemoteShortly) {
    EXPECT_EQ(path_->kind(), VXPathKind::iroh);
    EXPECT_EQ(path_->carries(),
              (std::set<C>{C::control, C::inputCritical, C::pointer, C::feedback}));
    path_->open(session_);
    queue_.sync([] {});
    // The scripted endpoint joins ticket and protocol name with a space, so one string checks
    // both.
    EXPECT_EQ(endpoint_->connects(), std::vector<std::string>{"ticket-abc vx/iroh/1"});
    endpoint_->emit(E::connected("0123456789abcdef0123456789abcdef01234567"));
    endpoint_->emit(E::failed("timed out"));
    // The name is cut to 16 characters, not bytes: é and 15 digits remain, which are 17 bytes in
    // UTF-8. The event also shows that a path can come up again after a failure.
    endpoint_->emit(E::connected("é1234567890123456789"));
    EXPECT_EQ(events(), (std::vector<VXPathEvent>{
                            VXPathEvent::up("iroh · 0123456789abcdef"),
                            VXPathEvent::failed("iroh: timed out", false),
                            VXPathEvent::up("iroh · é123456789012345"),
                        }));
}

TEST_F(IrohPathTest, SendsAllowedMessagesOnStreamsOrDatagramsByChannel) {
    path_->send(C::inputCritical, Bytes{1}); // before connected: dropped, not counted
    connect();
    struct Case {
        C channel;
        Bytes payload;
        uint16_t flags;
        enum { stream, datagram, refused } outcome;
    };
    // Control is filtered by content: it needs the protobuf flag and a permitted field. The byte
    // 0xff is an unfinished varint, so no field number can be read from it. The pointer message
    // passes without the flag, and video and bulk are refused with it.
    const std::vector<Case> cases{
        {C::control, control(15), VXFrameFlags::protobuf, Case::stream},
        {C::control, control(18), VXFrameFlags::protobuf, Case::stream},
        {C::control, control(3), VXFrameFlags::protobuf, Case::refused},
        {C::control, control(15), 0, Case::refused},
        {C::control, Bytes{0xff}, VXFrameFlags::protobuf, Case::refused},
        {C::inputCritical, Bytes{1, 2}, VXFrameFlags::protobuf, Case::stream},
        {C::pointer, Bytes{3}, 0, Case::datagram},
        {C::feedback, Bytes{4, 5, 6}, VXFrameFlags::protobuf, Case::datagram},
        {C::video, Bytes{7}, VXFrameFlags::protobuf, Case::refused},
        {C::bulk, Bytes{8}, VXFrameFlags::protobuf, Case::refused},
    };
    std::vector<Bytes> streams, datagrams;
    int64_t refused = 0, sentBytes = 0;
    for (const auto& c : cases) {
        path_->send(c.channel, c.payload, c.flags);
        if (c.outcome == Case::refused) {
            ++refused;
            continue;
        }
        // The byte count covers payloads only, without the envelope around them.
        sentBytes += static_cast<int64_t>(c.payload.size());
        (c.outcome == Case::stream ? streams : datagrams).push_back(c.payload);
    }
    // Five of the ten cases are refused and five sent, three on streams and two as datagrams. The
    // message dropped before the connection appears in neither number.
    EXPECT_EQ(path_->refused(), refused);
    EXPECT_EQ(
        path_->metrics(),
        (VXPathMetrics{static_cast<int64_t>(streams.size() + datagrams.size()), sentBytes, 0, 0}));
    auto payloads = [&](const std::vector<Bytes>& sent) {
        std::vector<Bytes> out;
        for (const auto& bytes : sent) {
            auto e = VXEnvelope::parse(bytes);
            EXPECT_TRUE(e);
            if (!e) continue;
            EXPECT_EQ(e->sessionID, session_.sessionID);
            EXPECT_EQ(e->sessionEpoch, session_.epoch);
            // The payload type is 1 for the pointer message too, although it was sent with flags
            // 0.
            EXPECT_EQ(e->payloadType, 1);
            out.push_back(e->payload);
        }
        return out;
    };
    EXPECT_EQ(payloads(endpoint_->streams()), streams);
    EXPECT_EQ(payloads(endpoint_->datagrams()), datagrams);
    // Sequences count per channel.
    EXPECT_EQ(VXEnvelope::parse(endpoint_->streams()[1])->sequence, 1u);
    // The third stream is the first inputCritical message to go out. Its sequence is 0 despite the
    // two control messages before it, and the one dropped before the connection used up no number.
    EXPECT_EQ(VXEnvelope::parse(endpoint_->streams()[2])->sequence, 0u);
}

TEST_F(IrohPathTest, ReceivesAllowedEnvelopesOfTheSession) {
    connect();
    struct Case {
        Bytes bytes;
        bool datagram;
        std::optional<VXPathEvent::Received> delivered;
    };
    // The session must match and the epoch may be newer but not older: 10 and 11 arrive, 9 does
    // not. The control message of epoch 10 still arrives after the pointer message of epoch 11, so
    // a newer epoch does not shut out the session's own. Another payload type, a control field
    // that is not permitted, the video channel and bytes that form no envelope are each refused.
    const std::vector<Case> cases{
        {envelope(C::pointer, 10, 1, {1}), true, VXPathEvent::Received{C::pointer, {1}, 1, 0}},
        {envelope(C::pointer, 11, 1, {2}), true, VXPathEvent::Received{C::pointer, {2}, 1, 0}},
        {envelope(C::pointer, 9, 1, {3}), true, std::nullopt},
        {envelope(C::pointer, 10, 1, {4}, 77), true, std::nullopt},
        {envelope(C::control, 10, 1, control(18)), false,
         VXPathEvent::Received{C::control, control(18), 1, 0}},
        {envelope(C::control, 10, 2, control(18)), false, std::nullopt},
        {envelope(C::control, 10, 1, control(4)), false, std::nullopt},
        {envelope(C::video, 10, 1, {5}), true, std::nullopt},
        {Bytes{1, 2, 3}, false, std::nullopt},
    };
    int64_t refused = 0;
    std::vector<VXPathEvent::Received> expected;
    for (const auto& c : cases) {
        endpoint_->emit(c.datagram ? E::datagram(c.bytes) : E::stream(c.bytes));
        if (c.delivered) {
            expected.push_back(*c.delivered);
        } else {
            ++refused;
        }
    }
    EXPECT_EQ(path_->refused(), refused);
    const auto seen = events();
    // The extra event is the "up" from connect(), which is why the loop reads from index 1.
    ASSERT_EQ(seen.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        auto r = std::get<VXPathEvent::Received>(seen[i + 1].value);
        // The arrival time differs from run to run, so it is only checked to be set and then
        // zeroed to match the table.
        EXPECT_GT(r.atUs, 0u);
        r.atUs = 0;
        EXPECT_EQ(r, expected[i]);
    }
}

TEST_F(IrohPathTest, NothingHappensAfterClose) {
    connect();
    path_->close();
    path_->close();
    // The same envelope is delivered on an open path in the test above, so only the close can keep
    // it back.
    endpoint_->emit(E::datagram(envelope(C::pointer, 10, 1, {1})));
    endpoint_->emit(E::failed("gone"));
    path_->send(C::pointer, Bytes{1}, 0);
    path_->open(session_);
    // The one event is the "up" from before the close. What comes later is ignored without being
    // counted as refused, the second close does not reach the endpoint, and open does not connect
    // again.
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(path_->refused(), 0);
    EXPECT_EQ(path_->metrics(), VXPathMetrics{});
    EXPECT_TRUE(endpoint_->datagrams().empty());
    EXPECT_EQ(endpoint_->closes(), 1);
    EXPECT_EQ(endpoint_->connects().size(), 1u);
}

TEST_F(IrohPathTest, AReleasedPathIgnoresTheEndpoint) {
    path_->open(session_);
    queue_.sync([] {});
    // The endpoint still holds the handler from open, so the event below runs it after the fixture
    // has dropped its reference to the path. The sync before this line makes sure that handler is
    // already in place.
    path_.reset();
    endpoint_->emit(E::connected("late"));
    EXPECT_TRUE(events().empty());
}

} // namespace
} // namespace vx
