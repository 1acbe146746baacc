// The device-side QUIC client against a small host on the real QUIC layer: authentication of
// every flow, readiness, refusals, failures and reopening, and the uplink's scheduling.

#include "VXLink/VXQuicClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "VXLink/QuicClientSupport.h"
#include "VXLink/VXDeviceCredentialWire.h"
#include "VXLink/VXDeviceKey.h"
#include "VXWire/input/VXPointerEvent.h"
#include "VXWire/media/VXMediaFeedback.h"
#include "platform/quic/VXQuicTrace.h"
#include "support/UdpRelay.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using Client = VXQuicClient;

// Each test runs one or more clients on a device queue against a loopback host that has a queue of
// its own; the client's recorded events and frames are read on the first, the host's flows on the
// second. The usual path is to make and start a client, wait for its Ready event, provoke
// something from the host or the clock, and compare the recorded events with the exact list
// expected. Tests that pass manual() settings step time by hand, so they must wait until a timer
// has been scheduled before they advance past it. The uplink tests share a client that has already
// read the answers on its pointer and feedback flows, because datagrams take another route before
// that.
class QuicClientTest : public ::testing::Test {
protected:
    // Declared first and therefore destroyed last, after the host, the clock and the clients that
    // were handed this queue.
    DispatchQueue device{"vx.test.device"};
    MiniHost host;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Holds a second reference to every client made, so a client lives on after the test body's
    // own pointer has gone, until TearDown empties the list.
    std::vector<std::shared_ptr<Client>> clients;

    // Clients made with these settings share the fixture's clock, so their timers fire when a test
    // calls advance. With default settings a client does not use this clock, and advancing has no
    // effect on it.
    Client::Settings manual() {
        Client::Settings s;
        s.clock = clock;
        return s;
    }

    // Copies the fingerprint into the closure, so the check does not reach back into the host when
    // the client calls it. The comparison covers the full length: a shorter or longer fingerprint
    // is refused too.
    Client::HostKeyCheck pinned() {
        return [fingerprint = host.identity->fingerprint()](ByteSpan seen) {
            return Bytes(seen.begin(), seen.end()) == fingerprint;
        };
    }

    // Leaves the client unstarted, so a test can set callbacks or queue sends first. Port 0 stands
    // for the host's own port; another value leads to a relay or to a port where nobody listens.
    // Passing no session identity makes the client choose its own session, which tests with
    // several clients use to tell them apart.
    std::pair<std::shared_ptr<Client>, std::shared_ptr<ClientSeen>>
    make(VXClientCredential credential, Client::Settings settings = {},
         std::optional<VXSessionIdentity> session = VXSessionIdentity(0xfeed, 3),
         uint16_t port = 0) {
        auto c = Client::make(NetEndpoint::hostPort("127.0.0.1", port ? port : host.port),
                              std::move(credential), device, session, false, pinned(),
                              std::move(settings));
        // The recorder is attached before anyone can call start, so the first event cannot be
        // missed.
        auto seen = watch(*c);
        clients.push_back(c);
        return {c, seen};
    }
    std::pair<std::shared_ptr<Client>, std::shared_ptr<ClientSeen>>
    started(VXClientCredential credential, Client::Settings settings = {}) {
        auto made = make(std::move(credential), std::move(settings));
        made.first->start();
        return made;
    }

    // The check runs on the device queue because the client's callbacks write their records there;
    // reading them from the test thread would race.
    template <typename F> bool onDevice(F check, std::chrono::milliseconds timeout = 5000ms) {
        return eventually(device, check, timeout);
    }
    template <typename F> bool onHost(F check, std::chrono::milliseconds timeout = 5000ms) {
        return eventually(host.queue, check, timeout);
    }
    // Looks at the first event alone, so it stays true when a failure follows readiness, and stays
    // false for good when a failure came first.
    static bool isReady(const ClientSeen& seen) {
        return !seen.events.empty() && std::holds_alternative<Client::Ready>(seen.events[0]);
    }
    // Text for assertion messages. It enters the device queue itself, so it is called from the
    // test thread and not from inside a check that already runs there.
    std::string events(const std::shared_ptr<ClientSeen>& seen) {
        return device.sync([&] {
            std::string out;
            for (auto& e : seen->events)
                out += describe(e) + " ";
            return out;
        });
    }
    /// Runs the clock forward on the device queue.
    int advance(std::chrono::microseconds d) {
        // The result is the number of timers that fired. Tests use it to pin a delay exactly: 0
        // one step before the deadline, 1 on it.
        return device.sync([&] { return clock->advance(d); });
    }

    // Releases the clients before member destruction begins, while the host and both queues still
    // exist to take part in the closing.
    void TearDown() override {
        clients.clear();
        device.sync([] {}); // the connections close on the queue
    }
};

VXClientCredential token() {
    return VXClientCredential::token("tok");
}

