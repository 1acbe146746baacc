// The device's client and the host's server over loopback QUIC: authentication with each kind
// of credential, refusals, the host ending or replacing a session, and datagrams both ways.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "VXLink/QuicClientSupport.h"
#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXQuicClient.h"
#include "VXLink/VXQuicServer.h"
#include "VXWire/input/VXPointerEvent.h"
#include "base/Hex.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using Client = VXQuicClient;

/// What the host's callbacks reported; read on the server's queue.
struct HostSeen {
    std::vector<VXQuicServer::Peer> connected;
    std::vector<VXQuicServer::Peer> pairing;
    int disconnected = 0;
    std::vector<VXFrame> frames;
    std::vector<std::pair<VXChannel, Bytes>> datagrams;
    // Incremented once for each onDatagramProcessed call, ignoring its argument. The datagram test
    // installs its own callback but keeps adding to this same counter.
    int64_t processed = 0;
};

// Two queues divide the state: what a client reports is read on `device`, what the host reports on
// the server's own queue. The test thread reaches either one through the helpers below rather than
// reading the records directly.
class QuicLinkEndToEnd : public ::testing::Test {
protected:
    DispatchQueue device{"vx.test.device"};
    VXSelfSignedIdentity identity =
        VXSelfSignedIdentity::load(std::nullopt, "vx test host").value();
    std::unique_ptr<VXQuicServer> server;
    std::shared_ptr<HostSeen> host = std::make_shared<HostSeen>();
    std::vector<std::shared_ptr<Client>> clients;

    void startServer(VXQuicServer::Options options = {}) {
        // A caller that sets neither token scope gets the token "tok", so the tests that only
        // configure a device policy run with a token policy as well.
        if (!options.tokens.remote && !options.tokens.lan)
            options.tokens = VXTokenPolicy::any("tok");
        options.localOnly = true;
        auto made = VXQuicServer::create(identity, std::move(options));
        ASSERT_TRUE(made) << made.error();
        server = std::move(*made);
        // The callbacks capture this copy of the shared pointer instead of the fixture, so the
        // record lives as long as any callback that writes to it.
        auto seen = host;
        server->onClientConnected = [seen](const VXQuicServer::Peer& p) {
            seen->connected.push_back(p);
        };
        server->onPairingConnected = [seen](const VXQuicServer::Peer& p) {
            seen->pairing.push_back(p);
        };
        server->onClientDisconnected = [seen] { ++seen->disconnected; };
        server->onFrame = [seen](VXFrame f) { seen->frames.push_back(std::move(f)); };
        server->onDatagram = [seen](VXChannel c, ByteSpan payload) {
            seen->datagrams.emplace_back(c, Bytes(payload.begin(), payload.end()));
        };
        server->onDatagramProcessed = [seen](uint64_t) { ++seen->processed; };
        // Started only after every callback is set, so no connection can arrive while one of them
        // is still empty.
        server->start();
    }

    // Needs a running server, since the port is read from it. Returns the client together with the
    // record of what it reports, which must be read on the `device` queue.
    std::pair<std::shared_ptr<Client>, std::shared_ptr<ClientSeen>>
    startClient(VXClientCredential credential,
                std::optional<VXSessionIdentity> session = std::nullopt) {
        auto c = Client::make(NetEndpoint::hostPort("127.0.0.1", server->port()),
                              std::move(credential), device, session, false,
                              [fingerprint = identity.fingerprint()](ByteSpan seen) {
                                  return Bytes(seen.begin(), seen.end()) == fingerprint;
                              });
        // Watching begins before start(), so the first event cannot be missed.
        auto seen = watch(*c);
        clients.push_back(c);
        c->start();
        return {c, seen};
    }

