// Critical input exactly once across a reconnection: the device's sender on a QUIC client, the
// host's server wired to the ledger, the acknowledger and the X injector, the link cut with a key
// held, and the same session coming back to resend what was never acknowledged.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "VXHostKit/streaming/HostInputAcks.h"
#include "VXHostKit/streaming/InputInjector.h"
#include "VXLink/VXQuicClient.h"
#include "VXLink/VXQuicServer.h"
#include "VXProtocol/VXCriticalSender.h"
#include "base/MonoClock.h"
#include "platform/input/X11InputSink.h"
#include "support/ChildProcess.h"
#include "support/XInputRecorder.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::XInputRecorder;
using Type = XInputRecorder::Event::Type;

/// The host's input path as the daemon wires it: every critical frame goes through the injector
/// with the acknowledger as gate, on the input queue.
struct Host {
    // It comes before acks, whose initialiser uses it, and as the first member it is destroyed
    // last, after the server and the objects that work on it.
    DispatchQueue input{"vx.input"};
    std::shared_ptr<X11InputSink> sink;
    std::unique_ptr<InputInjector> injector;
    std::shared_ptr<HostInputAcks> acks = HostInputAcks::make(input);
    std::unique_ptr<VXQuicServer> server;
    // Atomic because the test thread flips it while acknowledgements are being sent on another
    // thread.
    std::atomic<bool> acksGetThrough{true};
    std::atomic<int> connected{0}, disconnected{0};

    // Needs the injector and the server in place, and has to run before the server starts so that
    // no connection or frame finds its handler unset. The handlers keep this, so the Host must
    // outlive the server's activity.
    void wire() {
        acks->send = [this](Bytes ack) {
            // While the switch is off the acknowledgement is dropped without a trace, but the host
            // has already recorded the event as applied.
            if (acksGetThrough)
                server->send(VXChannel::inputCritical, std::move(ack), VXFrameFlags::protobuf);
        };
        acks->cursor = [this] {
            auto c = injector->cursorOnDisplay();
            return HostInputAcks::Cursor{c.x, c.y, c.widthPt, c.heightPt};
        };
        server->onClientConnected = [this](const VXQuicServer::Peer& peer) {
            // Connection, frames and disconnection all pass through the one queue, so the injector
            // and the acknowledger see them in order and without locks. The session ID is copied
            // because the peer is only borrowed for the callback.
            input.async([this, session = peer.sessionID] {
                injector->releaseAll();
                // Each connection counts from 0 again, so the injector cannot tell a resent event
                // from a new one by its number. That is left to the acknowledger's gate.
                injector->resetSequences(0);
                acks->clientConnected(session, "token");
                // Counted last, so that a test waiting for it finds the injector and the
                // acknowledger ready.
                connected += 1;
            });
        };
        server->onClientDisconnected = [this] {
            input.async([this] {
                // The device can no longer send the release of a key it was holding, so the host
                // lets go for it.
                injector->releaseAll();
                acks->clientDisconnected();
                disconnected += 1;
            });
        };
        server->onFrame = [this](VXFrame frame) {
            if (frame.channel != VXChannel::inputCritical) return;
            auto event = VXCriticalEvent::decode(frame.payload);
            // A frame that fails to decode, or decodes to no event, is dropped.
            if (!event || !*event) return;
            input.async([this, e = std::move(**event)] {
                // One frame can settle several events, when it fills a gap others were waiting
                // behind, or none, when it has to wait itself. The verdicts are therefore
                // collected during receive and confirmed together afterwards, when ackSeq covers
                // all of them.
                std::vector<VXInputAck::Event> verdicts;
                injector->receive(
                    e, [&](const VXCriticalEvent& c) { return acks->decide(c, true, verdicts); });
                acks->confirm(verdicts, injector->ackSeq());
            });
        };
    }
};