// The host withholds just the video answer, which separates readiness from the answers of the
// other flows: those arrive, yet no event may be reported until video is answered as well.
TEST_F(QuicClientTest, TokenClientAuthenticatesEveryFlowAndIsReadyOnTheVideoAnswer) {
    host.queue.sync([&] { host.silentRoles = {VXDatagramRole::video}; });
    auto [client, seen] = started(token(), manual());
    // The first part of the identity is padded to 16 hexadecimal digits, then come a dot and the
    // second part, so (0xfeed, 3) gives this text.
    const std::string session = "000000000000feed.3";
    EXPECT_EQ(client->session(), session);

    // Everything authenticated but the video flow: not ready, and its authentication repeats
    // every 100 ms.
    ASSERT_TRUE(onHost([&] {
        // Starting from exactly one authentication datagram makes the later count meaningful: two
        // steps of 100 ms add two repetitions, 1 + 2 = 3.
        auto video = host.tunnel(VXDatagramRole::video);
        return host.flows.size() == 7 && video && video->authDatagrams == 1;
    }));
    advance(100ms);
    advance(100ms);
    ASSERT_TRUE(onHost([&] { return host.tunnel(VXDatagramRole::video)->authDatagrams == 3; }));
    host.queue.sync([&] {
        for (VXChannel c : Client::reliableChannels) {
            auto s = host.stream(c);
            ASSERT_TRUE(s) << name(c);
            // The authentication frame takes sequence number 0 on its channel, so application
            // frames on that channel start at 1.
            EXPECT_EQ(s->frames[0], VXFrame(c, 0, bytesOf("tok#" + session))) << name(c);
        }
        for (VXDatagramRole r : vxDatagramRoleAllCases) {
            auto t = host.tunnel(r);
            ASSERT_TRUE(t) << rawValue(r);
            EXPECT_EQ(t->token, "tok");
            EXPECT_EQ(t->session, session);
        }
    });
    EXPECT_EQ(device.sync([&] { return seen->events.size(); }), 0u);
    EXPECT_EQ(client->serverFingerprint(), host.identity->fingerprint());

    host.queue.sync([&] { host.silentRoles.clear(); });
    // Clearing silentRoles does not answer the three datagrams already received. One more
    // repetition has to go out to draw the answer, hence this step.
    advance(100ms);
    ASSERT_TRUE(onDevice([&] { return isReady(*seen); })) << events(seen);
    EXPECT_EQ(device.sync([&] { return seen->events; }),
              std::vector<Client::Event>{Client::Ready{"loopback:lo"}});
    EXPECT_EQ(client->pathDescription(), "loopback:lo");
    // The answers stop the repetitions, and readiness the connect timeout.
    EXPECT_TRUE(onDevice([&] { return clock->repeating() == 0; }));
    // No timer fires in ten seconds, so neither a repetition nor the connect timeout is still
    // pending.
    EXPECT_EQ(advance(10s), 0);
}

// An answer that names another session must count as no answer at all: the repetitions go on from
// 1 to 3 and no Ready event appears, although the host replies each time.
TEST_F(QuicClientTest, AnswerWithAnotherSessionIsIgnored) {
    host.queue.sync([&] { host.okSession = [](const std::string&) { return std::string("x"); }; });
    auto [client, seen] = started(token(), manual());
    ASSERT_TRUE(onHost([&] {
        auto video = host.tunnel(VXDatagramRole::video);
        return video && video->authDatagrams == 1;
    }));
    advance(100ms);
    advance(100ms);
    ASSERT_TRUE(onHost([&] { return host.tunnel(VXDatagramRole::video)->authDatagrams == 3; }));
    EXPECT_EQ(device.sync([&] { return seen->events.size(); }), 0u);
}

// A pairing client has no video flow to wait for, so its readiness has to come from rpc alone. The
// host must see a single flow, and the credential in its first frame must carry the pairing mark
// and the device name.
TEST_F(QuicClientTest, PairingClientOpensRpcOnlyAndSignsOverItsConnection) {
    auto [client, seen] =
        started(VXClientCredential::pairing(VXDeviceKey::generate(), "iPhone de Ana"));
    ASSERT_TRUE(onDevice([&] { return isReady(*seen); })) << events(seen);
    ASSERT_TRUE(onHost([&] { return host.stream(VXChannel::rpc) != nullptr; }));
    host.queue.sync([&] {
        ASSERT_EQ(host.flows.size(), 1u);
        auto rpc = host.stream(VXChannel::rpc);
        ASSERT_TRUE(rpc);
        EXPECT_EQ(rpc->frames[0].seq, 0u);
        EXPECT_EQ(rpc->frames[0].flags, 0u);
        auto parsed = VXDeviceCredentialWire::parse(rpc->token);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(parsed->pairing);
        EXPECT_EQ(parsed->name, "iPhone de Ana");
        EXPECT_EQ(rpc->credentialVerified, true);
    });
}