    template <typename F> bool onDevice(F check, std::chrono::milliseconds timeout = 5000ms) {
        return eventually(device, check, timeout);
    }
    template <typename F> bool onHost(F check, std::chrono::milliseconds timeout = 5000ms) {
        return eventually(server->queue(), check, timeout);
    }
    // Runs the work on the server's queue and returns its result by value, so what a test then
    // compares is a copy the callbacks no longer touch.
    template <typename F> auto hostSync(F work) { return server->queue().sync(work); }
    std::string events(const std::shared_ptr<ClientSeen>& seen) {
        return device.sync([&] {
            std::string out;
            for (auto& e : seen->events)
                out += describe(e) + " ";
            return out;
        });
    }
    /// Waits for the client's events to be exactly these.
    bool eventsAre(const std::shared_ptr<ClientSeen>& seen, std::vector<Client::Event> expected) {
        // The result of the wait is ignored on purpose: after a timeout the comparison below fails
        // by itself. Waiting for "at least" the expected count also ends the wait when there are
        // too many events, so {ready, Denied} against an expected {ready} is reported as a
        // mismatch at once.
        onDevice([&] { return seen->events.size() >= expected.size(); });
        return device.sync([&] { return seen->events == expected; });
    }

    void TearDown() override {
        // Runs after the test body's own client pointers are gone. The fixture's references are
        // dropped first, the empty sync then waits for its turn on the device queue, and the
        // server stops last. The null check covers a test whose server was never created.
        clients.clear();
        device.sync([] {});
        if (server) server->stop();
    }
};

const Client::Event ready{Client::Ready{"loopback:lo"}};

TEST_F(QuicLinkEndToEnd, TokenClientIsReadyWithItsRpcStreamAndVideoFlow) {
    startServer();
    auto [client, seen] = startClient(VXClientCredential::token("tok"), VXSessionIdentity(0x2a, 7));
    ASSERT_TRUE(eventsAre(seen, {ready})) << events(seen);
    ASSERT_TRUE(onHost([&] { return host->connected.size() == 1; }));
    // The peer is copied out on the server's queue, and the expectations that follow read the copy
    // from the test thread.
    auto peer = hostSync([&] { return host->connected[0]; });
    EXPECT_EQ(peer.identity, VXPeerIdentity::token(VXPeerScope::local));
    EXPECT_EQ(peer.sessionID, 0x2au);
    EXPECT_EQ(peer.epoch, 7u);
    EXPECT_EQ(peer.path, "loopback:lo");
    EXPECT_TRUE(server->isAuthenticated());
    EXPECT_EQ(client->serverFingerprint(), identity.fingerprint());

    // Frames both ways, each on its channel's stream or on rpc.
    server->send(VXChannel::bulk, bytesOf("to bulk"));
    server->send(VXChannel::media, bytesOf("no stream of its own"));
    client->send(VXChannel::agents, bytesOf("from agents"), 0);
    client->send(VXChannel::inputRealtime, bytesOf("on rpc"), VXFrameFlags::protobuf);
    ASSERT_TRUE(onDevice([&] { return seen->frames.size() == 2; }));
    device.sync([&] {
        // The two frames may arrive in either order, so they are sorted by channel before being
        // compared by index; media sorts before bulk.
        std::ranges::sort(seen->frames, {}, &VXFrame::channel);
        EXPECT_EQ(seen->frames[0], VXFrame(VXChannel::media, 0, bytesOf("no stream of its own")));
        EXPECT_EQ(seen->frames[1], VXFrame(VXChannel::bulk, 0, bytesOf("to bulk")));
    });
    ASSERT_TRUE(onHost([&] { return host->frames.size() == 2; }));
    hostSync([&] {
        std::ranges::sort(host->frames, {}, &VXFrame::channel);
        EXPECT_EQ(host->frames[0],
                  VXFrame(VXChannel::inputRealtime, 0, bytesOf("on rpc"), VXFrameFlags::protobuf));
        EXPECT_EQ(host->frames[1], VXFrame(VXChannel::agents, 1, bytesOf("from agents")));
    });
}