TEST(InputReconnect, EachEventOnceAcrossACutWithAKeyHeld) {
    test::XvfbServer xserver(640, 480);
    ASSERT_TRUE(xserver.ok());
    XInputRecorder recorder(xserver.display());
    ASSERT_TRUE(recorder.ok());

    Host host;
    auto sink = X11InputSink::connect(xserver.display());
    ASSERT_TRUE(sink) << sink.error();
    host.sink = std::move(*sink);
    host.injector = std::make_unique<InputInjector>(host.sink->displayIDs().front(), host.sink);
    auto identity = VXSelfSignedIdentity::load(std::nullopt, "vx test host").value();
    VXQuicServer::Options options;
    options.tokens = VXTokenPolicy::any("tok");
    options.localOnly = true;
    auto made = VXQuicServer::create(identity, std::move(options));
    ASSERT_TRUE(made) << made.error();
    host.server = std::move(*made);
    host.wire();
    host.server->start();

    // The device: one sender for the session, a client per connection.
    DispatchQueue device{"vx.test.device"};
    // Used on the device queue only: the test reaches it through device.sync, and the client is
    // given the same queue for its callbacks.
    VXCriticalSender sender;
    std::atomic<bool> ready{false};
    auto connect = [&](uint32_t epoch) {
        // Cleared first, or a wait for the second connection could pass on the readiness of the
        // first.
        ready = false;
        auto client = VXQuicClient::make(NetEndpoint::hostPort("127.0.0.1", host.server->port()),
                                         VXClientCredential::token("tok"), device,
                                         VXSessionIdentity(0x77, epoch), false,
                                         [fp = identity.fingerprint()](ByteSpan seen) {
                                             // The certificate is self-signed, so the client
                                             // accepts exactly the host's own fingerprint.
                                             return Bytes(seen.begin(), seen.end()) == fp;
                                         });
        client->onEvent = [&](const VXQuicClient::Event& e) {
            if (std::holds_alternative<VXQuicClient::Ready>(e)) ready = true;
        };
        client->onFrame = [&](const VXFrame& f, uint64_t) {
            if (f.channel != VXChannel::inputCritical) return;
            if (auto ack = VXInputAck::parse(f.payload)) sender.received(*ack, MonoClock::nowUs());
        };
        client->start();
        return client;
    };

    // Fifty events: text, two taps of digit keys, and a key held across the cut.
    std::vector<std::function<VXCriticalInput(uint32_t)>> events;
    std::string expected;
    // Index 20 presses usage 4 and 47 releases it, on either side of the cut. Usage 30 is tapped
    // at 5 and 6, usage 31 at 33 and 34, with the odd index as the press. The other 44 events are
    // single letters. Only presses and letters add to the expected text.
    for (int i = 0; i < 50; ++i) {
        if (i == 20 || i == 47) {
            // The sender supplies the sequence number when it makes the event, so the list holds
            // functions rather than finished events.
            events.push_back(
                [down = i == 20](uint32_t s) { return VXCriticalInput::key(s, 4, down, 0, 0); });
            if (i == 20) expected += "a";
        } else if (i == 5 || i == 6 || i == 33 || i == 34) {
            const uint32_t usage = i < 10 ? 30 : 31;
            events.push_back([usage, down = i % 2 == 1](uint32_t s) {
                return VXCriticalInput::key(s, usage, down, 0, 0);
            });
            if (i == 5) expected += "1";
            if (i == 33) expected += "2";
        } else {
            // The letters run from b to z and never include a, so an a in the typed text can only
            // come from the held key.
            const std::string t(1, char('b' + i % 25));
            events.push_back([t](uint32_t s) { return VXCriticalInput::text(s, t); });
            expected += t;
        }
    }
    auto sendEvents = [&](std::shared_ptr<VXQuicClient>& client, int from, int to) {
        // Numbering and sending happen in one block on the queue, so events leave in the order
        // they were numbered.
        device.sync([&] {
            for (int i = from; i < to; ++i)
                client->send(VXChannel::inputCritical,
                             sender.make(events[size_t(i)], MonoClock::nowUs(), std::nullopt),
                             VXFrameFlags::protobuf);
        });
    };
    auto unacked = [&] { return device.sync([&] { return sender.unacked(); }); };
    auto hostApplied = [&] { return host.input.sync([&] { return host.acks->snapshot(); }); };

    auto client = connect(1);
    ASSERT_TRUE(test::waitUntil([&] { return ready && host.connected == 1; }));
    // Sends 0 to 20, 21 events. Waiting until all are acknowledged keeps them, and with them the
    // key press, out of the later resend.
    sendEvents(client, 0, 21); // ends with the key held
    ASSERT_TRUE(test::waitUntil([&] { return unacked() == 0; }));
    const uint8_t keyA = recorder.keycode("AC01");
    ASSERT_TRUE(recorder.waitFor([&](const auto& seen) {
        return !seen.empty() && seen.back().type == Type::keyPress && seen.back().detail == keyA;
    }));

    // The host applies what follows, but its acknowledgements are lost with the link.
    host.acksGetThrough = false;
    sendEvents(client, 21, 30);
    // 21 + 9 = 30 events must be applied before the link is cut; cutting sooner would let some of
    // the nine be applied for the first time only after the reconnection.
    ASSERT_TRUE(test::waitUntil([&] { return hostApplied().ledger.applied == 30; }));
    device.sync([&] { client->cancel(); });
    ASSERT_TRUE(test::waitUntil([&] { return host.disconnected == 1; }));
    // The held key goes up as soon as the host sees the device go.
    ASSERT_TRUE(recorder.waitFor([&](const auto& seen) {
        return seen.back().type == Type::keyRelease && seen.back().detail == keyA;
    }));
    EXPECT_TRUE(recorder.keysDown().empty());
    // Switched back on before the second connection, or its acknowledgements would be lost as
    // well.
    host.acksGetThrough = true;

    // The same session comes back on a newer epoch and resends what is unacknowledged.
    client = connect(2);
    ASSERT_TRUE(test::waitUntil([&] { return ready && host.connected == 2; }));
    device.sync([&] {
        // Returns the nine events 21 to 29. They go out before any new event, which keeps the
        // typed text in order.
        auto resend = sender.connectionStarted(true);
        EXPECT_EQ(resend.size(), 9u);
        for (auto& bytes : resend)
            client->send(VXChannel::inputCritical, std::move(bytes), VXFrameFlags::protobuf);
    });
    sendEvents(client, 30, 50);
    ASSERT_TRUE(test::waitUntil([&] { return unacked() == 0; }));
    ASSERT_TRUE(recorder.waitFor([&](const auto&) { return recorder.typed() == expected; }, 5s))
        << recorder.typed();

    const auto device_ = device.sync([&] { return sender.stats(); });
    const auto host_ = hostApplied();
    EXPECT_EQ(device_.sent, 50);
    EXPECT_EQ(device_.acked, 50);
    EXPECT_EQ(device_.retransmitted, 9);
    EXPECT_EQ(device_.duplicates, 9);
    // The device hears of 21 events applied before the cut and 20 after it. The nine in between
    // come back as duplicates, as the first verdicts on them were lost, while the host counts all
    // 50 as applied: 41 + 9.
    EXPECT_EQ(device_.applied, 41);
    EXPECT_EQ(device_.unknownAcks, 0);
    EXPECT_EQ(host_.ledger.applied, 50);
    EXPECT_EQ(host_.ledger.duplicates, device_.duplicates);
    EXPECT_EQ(host_.ledger.applied, device_.applied + device_.duplicates);
    EXPECT_EQ(host_.sessionsContinued, 1);
    EXPECT_TRUE(recorder.keysDown().empty());

    device.sync([&] { client->cancel(); });
    client.reset();
    // Waits for callbacks already queued, since they refer to local variables of this test. The
    // input queue is drained the same way once the server has stopped.
    device.sync([] {});
    host.server->stop();
    host.input.sync([] {});
}

} // namespace
} // namespace vx