TEST_F(QuicClientTest, DeviceCredentialFramesWaitBehindTheAuthenticationFrame) {
    auto [client, seen] = make(VXClientCredential::device(VXDeviceKey::generate()));
    // Written by the completion and read back through device.sync, so both accesses happen on the
    // device queue.
    bool completed = false;
    // Start and both sends share one turn of the device queue. No other block of that queue can
    // run in between, so both frames are queued before any flow has authenticated.
    device.sync([&] {
        client->start();
        // Queued before the handshake: the completion does not wait for the network.
        client->send(VXChannel::bulk, bytesOf("early"), 0, [&] { completed = true; });
        client->send(VXChannel::inputRealtime, bytesOf("on rpc"), VXFrameFlags::protobuf);
    });
    ASSERT_TRUE(onDevice([&] { return isReady(*seen); })) << events(seen);
    EXPECT_TRUE(device.sync([&] { return completed; }));
    // Two frames on each stream are the credential frame followed by the queued payload.
    ASSERT_TRUE(onHost([&] {
        auto bulk = host.stream(VXChannel::bulk);
        auto rpc = host.stream(VXChannel::rpc);
        return bulk && bulk->frames.size() == 2 && rpc && rpc->frames.size() == 2;
    }));
    host.queue.sync([&] {
        auto bulk = host.stream(VXChannel::bulk);
        EXPECT_EQ(bulk->credentialVerified, true);
        EXPECT_EQ(bulk->frames[0].seq, 0u);
        EXPECT_EQ(bulk->frames[1], VXFrame(VXChannel::bulk, 1, bytesOf("early")));
        // A channel without a stream of its own rides on rpc with its own header and counter.
        auto rpc = host.stream(VXChannel::rpc);
        EXPECT_EQ(rpc->frames[1],
                  VXFrame(VXChannel::inputRealtime, 0, bytesOf("on rpc"), VXFrameFlags::protobuf));
        for (VXDatagramRole r : vxDatagramRoleAllCases)
            EXPECT_EQ(host.tunnel(r)->credentialVerified, true) << rawValue(r);
    });
}