TEST_F(QuicLinkEndToEnd, DeviceCredentialClientIsReadyAsThatDevice) {
    VXDeviceKey key = VXDeviceKey::generate();
    VXAuthorizedDevice paired{hex(key.fingerprint()), "iPad de Ana", {"view_screen"}};
    VXQuicServer::Options options;
    VXDeviceAuthPolicy policy;
    // Devices are matched by the hex form of their key's fingerprint, the same form stored in
    // `paired.id`. The entry is captured by value because the policy is moved into the server.
    policy.lookup = [paired](ByteSpan fingerprint) -> std::optional<VXAuthorizedDevice> {
        if (hex(fingerprint) == paired.id) return paired;
        return std::nullopt;
    };
    // With pairing closed, a key that the lookup does not find has no other way in, which is what
    // the stranger below runs into.
    policy.pairingOpen = [] { return false; };
    options.devices = policy;
    startServer(std::move(options));

    auto [client, seen] = startClient(VXClientCredential::device(key));
    // Sent before any handshake: it follows the credential, which needs the TLS session.
    client->send(VXChannel::bulk, bytesOf("early"), 0);
    ASSERT_TRUE(eventsAre(seen, {ready})) << events(seen);
    ASSERT_TRUE(onHost([&] { return host->connected.size() == 1 && host->frames.size() == 1; }));
    EXPECT_EQ(hostSync([&] { return host->connected[0].identity; }),
              VXPeerIdentity::device(paired));
    EXPECT_EQ(hostSync([&] { return host->frames[0]; }),
              VXFrame(VXChannel::bulk, 1, bytesOf("early")));

    // Another key is unknown to this host.
    auto [stranger, strangerSeen] =
        startClient(VXClientCredential::device(VXDeviceKey::generate()));
    EXPECT_TRUE(eventsAre(strangerSeen, {Client::Denied{VXDenial::deviceUnknown}}))
        << events(strangerSeen);
}

TEST_F(QuicLinkEndToEnd, PairingClientOpensRpcOnly) {
    VXDeviceKey key = VXDeviceKey::generate();
    VXQuicServer::Options options;
    VXDeviceAuthPolicy policy;
    // No key is ever found here, so the client can get in only because pairing is open.
    policy.lookup = [](ByteSpan) { return std::nullopt; };
    policy.pairingOpen = [] { return true; };
    options.devices = policy;
    startServer(std::move(options));

    auto [client, seen] = startClient(VXClientCredential::pairing(key, "iPhone de Bia"));
    // The pairing client gets the same ready event as an authenticated one; the difference shows
    // on the host, which reports it through onPairingConnected and still answers false to
    // isAuthenticated().
    ASSERT_TRUE(eventsAre(seen, {ready})) << events(seen);
    ASSERT_TRUE(onHost([&] { return host->pairing.size() == 1; }));
    EXPECT_EQ(hostSync([&] { return host->pairing[0].identity; }),
              VXPeerIdentity::pairing(key.publicKey, "iPhone de Bia"));
    EXPECT_EQ(server->pendingFlows(), 0u);
    EXPECT_FALSE(server->isAuthenticated());
    server->sendPairing(bytesOf("step"));
    ASSERT_TRUE(onDevice([&] { return seen->frames.size() == 1; }));
    // sendPairing takes only the bytes; the rpc channel and the protobuf flag expected here are
    // added on the way.
    EXPECT_EQ(device.sync([&] { return seen->frames[0]; }),
              VXFrame(VXChannel::rpc, 0, bytesOf("step"), VXFrameFlags::protobuf));
}

TEST_F(QuicLinkEndToEnd, WrongTokenIsDenied) {
    startServer();
    auto [client, seen] = startClient(VXClientCredential::token("wrong"));
    // The denial must be the only event: a ready before it would fail the comparison too.
    EXPECT_TRUE(eventsAre(seen, {Client::Denied{VXDenial::token}})) << events(seen);
    EXPECT_EQ(hostSync([&] { return host->connected.size(); }), 0u);
}

TEST_F(QuicLinkEndToEnd, HostEndingTheSessionClosesTheClient) {
    startServer();
    auto [client, seen] = startClient(VXClientCredential::token("tok"));
    ASSERT_TRUE(eventsAre(seen, {ready})) << events(seen);
    // The client being ready does not show that the host has reported the session yet, so the test
    // waits for that before ending it.
    ASSERT_TRUE(onHost([&] { return host->connected.size() == 1; }));
    server->disconnect();
    // The message is compared word for word, so changing the client's text ("the computer closed
    // the connection") means changing it here too.
    EXPECT_TRUE(eventsAre(seen, {ready, Client::Failed{"o computador fechou a conexão"}}))
        << events(seen);
    EXPECT_TRUE(onHost([&] { return host->disconnected == 1; }));
}

TEST_F(QuicLinkEndToEnd, ReplacedClientIsToldWhy) {
    startServer();
    auto [first, firstSeen] = startClient(VXClientCredential::token("tok"));
    ASSERT_TRUE(eventsAre(firstSeen, {ready})) << events(firstSeen);
    // The first session must be established on the host before the second client starts, otherwise
    // it would not be certain which one replaces the other.
    ASSERT_TRUE(onHost([&] { return host->connected.size() == 1; }));
    auto [second, secondSeen] = startClient(VXClientCredential::token("tok"));
    // Unlike a plain disconnect, which ends in Failed, replacement ends in Denied with its own
    // reason, after the ready that the first client had already received.
    EXPECT_TRUE(eventsAre(firstSeen, {ready, Client::Denied{VXDenial::replaced}}))
        << events(firstSeen);
    EXPECT_TRUE(eventsAre(secondSeen, {ready})) << events(secondSeen);
    EXPECT_TRUE(onHost([&] { return host->connected.size() == 2; }));
    EXPECT_TRUE(server->isAuthenticated());
}