// A refusal is recognised by several conditions together: it arrives on rpc, has no protobuf flag
// and is no longer than 64 bytes. A frame that misses one of them is ordinary traffic and must
// reach onFrame unchanged. An unknown reason still refuses, as VXDenial::invalid.
TEST_F(QuicClientTest, RefusalFramesAndLookAlikes) {
    struct Case {
        const char* what;
        VXFrame frame;
        std::optional<Client::Event> event; // absent: delivered through onFrame
    };
    // The prefix is 12 bytes and the padding 60, so the body is 72 bytes and exceeds the limit of
    // 64 while still beginning like a refusal.
    const std::string longText = "denied#token" + std::string(60, ' ');
    const std::vector<Case> cases{
        {"token", VXFrame(VXChannel::rpc, 0, bytesOf("denied#token")),
         Client::Denied{VXDenial::token}},
        {"replaced", VXFrame(VXChannel::rpc, 0, bytesOf("denied#replaced")),
         Client::Denied{VXDenial::replaced}},
        {"unknown reason", VXFrame(VXChannel::rpc, 0, bytesOf("denied#no_such_reason")),
         Client::Denied{VXDenial::invalid}},
        {"protobuf flag",
         VXFrame(VXChannel::rpc, 0, bytesOf("denied#token"), VXFrameFlags::protobuf), std::nullopt},
        {"other channel", VXFrame(VXChannel::bulk, 0, bytesOf("denied#token")), std::nullopt},
        {"over 64 bytes", VXFrame(VXChannel::rpc, 0, bytesOf(longText)), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [client, seen] = make(token(), {}, std::nullopt);
        client->start();
        ASSERT_TRUE(onDevice([&] { return isReady(*seen); })) << events(seen);
        // Flows of the previous case may still be known to the host. Comparing sessions makes sure
        // that the rpc stream found belongs to this client before a frame is sent on it.
        ASSERT_TRUE(onHost([&] {
            auto rpc = host.stream(VXChannel::rpc);
            return rpc && rpc->session == client->session();
        }));
        host.queue.sync([&] { host.sendOnRpc(c.frame); });
        if (c.event) {
            // The first event is Ready, so the refusal is the second.
            ASSERT_TRUE(onDevice([&] { return seen->events.size() == 2; })) << events(seen);
            EXPECT_EQ(device.sync([&] { return seen->events[1]; }), *c.event);
        } else {
            ASSERT_TRUE(onDevice([&] { return seen->frames.size() == 1; })) << events(seen);
            EXPECT_EQ(device.sync([&] { return seen->frames[0]; }), c.frame);
            EXPECT_EQ(device.sync([&] { return seen->events.size(); }), 1u);
        }
        // Ends this case's client now; the fixture would otherwise keep it connected through the
        // following cases.
        client->cancel();
    }
}

// A close with code 0 counts as the host leaving on purpose. It ends the whole client whichever
// stream it hits, even bulk, which is reopened when it is reset with a nonzero code. All four ways
// must give the same message and no reopening.
TEST_F(QuicClientTest, HostClosingAStreamEndsTheClient) {
    struct Case {
        const char* what;
        VXChannel channel;
        std::function<void(QuicFlow&)> close;
    };
    const std::vector<Case> cases{
        {"rpc finished", VXChannel::rpc, [](QuicFlow& f) { f.finish(); }},
        {"rpc reset without error", VXChannel::rpc, [](QuicFlow& f) { f.cancel(0); }},
        {"bulk reset without error", VXChannel::bulk, [](QuicFlow& f) { f.cancel(0); }},
        {"connection closed without error", VXChannel::agents,
         [](QuicFlow& f) { f.connection()->close(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [client, seen] = make(token(), {}, std::nullopt);
        client->start();
        ASSERT_TRUE(onDevice([&] { return isReady(*seen); })) << events(seen);
        ASSERT_TRUE(onHost([&] {
            auto s = host.stream(c.channel);
            return s && s->session == client->session();
        }));
        // The closing runs on the host queue, which owns the flow.
        host.queue.sync([&] { c.close(*host.stream(c.channel)->flow); });
        ASSERT_TRUE(onDevice([&] { return seen->events.size() == 2; })) << events(seen);
        EXPECT_EQ(device.sync([&] { return seen->events[1]; }),
                  Client::Event(Client::Failed{"o computador fechou a conexão"}));
        EXPECT_EQ(client->reopenCount(), 0);
        // Every connection of the client goes with it.
        EXPECT_TRUE(waitFor([&] { return host.connectionCount() == 0; }));
    }
}

// The host resets rpc with code 7. Unlike bulk, rpc gets no second stream: the host counts one and
// the client reports the failure.
TEST_F(QuicClientTest, RpcStreamFailureIsNeverReopened) {
    host.queue.sync([&] { host.resetChannel = VXChannel::rpc; });
    auto [client, seen] = started(token());
    // The reset may arrive before or after the video answer, so a Ready event may or may not come
    // first. The check therefore waits for a last event that is something other than Ready.
    ASSERT_TRUE(onDevice([&] {
        return !seen->events.empty() && !std::holds_alternative<Client::Ready>(seen->events.back());
    })) << events(seen);
    EXPECT_EQ(device.sync([&] { return seen->events.back(); }),
              Client::Event(Client::Failed{"stream rpc: stream reset by peer (code 0x7)"}));
    EXPECT_EQ(client->reopenCount(), 0);
    EXPECT_EQ(host.queue.sync([&] { return host.count(VXChannel::rpc); }), 1);
}

// Each delay is 2.5 times the one before: 200, 500 and 1250 ms. Three reopenings are allowed, so
// the fourth stream's reset ends the client.
TEST_F(QuicClientTest, BulkReopensAfterGrowingDelaysThenFails) {
    host.queue.sync([&] { host.resetChannel = VXChannel::bulk; });
    auto [client, seen] = started(token(), manual());
    ASSERT_TRUE(onDevice([&] { return isReady(*seen); })) << events(seen);
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        // The counter rises when a reopening is scheduled, before its delay has run. In the first
        // round it is 1 while the host has still seen one stream; after the delay the host has
        // seen two. Waiting here also guarantees that the timer exists before the clock moves.
        ASSERT_TRUE(waitFor([&] { return client->reopenCount() == attempt + 1; }));
        const auto delay = std::vector{200ms, 500ms, 1250ms}[size_t(attempt)];
        EXPECT_EQ(advance(delay - 1us), 0);
        EXPECT_EQ(host.queue.sync([&] { return host.count(VXChannel::bulk); }), attempt + 1);
        EXPECT_EQ(advance(1us), 1);
        ASSERT_TRUE(onHost([&] { return host.count(VXChannel::bulk) == attempt + 2; }));
    }
    // The host has now reset four streams: the first one and three reopened ones. Readiness came
    // earlier and does not depend on bulk, so the failure is the second event.
    ASSERT_TRUE(onDevice([&] { return seen->events.size() == 2; })) << events(seen);
    EXPECT_EQ(device.sync([&] { return seen->events[1]; }),
              Client::Event(Client::Failed{"stream bulk: stream reset by peer (code 0x7)"}));
    EXPECT_EQ(client->reopenCount(), 3);
}

TEST_F(QuicClientTest, ThirtySecondsOfStabilityRestoreTheReopenAllowance) {
    host.queue.sync([&] { host.resetChannel = VXChannel::bulk; });
    auto [client, seen] = started(token(), manual());
    ASSERT_TRUE(onDevice([&] { return isReady(*seen); })) << events(seen);
    ASSERT_TRUE(waitFor([&] { return client->reopenCount() == 1; }));
    // From here on reopened streams are left alone, so each lives until resetBulk ends it and the
    // test decides how long it was up.
    host.queue.sync([&] { host.resetChannel.reset(); });
    // A stream's first frame reaches the host only after the device saw it ready, which is when
    // its stability period starts.
    auto reopened = [&](int count) {
        // The single frame is the authentication frame. Advancing the clock before it arrives
        // could count time from before the stability period began.
        return onHost([&] {
            return host.count(VXChannel::bulk) == count &&
                   host.stream(VXChannel::bulk)->frames.size() == 1;
        });
    };
    auto resetBulk = [&] {
        // The code must be nonzero: a reset with 0 would end the client instead of using up a
        // reopening.
        host.queue.sync([&] { host.stream(VXChannel::bulk)->flow->cancel(7); });
    };
    EXPECT_EQ(advance(200ms), 1);
    ASSERT_TRUE(reopened(2));

    // 29 s up: the next failure still counts as the second.
    advance(29s);
    resetBulk();
    ASSERT_TRUE(waitFor([&] { return client->reopenCount() == 2; }));
    // 499 + 1 ms is the second delay of 500 ms, which shows that 29 s did not restore the
    // allowance.
    EXPECT_EQ(advance(499ms), 0);
    EXPECT_EQ(advance(1ms), 1);
    ASSERT_TRUE(reopened(3));

    // 30 s up: the allowance is back, and the next delay is the first one again.
    advance(30s);
    resetBulk();
    // The counter is a running total and does not return to zero. It reads 3 although the
    // allowance has been restored, so the proof of the restoration is the 200 ms delay checked
    // next.
    ASSERT_TRUE(waitFor([&] { return client->reopenCount() == 3; }));
    EXPECT_EQ(advance(199ms), 0);
    EXPECT_EQ(advance(1ms), 1);
    ASSERT_TRUE(reopened(4));
    EXPECT_EQ(device.sync([&] { return seen->events.size(); }), 1u) << events(seen);
}

// A failure found by the client itself still lets it say goodbye: the farewell callback receives
// the failure text, and its bytes leave as the last rpc frame before the stream closes.
TEST_F(QuicClientTest, FarewellFrameGoesOutBeforeTheRpcStreamCloses) {
    auto [client, seen] = make(token(), manual());
    // Set before start, so it is in place whenever the client ends.
    client->farewell = [](const std::string& reason) { return bytesOf("tchau: " + reason); };
    client->start();
    ASSERT_TRUE(onDevice([&] { return isReady(*seen); })) << events(seen);
    client->send(VXChannel::rpc, bytesOf("one"), 0);
    // Frame 0 is the authentication and frame 1 is "one", which puts the farewell at index 2 with
    // sequence number 2.
    ASSERT_TRUE(onHost([&] { return host.stream(VXChannel::rpc)->frames.size() == 2; }));
    // Bytes that are no frame end the client.
    host.queue.sync([&] { host.stream(VXChannel::rpc)->flow->send(bytesOf("garbage, no magic")); });
    ASSERT_TRUE(onDevice([&] { return seen->events.size() == 2; })) << events(seen);
    EXPECT_EQ(device.sync([&] { return seen->events[1]; }),
              Client::Event(Client::Failed{"protocolo: badMagic"}));
    ASSERT_TRUE(onHost([&] { return host.stream(VXChannel::rpc)->frames.size() == 3; }));
    EXPECT_EQ(host.queue.sync([&] { return host.stream(VXChannel::rpc)->frames[2]; }),
              VXFrame(VXChannel::rpc, 2, bytesOf("tchau: protocolo: badMagic")));
    // The other flows went at once; rpc stays until 0.3 s after its last frame was delivered.
    ASSERT_TRUE(waitFor([&] { return host.connectionCount() == 1; }));
    // The 300 ms timer is requested once the farewell has been delivered. Advancing before the
    // request shows up would move the clock past nothing, and the timer would then start late.
    ASSERT_TRUE(onDevice([&] {
        auto asked = clock->requested();
        return std::ranges::count(asked, std::chrono::microseconds(300ms)) == 1;
    }));
    EXPECT_EQ(advance(299ms), 0);
    EXPECT_EQ(advance(1ms), 1);
    EXPECT_TRUE(waitFor([&] { return host.connectionCount() == 0; }));
}

// A key check that returns false must stop the client during the handshake: the failure names rpc,
// no fingerprint is kept, and the host never gets to see a flow.
TEST_F(QuicClientTest, RefusedHostKeyEndsTheClient) {
    auto c = Client::make(NetEndpoint::hostPort("localhost", host.port), "tok", device,
                          [](ByteSpan) { return false; });
    clients.push_back(c);
    auto seen = watch(*c);
    c->start();
    ASSERT_TRUE(onDevice([&] { return !seen->events.empty(); })) << events(seen);
    auto event = device.sync([&] { return seen->events[0]; });
    auto* failed = std::get_if<Client::Failed>(&event);
    ASSERT_TRUE(failed) << events(seen);
    // Compares the beginning alone, because the wording after it is not fixed by this test.
    EXPECT_TRUE(
        failed->reason.starts_with("stream rpc: handshake falhou: chave do servidor recusada"))
        << failed->reason;
    EXPECT_FALSE(c->serverFingerprint());
    EXPECT_EQ(host.queue.sync([&] { return host.flows.size(); }), 0u);
}

// Runs on the default clock, so the 300 ms really pass. Nobody listens on the chosen port, and the
// refusal reported by the socket does not end the attempt early; it is added to the timeout
// message instead.
TEST_F(QuicClientTest, ConnectTimeoutNamesTheLastSocketError) {
    Client::Settings settings;
    settings.connectTimeout = 300ms;
    auto [client, seen] = make(token(), settings, std::nullopt, closedUdpPort());
    client->start();
    ASSERT_TRUE(onDevice([&] { return !seen->events.empty(); })) << events(seen);
    EXPECT_EQ(device.sync([&] { return seen->events; }),
              std::vector<Client::Event>{
                  Client::Failed{"o computador não respondeu em 0.3 s (conexão recusada)"}});
    // Without a session identity the session is 32 lower-case hexadecimal digits.
    EXPECT_EQ(client->session().size(), 32u);
    EXPECT_TRUE(std::ranges::all_of(client->session(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
}

// Covers both ways to end a client, an explicit cancel and the release of the last reference.
// Neither may report an event, so Ready stays the only one.
TEST_F(QuicClientTest, CancelAndReleaseCloseEveryConnectionSilently) {
    auto [client, seen] = started(token());
    ASSERT_TRUE(onDevice([&] { return isReady(*seen); })) << events(seen);
    // Every flow has a connection of its own, hence seven for a token client.
    ASSERT_EQ(host.connectionCount(), 7u);
    client->cancel();
    ASSERT_TRUE(waitFor([&] { return host.connectionCount() == 0; }));
    // After cancel a datagram is discarded without being counted, so the statistics still equal a
    // fresh set.
    client->sendDatagram(VXChannel::media, {1, 2});
    EXPECT_EQ(client->uplinkStats(), Client::UplinkStats{});
    EXPECT_EQ(device.sync([&] { return seen->events.size(); }), 1u);

    auto [second, seen2] = started(token());
    ASSERT_TRUE(onDevice([&] { return isReady(*seen2); })) << events(seen2);
    ASSERT_EQ(host.connectionCount(), 7u);
    // Two references keep the second client alive, the fixture's list and the local pointer. Both
    // must go before its destructor runs.
    clients.clear();
    second.reset();
    EXPECT_TRUE(waitFor([&] { return host.connectionCount() == 0; }));
}

// ---------------------------------------------------------------------------------------------
// Uplink

class QuicUplinkTest : public QuicClientTest {
protected:
    // Members of this fixture are destroyed before those of the base, so this reference is
    // released while the host and the device queue still exist.
    std::shared_ptr<Client> client;
    std::shared_ptr<ClientSeen> seen;

    void SetUp() override {
        std::tie(client, seen) = started(token(), manual());
        ASSERT_TRUE(onDevice([&] { return isReady(*seen); })) << events(seen);
        ASSERT_TRUE(onHost([&] {
            return host.tunnel(VXDatagramRole::pointer) && host.tunnel(VXDatagramRole::feedback);
        }));
        // The host having a flow does not mean the device has read its "ok#" yet; until it has,
        // the device sends that role's traffic elsewhere. A marker sent after the "ok#" on the
        // same connection arrives after it on loopback, so its arrival proves the answer was read.
        host.queue.sync([&] {
            for (auto role : {VXDatagramRole::pointer, VXDatagramRole::feedback})
                host.tunnel(role)->flow->send(VXQuic::tagged(VXChannel::media, marker(role)));
        });
        // Both markers are required because each flow has its own connection, and the order of
        // arrival across connections proves nothing about the other one.
        ASSERT_TRUE(onDevice([&] {
            int markers = 0;
            for (auto& [channel, bytes] : seen->datagrams)
                markers += bytes == marker(VXDatagramRole::pointer) ||
                           bytes == marker(VXDatagramRole::feedback);
            return markers == 2;
        }));
    }
    // The role's name is part of the bytes, so the two markers can be told apart on the device.
    static Bytes marker(VXDatagramRole role) {
        return bytesOf("marker:" + std::string(rawValue(role)));
    }

    /// Sends in one device-queue turn, so that everything after the first finds it in flight.
    void burst(const std::vector<std::pair<VXChannel, Bytes>>& datagrams,
               std::optional<std::chrono::microseconds> thenAdvance = std::nullopt) {
        // The end of the first transmission can be handled on this queue only after the block
        // returns. Until then the later datagrams stay queued, where merging, expiry and the queue
        // limit apply to them.
        device.sync([&] {
            for (auto& [c, b] : datagrams)
                client->sendDatagram(c, b);
            // Posted from inside the turn so that time passes while the datagrams are still
            // waiting. The duration is copied because burst may have returned by the time the
            // block runs.
            if (thenAdvance) device.async([this, d = *thenAdvance] { clock->advance(d); });
        });
    }
    // Returns a copy, so the test can inspect it while the host goes on receiving.
    std::vector<std::pair<VXChannel, Bytes>> received(VXDatagramRole role) {
        return host.queue.sync([&] { return host.tunnel(role)->data; });
    }
};

// Time and x are derived from seq, which keeps events with different numbers distinguishable byte
// for byte.
Bytes pointer(VXPointerEvent::Kind kind, uint32_t seq, int16_t dx = 0, int16_t dy = 0) {
    VXPointerEvent e;
    e.kind = kind;
    e.displayID = 1;
    e.seq = seq;
    e.tClientUs = seq * 10;
    e.x = uint16_t(seq);
    e.dx = dx;
    e.dy = dy;
    return e.encode();
}

TEST_F(QuicUplinkTest, TenMovesWaitingBehindOneInFlightMergeIntoOne) {
    std::vector<std::pair<VXChannel, Bytes>> moves;
    // Eleven moves: number 0 goes into flight and numbers 1 to 10 wait and merge.
    for (uint32_t i = 0; i < 11; ++i)
        moves.emplace_back(VXChannel::inputRealtime,
                           pointer(VXPointerEvent::Kind::moveRel, i, 5000, -3));
    burst(moves);
    ASSERT_TRUE(onHost([&] { return host.tunnel(VXDatagramRole::pointer)->data.size() == 2; }));
    auto got = received(VXDatagramRole::pointer);
    EXPECT_EQ(got[0].second, moves[0].second);
    auto merged = VXPointerEvent::parse(got[1].second);
    ASSERT_TRUE(merged);
    // The merged event carries the number of the newest move, while the motion is the sum of all
    // ten: 10 × -3 = -30 vertically, and 50000 horizontally, limited to the largest int16_t.
    EXPECT_EQ(merged->seq, 10u);
    EXPECT_EQ(merged->dx, 32767); // 10 × 5000, saturated
    EXPECT_EQ(merged->dy, -30);
    // Ten events became one, so nine count as coalesced; two datagrams were sent.
    EXPECT_EQ(client->uplinkStats(), (Client::UplinkStats{.sent = 2, .coalesced = 9}));
}

TEST_F(QuicUplinkTest, AbsolutePositionsExpireAfter50MsRelativeMotionNever) {
    for (auto [wait, expired] : {std::pair{50ms, false}, std::pair{51ms, true}}) {
        SCOPED_TRACE(wait.count());
        // Both rounds use the same client, so arrivals and counters are compared with their values
        // at the start of the round.
        const size_t before = received(VXDatagramRole::pointer).size();
        const auto stats = client->uplinkStats();
        Bytes abs = pointer(VXPointerEvent::Kind::moveAbs, 2);
        Bytes rel = pointer(VXPointerEvent::Kind::moveRel, 3, 1, 1);
        // The scroll event occupies the flow, so the two moves behind it have to wait. An absolute
        // and a relative move do not merge with each other.
        burst({{VXChannel::inputRealtime, pointer(VXPointerEvent::Kind::scroll, 1, 0, 4)},
               {VXChannel::inputRealtime, abs},
               {VXChannel::inputRealtime, rel}},
              wait);
        // At exactly 50 ms the absolute position is still sent and three datagrams arrive; at 51
        // ms it is dropped and two arrive.
        const size_t arrive = expired ? 2 : 3;
        ASSERT_TRUE(onHost(
            [&] { return host.tunnel(VXDatagramRole::pointer)->data.size() == before + arrive; }));
        auto got = received(VXDatagramRole::pointer);
        EXPECT_EQ(got.back().second, rel);
        if (!expired) {
            EXPECT_EQ(got[before + 1].second, abs);
        }
        auto now = client->uplinkStats();
        EXPECT_EQ(now.expired - stats.expired, expired ? 1 : 0);
        // An expired datagram does not count as sent.
        EXPECT_EQ(now.sent - stats.sent, int64_t(arrive));
    }
}

// Of 34 datagrams, number 0 is in flight and 33 wait, one more than the queue of 32 holds. Number
// 1 is the oldest waiting and goes; the host receives 0 and then 2 to 33, so position i holds
// number i + 1.
TEST_F(QuicUplinkTest, TheThirtyThirdWaitingFeedbackPushesOutTheOldest) {
    std::vector<std::pair<VXChannel, Bytes>> feedback;
    for (uint8_t i = 0; i < 34; ++i)
        feedback.emplace_back(VXChannel::media, Bytes{7, i});
    burst(feedback);
    ASSERT_TRUE(onHost([&] { return host.tunnel(VXDatagramRole::feedback)->data.size() == 33; }));
    auto got = received(VXDatagramRole::feedback);
    EXPECT_EQ(got[0].second, (Bytes{7, 0}));
    for (uint8_t i = 1; i < 33; ++i)
        EXPECT_EQ(got[i].second, (Bytes{7, uint8_t(i + 1)})); // 1 was pushed out
    EXPECT_EQ(client->uplinkStats(), (Client::UplinkStats{.sent = 33, .dropped = 1}));
}

TEST_F(QuicUplinkTest, RadioKeepalivePingsOnlyAnIdleFlow) {
    const Bytes ping(VXRadioPing::bytes.begin(), VXRadioPing::bytes.end());
    auto pings = [&] { return client->uplinkStats().radioPings; };
    // A datagram the host has received is no longer in flight on the device.
    auto arrived = [&](size_t n) {
        return onHost([&] { return host.tunnel(VXDatagramRole::feedback)->data.size() == n; });
    };
    // Idle from the start: the first tick, at once, pings.
    client->startRadioKeepalive(200, VXChannel::media, ping);
    // Waiting for the arrival also clears the flow: a ping still in flight would affect the ticks
    // that follow.
    ASSERT_TRUE(arrived(1));

    // A send 150 ms into the interval: the tick at 200 ms finds it 50 ms old.
    advance(150ms);
    client->sendDatagram(VXChannel::media, {1});
    ASSERT_TRUE(arrived(2));
    advance(50ms);
    // The tick at 200 ms passed without a ping, so the count is still the one from the start.
    EXPECT_EQ(pings(), 1);
    // The next tick, 250 ms after the send, pings.
    advance(200ms);
    EXPECT_EQ(pings(), 2);
    ASSERT_TRUE(arrived(3));
    // A tick 100 ms after the last send, idle long enough, but with a datagram in flight.
    advance(100ms);
    // The send and the clock step are queued back to back, so the tick at 600 ms runs before the
    // datagram's completion can be handled.
    device.sync([&] {
        client->sendDatagram(VXChannel::media, {2});
        device.async([&] { clock->advance(100ms); });
    });
    ASSERT_TRUE(arrived(4));
    EXPECT_EQ(pings(), 2);
    EXPECT_EQ(received(VXDatagramRole::feedback),
              (std::vector<std::pair<VXChannel, Bytes>>{{VXChannel::media, ping},
                                                        {VXChannel::media, {1}},
                                                        {VXChannel::media, ping},
                                                        {VXChannel::media, {2}}}));
    // Pings have their own counter: the host received four datagrams, two counted as sent and two
    // as pings.
    EXPECT_EQ(client->uplinkStats(), (Client::UplinkStats{.sent = 2, .radioPings = 2}));
    // Stopped: no tick any more.
    client->stopRadioKeepalive();
    advance(2s);
    EXPECT_EQ(pings(), 2);
}

TEST_F(QuicClientTest, PointerUplinkComesBackAfterABlackoutThatFilledItsWindow) {
    // Every datagram between device and host passes the relay, which drops all while dark.
    UdpRelay relay(host.port);
    // Atomic because the test thread sets it while the relay reads it.
    std::atomic<bool> dark{false};
    relay.setDrop([&](UdpRelay::Direction, size_t, uint64_t) { return dark.load(); });
    auto [client, seen] = make(token(), manual(), VXSessionIdentity(0xfeed, 3), relay.port());
    client->start();
    ASSERT_TRUE(onDevice([&] { return isReady(*seen); })) << events(seen);
    // Starts at 1 so that newestOnHost can return 0 for no move yet.
    uint32_t seq = 1;
    auto move = [&] {
        client->sendDatagram(VXChannel::inputRealtime,
                             pointer(VXPointerEvent::Kind::moveRel, seq++, 1, 0));
    };
    auto newestOnHost = [&] {
        return host.queue.sync([&]() -> uint32_t {
            auto tunnel = host.tunnel(VXDatagramRole::pointer);
            if (!tunnel || tunnel->data.empty()) return 0;
            auto event = VXPointerEvent::parse(tunnel->data.back().second);
            return event ? event->seq : 0;
        });
    };
    // Once the device has read the pointer flow's answer, moves arrive on that flow.
    ASSERT_TRUE(waitFor([&] {
        // Each poll sends a new move, since those sent before the answer was read take another
        // route and would not show up on the pointer flow.
        device.sync(move);
        return newestOnHost() != 0;
    }));

    // Moves as fast as the device takes them while nothing gets through: the pointer
    // connection's packets fill its congestion window and a datagram waits for room.
    dark = true;
    // Measured in real time; the manual clock stands still throughout this test.
    for (const auto end = std::chrono::steady_clock::now() + 500ms;
         std::chrono::steady_clock::now() < end;)
        device.sync(move);
    // Checks the precondition: without a datagram waiting for room, the recovery below would prove
    // nothing about a full window.
    EXPECT_GT(device.sync([&] { return client->connectionStats().datagramsQueued; }), 0u)
        << "the window never filled";

    // The link heals: moves sent from now on reach the host again, and soon.
    dark = false;
    // The next unused number. A move on the host with this number or a higher one was sent after
    // the link healed, so leftovers from the blackout cannot satisfy the wait.
    const uint32_t firstAfter = seq;
    const auto healed = std::chrono::steady_clock::now();
    const bool back = waitFor(
        [&] {
            device.sync(move);
            return newestOnHost() >= firstAfter;
        },
        3s);
    EXPECT_TRUE(back) << "no move sent after the blackout reached the host";
    std::printf("pointer uplink back %lld ms after the blackout\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - healed)
                    .count());
}

// The host closes the pointer flow each time it opens. Losing it for good must cost the client
// neither its readiness nor the pointer events.
TEST_F(QuicClientTest, AGivenUpPointerFlowSendsOverTheVideoFlow) {
    host.queue.sync([&] { host.closeRoles = {VXDatagramRole::pointer}; });
    auto [client, seen] = started(token(), manual());
    ASSERT_TRUE(onDevice([&] { return isReady(*seen); })) << events(seen);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // The wait makes sure that the reopening has been scheduled; the 2 s step then runs past
        // its delay.
        ASSERT_TRUE(waitFor([&] { return client->reopenCount() == attempt; }));
        advance(2s);
    }
    // Four tunnels are the first one and three reopened ones, and the last must be closed too.
    ASSERT_TRUE(onHost([&] {
        auto pointer = host.tunnel(VXDatagramRole::pointer);
        return host.count(VXDatagramRole::pointer) == 4 && pointer->closed.has_value();
    }));
    // Given up: pointer events take the video flow, which shows the client has taken in the
    // last close, and no fifth attempt is ever scheduled.
    Bytes move = pointer(VXPointerEvent::Kind::moveAbs, 1);
    // Sends repeatedly because the client may not yet have handled the last close; the same bytes
    // each time keep the comparison below independent of which attempt got through.
    ASSERT_TRUE(waitFor([&] {
        client->sendDatagram(VXChannel::inputRealtime, move);
        return client->uplinkStats().viaVideo >= 1;
    }));
    EXPECT_EQ(advance(10s), 0);
    ASSERT_TRUE(onHost([&] { return !host.tunnel(VXDatagramRole::video)->data.empty(); }));
    // The event keeps its own channel on the video flow, so the host can still tell it is pointer
    // input.
    EXPECT_EQ(host.queue.sync([&] { return host.tunnel(VXDatagramRole::video)->data[0]; }),
              std::pair(VXChannel::inputRealtime, move));
    EXPECT_EQ(client->reopenCount(), 3);
    // The lost pointer flow is not reported as a failure; Ready is still the only event.
    EXPECT_EQ(device.sync([&] { return seen->events.size(); }), 1u) << events(seen);
}

} // namespace
} // namespace vx::test