// Every byte of 1000 full-size datagrams from the host, and 1000 pointer moves from the device
// whose merged motion must add up, while both directions run at once.
TEST_F(QuicLinkEndToEnd, DatagramsBothWaysArriveIntactAndTheCountersAgree) {
    // Must stay a multiple of 10, because the pointer moves are queued in batches of ten, and must
    // fit in an int16_t, because merged motion may add up to as much as this.
    constexpr int kCount = 1000;
    constexpr size_t kSize = 1199; // 1200 bytes with the tag
    startServer();
    auto [client, seen] = startClient(VXClientCredential::token("tok"));
    ASSERT_TRUE(eventsAre(seen, {ready})) << events(seen);
    ASSERT_TRUE(waitFor([&] { return server->isAuthenticated(); }));
    // Path MTU discovery makes room for 1200-byte datagrams within milliseconds.
    ASSERT_TRUE(onHost([&] { return server->usableDatagramSizeOnQueue().value_or(0) >= kSize; }));

    // Builds a datagram that can be checked from its own contents: the index in the first four
    // bytes, big-endian, then a pattern that depends on index and position, modulo 256. For index
    // 10, byte 4 is 310 + 28 = 338, stored as 82.
    auto payload = [](uint32_t index) {
        Bytes b(kSize);
        storeBE32(b.data(), index);
        for (size_t j = 4; j < kSize; ++j)
            b[j] = uint8_t(index * 31 + j * 7);
        return b;
    };
    // The host keeps at most 32 datagrams in flight, the next one sent as each is processed.
    struct Pump {
        int sent = 0;
        int64_t processedBefore = 0;
    };
    auto pump = std::make_shared<Pump>();
    std::function<void()> more = [&, pump] {
        // With a zero starting count, 40 sent and 8 processed gives 32 in flight, so the loop
        // stops; one more processed gives 31 and lets one more out.
        while (pump->sent < kCount && pump->sent - (host->processed - pump->processedBefore) < 32) {
            ASSERT_TRUE(
                server->sendDatagramOnQueue(VXChannel::media, payload(uint32_t(pump->sent))));
            ++pump->sent;
        }
    };
    // The counter snapshot, the new callback and the first burst all happen in one job on the
    // server's queue, so no processed datagram is counted between them.
    hostSync([&] {
        pump->processedBefore = host->processed;
        server->onDatagramProcessed = [this, more](uint64_t) {
            ++host->processed;
            // The refill is queued instead of called, so sending never happens inside the server's
            // own callback.
            server->queue().async(more);
        };
        more();
    });

    // Each move is one step right and one step up with a stamp of ten times its number, so a
    // merged event reveals how many moves it holds.
    auto move = [](uint32_t seq) {
        VXPointerEvent e;
        e.kind = VXPointerEvent::Kind::moveRel;
        e.displayID = 1;
        e.seq = seq;
        e.tClientUs = seq * 10;
        e.dx = 1;
        e.dy = -1;
        return e.encode();
    };
    for (uint32_t i = 0; i < kCount; i += 10) {
        // One hundred jobs of ten moves each; `i` is captured by value because the loop has moved
        // on by the time a job runs.
        device.async([&, i] {
            for (uint32_t j = i; j < i + 10; ++j)
                client->sendDatagram(VXChannel::inputRealtime, move(j));
        });
    }

    // Host to device: every datagram, every byte, nothing twice.
    ASSERT_TRUE(onDevice([&] { return seen->datagrams.size() == size_t(kCount); }, 10000ms))
        << device.sync([&] { return seen->datagrams.size(); });
    device.sync([&] {
        // The size alone would not notice one datagram lost and another doubled. With 1000
        // entries, all indexes below 1000 and none repeated, every index must be present.
        std::vector<bool> got(kCount);
        for (auto& [channel, bytes] : seen->datagrams) {
            ASSERT_EQ(channel, VXChannel::media);
            ASSERT_EQ(bytes.size(), kSize);
            uint32_t index = loadBE32(bytes.data());
            ASSERT_LT(index, uint32_t(kCount));
            EXPECT_FALSE(got[index]);
            got[index] = true;
            EXPECT_EQ(bytes, payload(index)) << index;
        }
    });
    EXPECT_TRUE(onHost([&] { return host->processed - pump->processedBefore == kCount; }));
    EXPECT_EQ(server->datagramErrors(), 0);
    // The callback refers to locals of this test, while the server keeps running until TearDown,
    // so it is removed on the server's queue before they go away.
    hostSync([&] { server->onDatagramProcessed = nullptr; });

    // Device to host: merged moves carry the sum of their motion and the newest stamp.
    ASSERT_TRUE(onHost([&] {
        if (host->datagrams.empty()) return false;
        auto last = VXPointerEvent::parse(host->datagrams.back().second);
        return last && last->seq == kCount - 1;
    }));
    auto stats = client->uplinkStats();
    auto received = hostSync([&] { return host->datagrams; });
    EXPECT_EQ(int64_t(received.size()), stats.sent);
    // Each move either left as a datagram or was merged into another: 400 sent would need 600
    // coalesced.
    EXPECT_EQ(stats.sent + stats.coalesced, kCount);
    EXPECT_EQ(stats.dropped + stats.expired + stats.viaVideo + stats.radioPings, 0);
    // Starts at -1 so that move 0 counts as one. If the first datagram carries seq 4 it holds 4 -
    // (-1) = 5 moves, and a next one with seq 9 holds 9 - 4 = 5.
    int64_t previous = -1;
    int total = 0;
    for (auto& [channel, bytes] : received) {
        ASSERT_EQ(channel, VXChannel::inputRealtime);
        auto e = VXPointerEvent::parse(bytes);
        ASSERT_TRUE(e);
        const int64_t merged = int64_t(e->seq) - previous;
        // Sequence numbers must strictly rise, so a repeated or reordered datagram stops the test
        // here.
        ASSERT_GT(merged, 0);
        VXPointerEvent expected;
        expected.kind = VXPointerEvent::Kind::moveRel;
        expected.displayID = 1;
        expected.seq = e->seq;
        expected.tClientUs = e->seq * 10;
        expected.dx = int16_t(merged);
        expected.dy = int16_t(-merged);
        EXPECT_EQ(*e, expected);
        total += e->dx;
        previous = e->seq;
    }
    EXPECT_EQ(total, kCount);
}

} // namespace
} // namespace vx::test
