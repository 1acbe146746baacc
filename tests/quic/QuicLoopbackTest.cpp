// Our client and our server over loopback: handshake, pinning, flows, and how each kind of end
// reaches the other side.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "flood/Flooder.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/TlsIdentity.h"
#include "platform/crypto/X509Certificate.h"
#include "quic/QuicFixture.h"
#include "support/UdpRelay.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using State = QuicConnection::State;
using Kind = QuicError::Kind;

const Bytes kLabel = textBytes("vx test exporter label 26b");

TEST_F(QuicLoopback, HandshakeEchoesStreamAndDatagramWithEqualExporters) {
    startServer();
    auto client = connect();
    ASSERT_TRUE(clientReaches(client, State::ready));

    auto stream = openStream(client);
    std::shared_ptr<SeenFlow> datagrams;
    clientQueue.sync([&] {
        stream->flow->send(textBytes("hello"));
        stream->flow->finish();
        datagrams = watchClientFlow(client->connection->datagrams());
        datagrams->flow->send(textBytes("ping"));
    });
    ASSERT_TRUE(eventually(clientQueue, [&] {
        return stream->fin && !datagrams->datagrams.empty() && stream->closed.has_value();
    })) << clientQueue.sync([&] {
        return std::to_string(stream->fin) + std::to_string(datagrams->datagrams.size()) +
               std::to_string(stream->closed.has_value());
    });
    clientQueue.sync([&] {
        EXPECT_EQ(stream->bytes, textBytes("hello"));
        EXPECT_EQ(datagrams->datagrams.front(), textBytes("ping"));
        EXPECT_EQ(stream->closed->kind, Kind::finished);
        EXPECT_EQ(client->serverKey, publicKeyOf(identity));
    });

    // The server saw exactly one stream flow and one DATAGRAM flow, told apart by transport.
    ASSERT_TRUE(eventually(serverQueue, [&] {
        return serverFlows.size() == 2 &&
               std::ranges::any_of(serverFlows, [](auto& f) { return f->closed.has_value(); });
    }));
    auto serverExporter = serverQueue.sync([&] {
        auto byKind = [&](bool datagram) {
            return *std::ranges::find_if(
                serverFlows, [&](auto& f) { return f->flow->isDatagram() == datagram; });
        };
        auto s = byKind(false);
        auto d = byKind(true);
        EXPECT_EQ(s->flow->streamId(), 0);
        EXPECT_EQ(s->bytes, textBytes("hello"));
        EXPECT_EQ(s->closed->kind, Kind::finished);
        EXPECT_FALSE(d->flow->streamId());
        EXPECT_EQ(d->datagrams, std::vector<Bytes>{textBytes("ping")});
        EXPECT_EQ(d->flow->path(), (QuicPath{QuicLinkKind::loopback, "lo"}));
        EXPECT_TRUE(d->flow->remoteEndpoint().starts_with("127.0.0.1:"));
        return d->flow->exporter(kLabel);
    });
    auto [clientExporter, otherLabel] = clientQueue.sync([&] {
        EXPECT_EQ(client->connection->path(), (QuicPath{QuicLinkKind::loopback, "lo"}));
        EXPECT_EQ(client->connection->remoteEndpoint(), "127.0.0.1:" + std::to_string(port));
        return std::pair(client->connection->exporter(kLabel),
                         client->connection->exporter(textBytes("another label")));
    });
    ASSERT_TRUE(serverExporter && clientExporter && otherLabel);
    EXPECT_EQ(*serverExporter, *clientExporter);
    EXPECT_NE(*clientExporter, *otherLabel);
}

// Every congestion control either side may be given makes a connection that carries its data
// through loss: each ngtcp2 line knows the algorithms by its own names (BBR's second version has
// the plain name on 1.x), and a name a line does not know aborts inside the library.
TEST_F(QuicLoopback, EveryCongestionControlCarriesAStreamThroughLoss) {
    echo = true;
    for (QuicCongestionControl cc : {QuicCongestionControl::cubic, QuicCongestionControl::bbr,
                                     QuicCongestionControl::reno, QuicCongestionControl::bbr2}) {
        SCOPED_TRACE(int(cc));
        QuicServerParameters serverParams = defaultServerParameters();
        serverParams.transport.congestion = cc;
        startServer(serverParams);
        UdpRelay relay(port);
        // One datagram in 40 each way, past the handshake.
        std::atomic<int> dropped{0};
        relay.setDrop([&](UdpRelay::Direction, size_t, uint64_t index) {
            const bool drop = index > 10 && index % 40 == 0;
            dropped += drop;
            return drop;
        });
        QuicClientParameters params;
        params.transport.congestion = cc;
        auto client = connect(params, std::nullopt, relay.port());
        ASSERT_TRUE(clientReaches(client, State::ready));
        Bytes sent(512 * 1024);
        for (size_t i = 0; i < sent.size(); ++i)
            sent[i] = uint8_t(i * 7 + i / 1024);
        auto stream = openStream(client);
        clientQueue.sync([&] {
            stream->flow->send(sent);
            stream->flow->finish();
        });
        ASSERT_TRUE(eventually(
            clientQueue, [&] { return stream->fin; }, 20000ms));
        clientQueue.sync([&] {
            EXPECT_TRUE(stream->bytes == sent) << stream->bytes.size() << " bytes came back";
        });
        EXPECT_GT(dropped.load(), 4);
        // The connection lives on its queue: the last hold on it must not go on this thread,
        // where its socket would close under a read the queue is still making.
        clientQueue.sync([&] {
            stream.reset();
            client.reset();
        });
        TearDown();
    }
}

TEST_F(QuicLoopback, RefusedServerKeyFailsTheClientHandshake) {
    startServer();
    auto client = connect({}, false);
    ASSERT_TRUE(clientReaches(client, State::failed));
    clientQueue.sync([&] {
        EXPECT_EQ(client->serverKey, publicKeyOf(identity)); // the check did see the key
        EXPECT_EQ(client->error->kind, Kind::tls);
        EXPECT_EQ(client->error->code, 42u); // bad_certificate
        EXPECT_FALSE(client->connection->exporter(kLabel));
    });
    EXPECT_TRUE(serverQueue.sync([&] { return serverFlows.empty(); }));
}

TEST_F(QuicLoopback, ServerRefusesAnotherApplicationProtocol) {
    startServer();
    QuicClientParameters params;
    params.transport.alpn = "h3";
    auto client = connect(params);
    ASSERT_TRUE(clientReaches(client, State::failed));
    clientQueue.sync([&] {
        EXPECT_EQ(client->error->kind, Kind::tls);
        EXPECT_EQ(client->error->code, 120u); // no_application_protocol
    });
}

TEST_F(QuicLoopback, StreamResetReachesTheOtherSideBothWays) {
    startServer();
    echo = false;
    auto client = connect();
    ASSERT_TRUE(clientReaches(client, State::ready));
    auto first = openStream(client);
    auto second = openStream(client);
    auto [firstId, secondId] = clientQueue.sync([&] {
        first->flow->send(textBytes("a"));
        second->flow->send(textBytes("b"));
        return std::pair(first->flow->streamId(), second->flow->streamId());
    });
    ASSERT_TRUE(firstId && secondId);
    auto serverFlow = [&](int64_t id) {
        for (auto& f : serverFlows) {
            if (f->flow->streamId() == id) return f;
        }
        return std::shared_ptr<SeenFlow>();
    };
    ASSERT_TRUE(eventually(serverQueue, [&] {
        return serverFlows.size() == 2 && !serverFlows[0]->bytes.empty() &&
               !serverFlows[1]->bytes.empty();
    }));

    // The client resets its first stream; the server cancels the second.
    clientQueue.sync([&] { first->flow->cancel(7); });
    serverQueue.sync([&] { serverFlow(*secondId)->flow->cancel(9); });

    ASSERT_TRUE(eventually(serverQueue, [&] { return serverFlow(*firstId)->closed.has_value(); }));
    serverQueue.sync([&] {
        EXPECT_EQ(serverFlow(*firstId)->closed->kind, Kind::resetByPeer);
        EXPECT_EQ(serverFlow(*firstId)->closed->code, 7u);
    });
    ASSERT_TRUE(eventually(clientQueue, [&] { return second->closed.has_value(); }));
    clientQueue.sync([&] {
        EXPECT_EQ(second->closed->kind, Kind::resetByPeer);
        EXPECT_EQ(second->closed->code, 9u);
        // Each canceller hears of its own cancel too; the connection goes on.
        ASSERT_TRUE(first->closed);
        EXPECT_EQ(first->closed->kind, Kind::cancelled);
        EXPECT_TRUE(client->is(State::ready));
    });
}

TEST_F(QuicLoopback, IdleTimeoutEndsBothSides) {
    startServer();
    QuicClientParameters params;
    params.transport.idleTimeout = 300ms; // the smaller of the two sides' timeouts rules both
    auto client = connect(params);
    ASSERT_TRUE(clientReaches(client, State::ready));
    auto stream = openStream(client);
    clientQueue.sync([&] { stream->flow->send(textBytes("x")); });
    ASSERT_TRUE(clientReaches(client, State::failed, 3000ms));
    clientQueue.sync([&] {
        EXPECT_EQ(client->error->kind, Kind::idleTimeout);
        ASSERT_TRUE(stream->closed);
        EXPECT_EQ(stream->closed->kind, Kind::idleTimeout);
    });
    ASSERT_TRUE(eventually(
        serverQueue, [&] { return !serverFlows.empty() && serverFlows[0]->closed.has_value(); }));
    EXPECT_EQ(serverQueue.sync([&] { return serverFlows[0]->closed->kind; }), Kind::idleTimeout);
}

// The client sends as fast as its window lets it; the server sends a little every 20 ms, as a
// device reports. While the relay drops the client's packets, its window fills and each lost
// probe doubles the wait for the next one.
class QuicBlackout : public QuicLoopback {
protected:
    void blackout(bool serverSilent);
};

// The server went silent too: its first packet after the outage shows the path back and the
// probe goes at once.
TEST_F(QuicBlackout, BothWaysDarkThePeersFirstPacketBringsTheProbe) {
    blackout(true);
}

// The server was heard all along: hearing it says nothing of the client's path, and probes sent
// early into the outage would only have backed the timer off further.
TEST_F(QuicBlackout, OneWayDarkThePeerHeardAllAlongBringsNoEarlyProbe) {
    blackout(false);
}

void QuicBlackout::blackout(bool serverSilent) {
    echo = false;
    startServer();
    UdpRelay relay(port);
    std::atomic<bool> dark{false};
    std::atomic<uint64_t> judged{0}; // the client's datagrams the relay has seen
    relay.setDrop([&](UdpRelay::Direction direction, size_t, uint64_t) {
        if (direction == UdpRelay::Direction::toServer) ++judged;
        return dark.load() && (serverSilent || direction == UdpRelay::Direction::toServer);
    });
    auto client = connect({}, std::nullopt, relay.port());
    ASSERT_TRUE(clientReaches(client, State::ready));
    auto datagrams =
        clientQueue.sync([&] { return watchClientFlow(client->connection->datagrams()); });
    uint32_t seq = 0;
    auto send = [&] {
        ++seq;
        clientQueue.sync([&] {
            datagrams->flow->send(
                Bytes{uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)});
        });
    };
    auto newestOnServer = [&] {
        return serverQueue.sync([&]() -> uint32_t {
            for (auto& f : serverFlows)
                if (f->flow->isDatagram() && !f->datagrams.empty()) {
                    const Bytes& b = f->datagrams.back();
                    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
                }
            return 0;
        });
    };
    auto stats = [&] { return clientQueue.sync([&] { return client->connection->stats(); }); };
    send();
    ASSERT_TRUE(eventually(serverQueue, [&] { return !serverFlows.empty(); }));
    // Sends until `done` says so or `limit` has passed; true when `done` did.
    auto run = [&](std::chrono::milliseconds limit, auto done) {
        const auto start = std::chrono::steady_clock::now();
        auto report = start;
        while (std::chrono::steady_clock::now() - start < limit) {
            send();
            if (std::chrono::steady_clock::now() >= report) {
                report += 20ms;
                serverQueue.async([&] {
                    for (auto& f : serverFlows)
                        if (f->flow->isDatagram()) f->flow->send(textBytes("report"));
                });
            }
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    run(300ms, [] { return false; });
    dark = true;
    // The link comes back just after the fourth probe in a row was lost: the library's own
    // next one is sixteen probe timeouts away (over 400 ms here).
    ASSERT_TRUE(run(5000ms, [&] { return stats().probeTimeouts >= 4; })) << "no probe lost";
    // The fourth probe was counted as it left: it reaches the relay, and is dropped, before the
    // link comes back, however late a busy machine lets the relay read it.
    const uint64_t sent = stats().packetsSent;
    ASSERT_TRUE(run(3000ms, [&] { return judged.load() >= sent; }))
        << judged.load() << " of " << sent;
    const uint64_t earlyWhileDark = stats().earlyProbes;
    dark = false;
    const uint32_t firstAfter = seq + 1;
    const auto healed = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(3000ms, [&] { return newestOnServer() >= firstAfter; }))
        << "nothing sent after the blackout reached the server";
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - healed);
    std::printf("back %lld ms after the outage\n", (long long)back.count());
    EXPECT_EQ(earlyWhileDark, 0u);
    if (!serverSilent) return;
    // A report interval, the probe's acknowledgement and the client's next packet.
    EXPECT_LT(back, 250ms);
    EXPECT_GE(stats().earlyProbes, 1u);
}

// Twenty outages in a row, both ways dark, over a path of 40 ms round trip. In half of them the
// server's first packet after the outage comes while the client's next probe is on its way, and
// the server acknowledges that probe alone: a jump of the client's clock then would make that
// probe's round trip longer by the whole jump. In the other half it comes while the client's
// probes are long lost: the clock jumps and the probe goes at once. The round-trip estimates and
// the pacing stay those of the path; the lead the jumps give the clock is given back while the link
// is quiet, so that every outage finds it as the first did.
TEST_F(QuicLoopback, TwentyOutagesKeepTheRoundTripTrue) {
    echo = false;
    startServer();
    constexpr auto oneWay = 20ms;
    UdpRelay relay(port, UdpRelay::Impairment{.delay = oneWay});
    const auto rtt = 2 * oneWay;
    std::atomic<bool> dark{false};
    std::atomic<bool> serverWayDark{false};
    // Until then the client's datagrams take one more one-way delay.
    std::atomic<std::chrono::steady_clock::time_point> clientWaySlow{};
    std::atomic<uint64_t> judged{0}; // the client's datagrams the relay has seen
    relay.setDrop([&](UdpRelay::Direction direction, size_t, uint64_t) {
        if (direction == UdpRelay::Direction::toClient) return dark || serverWayDark;
        ++judged;
        return dark.load();
    });
    relay.setJudge([&](UdpRelay::Direction direction, size_t, uint64_t) -> UdpRelay::Verdict {
        if (direction == UdpRelay::Direction::toServer &&
            std::chrono::steady_clock::now() < clientWaySlow.load())
            return std::chrono::microseconds(oneWay);
        return 0us;
    });
    auto client = connect({}, std::nullopt, relay.port());
    ASSERT_TRUE(clientReaches(client, State::ready));
    auto datagrams =
        clientQueue.sync([&] { return watchClientFlow(client->connection->datagrams()); });
    const Bytes frame(200, 0x46);
    auto send = [&] { clientQueue.sync([&] { datagrams->flow->send(frame); }); };
    // Until the window (or the pacing) holds the next frame back.
    auto fillWindow = [&] {
        do
            send();
        while (clientQueue.sync([&] { return client->connection->stats().datagramsQueued; }) == 0);
    };
    auto report = [&] {
        serverQueue.async([&] {
            for (auto& f : serverFlows)
                if (f->flow->isDatagram()) f->flow->send(textBytes("report"));
        });
    };
    std::chrono::microseconds worstSmoothed{0}; // since the last outage began
    std::vector<long long> worst;               // of each outage, in microseconds
    std::chrono::microseconds mostAhead{0};
    std::vector<uint64_t> paces;     // after each outage, in bytes per second
    std::vector<uint64_t> pathPaces; // of the same window over the path's round trip
    auto stats = [&] {
        const auto s = clientQueue.sync([&] { return client->connection->stats(); });
        worstSmoothed = std::max(worstSmoothed, s.smoothedRtt);
        mostAhead = std::max(mostAhead, s.clockAhead);
        return s;
    };
    send();
    ASSERT_TRUE(eventually(serverQueue, [&] { return !serverFlows.empty(); }));
    // The client sends a frame every millisecond unless the link is quiet; the server reports
    // every 20 ms while it flows. Until `done` or `limit`; true when `done` said so.
    enum class Link { flowing, clientOnly, quiet };
    auto run = [&](std::chrono::milliseconds limit, Link link, auto done) {
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        while (std::chrono::steady_clock::now() - start < limit) {
            if (link != Link::quiet) send();
            if (link == Link::flowing && std::chrono::steady_clock::now() >= next) {
                next += 20ms;
                report();
            }
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    auto never = [] { return false; };
    run(200ms, Link::flowing, never);
    const uint64_t pacing = stats().pacingBytesPerSecond;
    for (int outage = 0; outage < 20; ++outage) {
        SCOPED_TRACE(outage);
        const bool peerFirst = outage % 2 == 1;
        ASSERT_TRUE(run(1000ms, Link::flowing, [&] { return stats().probeTimeouts == 0; }));
        worstSmoothed = 0us;
        dark = true;
        // After the outage only a probe can go.
        fillWindow();
        ASSERT_TRUE(run(3000ms, Link::clientOnly, [&] { return stats().probeTimeouts >= 2; }));
        // Everything sent in the dark, the second probe too, has reached the relay and been
        // dropped: on a busy machine the relay may read it late.
        const uint64_t sent = stats().packetsSent;
        ASSERT_TRUE(run(3000ms, Link::clientOnly, [&] { return judged.load() >= sent; }))
            << judged.load() << " of " << sent;
        // The server stays unheard until the client's next probe has passed.
        serverWayDark = !peerFirst;
        dark = false;
        const size_t lost = stats().probeTimeouts;
        // The client's next probe leaves over the healed path, or it waits for the server.
        if (!peerFirst) {
            ASSERT_TRUE(
                run(3000ms, Link::clientOnly, [&] { return stats().probeTimeouts > lost; }));
            const uint64_t probed = stats().packetsSent;
            ASSERT_TRUE(run(3000ms, Link::clientOnly, [&] { return judged.load() >= probed; }));
            // The server's first packet reaches the client before the probe's acknowledgement
            // can. What the client sends as that packet comes (a probe at a jump of its clock)
            // reaches the server after the server has acknowledged the probe alone, whether at
            // its next report or at its acknowledgement delay; what the client sends once the
            // acknowledgement is in goes as fast as ever.
            clientWaySlow = std::chrono::steady_clock::now() + oneWay + oneWay / 2;
            serverWayDark = false;
        }
        report();
        ASSERT_TRUE(run(3000ms, Link::flowing, [&] { return stats().probeTimeouts == 0; }))
            << "the flight never moved again";
        // A few round trips of the flowing link.
        run(100ms, Link::flowing, never);
        const auto after = stats();
        paces.push_back(after.pacingBytesPerSecond);
        // The pace is the window's per smoothed round trip.
        pathPaces.push_back(after.pacingBytesPerSecond * uint64_t(after.smoothedRtt.count()) /
                            uint64_t(std::max<int64_t>(after.minRtt.count(), 1)));
        worst.push_back(worstSmoothed.count());
        // Nothing in flight, no acknowledgement owed: the lead is given back.
        ASSERT_TRUE(run(10000ms, Link::quiet, [&] { return stats().clockAhead == 0us; }))
            << "the clock is still " << stats().clockAhead.count() << " us ahead";
    }
    const auto s = stats();
    std::printf("smoothed %lld us, min %lld us, pacing %llu B/s (before %llu), most ahead %lld us, "
                "early probes %llu; worst smoothed of each outage (us):",
                (long long)s.smoothedRtt.count(), (long long)s.minRtt.count(),
                (unsigned long long)s.pacingBytesPerSecond, (unsigned long long)pacing,
                (long long)mostAhead.count(), (unsigned long long)s.earlyProbes);
    for (long long w : worst)
        std::printf(" %lld", w);
    std::printf("; pacing after each, and over the path's round trip (B/s):");
    for (size_t i = 0; i < paces.size(); ++i)
        std::printf(" %llu/%llu", (unsigned long long)paces[i], (unsigned long long)pathPaces[i]);
    std::printf("\n");
    EXPECT_GE(s.earlyProbes, 10u); // every outage the server spoke first in
    EXPECT_GE(s.minRtt, rtt);
    EXPECT_LT(s.minRtt, rtt + 20ms);
    // The delayed acknowledgement (up to 25 ms), not a jump of a few probe timeouts. A busy
    // machine may hold up a few outages' packets; a jump counted in would inflate every outage
    // of its kind: a clock that jumped while the probe was on its way takes its lone
    // acknowledgement for a round trip several probe timeouts long.
    const auto inflated = std::ranges::count_if(
        worst, [&](long long w) { return std::chrono::microseconds(w) >= rtt + 40ms; });
    EXPECT_LE(inflated, 3);
    // A round trip inflated by a jump would slow the pace of every outage of its kind. The window
    // the pace follows is the controller's: BBR holds it small for a fifth of a second every five
    // (ngtcp2 1.x) or ten (0.12) seconds to measure the round trip afresh, and 1.x, unlike 0.12,
    // takes an outage this long for persistent congestion and starts the window again from what
    // is in flight. So each outage's pace is judged against what its own window gets over the
    // path's round trip; a busy machine may hold up a few.
    int slow = 0;
    for (size_t i = 0; i < paces.size(); ++i)
        slow += paces[i] < pathPaces[i] / 2;
    EXPECT_LE(slow, 3);
}

TEST_F(QuicLoopback, KeepAliveHoldsAnIdleConnectionOpen) {
    startServer();
    QuicClientParameters params;
    params.transport.idleTimeout = 300ms;
    params.keepAlive = 100ms;
    auto client = connect(params);
    ASSERT_TRUE(clientReaches(client, State::ready));
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(clientQueue.sync([&] { return client->is(State::ready); }));
}

TEST_F(QuicLoopback, ConnectionCloseAndDatagramFlowCancelReachThePeer) {
    startServer();
    echo = false;
    // A close by the client ends the server's flows with its code.
    auto first = connect();
    ASSERT_TRUE(clientReaches(first, State::ready));
    auto stream = openStream(first);
    clientQueue.sync([&] { stream->flow->send(textBytes("x")); });
    ASSERT_TRUE(eventually(serverQueue, [&] { return serverFlows.size() == 1; }));
    clientQueue.sync([&] { first->connection->close(5); });
    ASSERT_TRUE(clientReaches(first, State::cancelled));
    ASSERT_TRUE(eventually(serverQueue, [&] { return serverFlows[0]->closed.has_value(); }));
    serverQueue.sync([&] {
        EXPECT_EQ(serverFlows[0]->closed->kind, Kind::closedByPeer);
        EXPECT_EQ(serverFlows[0]->closed->code, 5u);
    });

    // The server refusing a DATAGRAM flow closes that client's connection.
    auto second = connect();
    ASSERT_TRUE(clientReaches(second, State::ready));
    clientQueue.sync([&] { second->connection->datagrams()->send(textBytes("auth?")); });
    ASSERT_TRUE(eventually(serverQueue, [&] { return serverFlows.size() == 2; }));
    serverQueue.sync([&] { serverFlows[1]->flow->cancel(3); });
    ASSERT_TRUE(clientReaches(second, State::failed));
    clientQueue.sync([&] {
        EXPECT_EQ(second->error->kind, Kind::closedByPeer);
        EXPECT_EQ(second->error->code, 3u);
    });
}

TEST_F(QuicLoopback, StoppingTheServerFromItsOwnCallbackClosesEveryConnection) {
    startServer();
    stopOnData = true;
    auto quiet = connect();
    auto talker = connect();
    ASSERT_TRUE(clientReaches(quiet, State::ready));
    ASSERT_TRUE(clientReaches(talker, State::ready));
    auto stream = openStream(talker);
    clientQueue.sync([&] { stream->flow->send(textBytes("stop")); });
    ASSERT_TRUE(clientReaches(talker, State::failed));
    ASSERT_TRUE(clientReaches(quiet, State::failed));
    clientQueue.sync([&] {
        for (auto& c : {quiet, talker}) {
            EXPECT_EQ(c->error->kind, Kind::closedByPeer);
            EXPECT_EQ(c->error->code, 77u);
        }
    });
    ASSERT_TRUE(eventually(serverQueue, [&] { return serverFlows[0]->closed.has_value(); }));
    EXPECT_EQ(serverQueue.sync([&] { return serverFlows[0]->closed->kind; }), Kind::cancelled);
}

TEST_F(QuicLoopback, UnauthenticatedStreamIsHeldToItsSmallWindow) {
    startServer();
    authenticateOnData = false;
    echo = false;
    auto client = connect();
    ASSERT_TRUE(clientReaches(client, State::ready));
    auto stream = openStream(client);
    Bytes big(40000, 0x5a);
    bool delivered = false;
    clientQueue.sync([&] {
        stream->flow->send(big, [&](const std::optional<QuicError>& e) { delivered = !e; });
    });
    ASSERT_TRUE(eventually(
        serverQueue, [&] { return !serverFlows.empty() && serverFlows[0]->bytes.size() >= 8192; }));
    // A later stream's bytes arrive after anything the first one could still have sent.
    auto later = openStream(client);
    clientQueue.sync([&] { later->flow->send(textBytes("later")); });
    ASSERT_TRUE(eventually(serverQueue, [&] {
        return serverFlows.size() == 2 && serverFlows[1]->bytes == textBytes("later");
    }));
    EXPECT_EQ(serverQueue.sync([&] { return serverFlows[0]->bytes.size(); }), 8192u);
    EXPECT_FALSE(clientQueue.sync([&] { return delivered; }));

    // Authenticated, the stream gets its full window and the rest flows.
    serverQueue.sync([&] { serverFlows[0]->flow->setAuthenticated(); });
    ASSERT_TRUE(
        eventually(serverQueue, [&] { return serverFlows[0]->bytes.size() == big.size(); }));
    EXPECT_TRUE(eventually(clientQueue, [&] { return delivered; }));
}

TEST_F(QuicLoopback, ConnectionWithoutAuthenticatedFlowIsClosed) {
    auto params = defaultServerParameters();
    params.authenticationTimeout = 200ms;
    startServer(params);
    authenticateOnData = false;
    auto silent = connect();
    auto talker = connect();
    ASSERT_TRUE(clientReaches(talker, State::ready));
    auto stream = openStream(talker);
    clientQueue.sync([&] { stream->flow->send(textBytes("not a credential")); });
    ASSERT_TRUE(clientReaches(silent, State::failed, 3000ms));
    ASSERT_TRUE(clientReaches(talker, State::failed, 3000ms));
    clientQueue.sync([&] {
        for (auto& c : {silent, talker}) {
            EXPECT_EQ(c->error->kind, Kind::closedByPeer);
            EXPECT_EQ(c->error->code, 1u);
        }
    });
}

TEST_F(QuicLoopback, UnderPressureANewcomerFirstProvesItReceivesAtItsAddress) {
    auto params = defaultServerParameters();
    params.retryFromUnauthenticated = 1;
    params.authenticationTimeout = 30s;
    startServer(params);
    flood::FloodOptions o;
    o.port = port;
    o.alpn = kTestAlpn;
    o.count = 1;
    o.hold = 500ms;
    std::atomic<bool> stop{false};
    // Below the mark nobody pays the round trip; this one stays without authenticating.
    auto first = flood::runFlood(o, stop);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->completed, 1);
    EXPECT_EQ(first->retried, 0);

    // Half-open handshakes get a Retry and no connection.
    o.halfOpen = true;
    o.count = 3;
    auto halfOpen = flood::runFlood(o, stop);
    ASSERT_TRUE(halfOpen) << halfOpen.error();
    EXPECT_EQ(halfOpen->retried, 3);
    EXPECT_EQ(serverQueue.sync([&] { return server->connectionCount(); }), 1u);

    // One that answers the Retry gets its connection.
    o.halfOpen = false;
    o.count = 1;
    auto answered = flood::runFlood(o, stop);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->retried, 1);
    EXPECT_EQ(answered->completed, 1);
    EXPECT_EQ(serverQueue.sync([&] { return server->connectionCount(); }), 2u);
}

TEST_F(QuicLoopback, FullServerEvictsTheOldestStrangerAndRefusesWhenAllAreKnown) {
    auto params = defaultServerParameters();
    params.maxConnections = 2;
    startServer(params);
    echo = false;
    auto known = connect();
    ASSERT_TRUE(clientReaches(known, State::ready));
    auto stream = openStream(known);
    clientQueue.sync([&] { stream->flow->send(textBytes("credential")); }); // authenticated
    ASSERT_TRUE(eventually(serverQueue, [&] { return serverFlows.size() == 1; }));
    auto stranger = connect();
    ASSERT_TRUE(clientReaches(stranger, State::ready));

    auto newcomer = connect();
    ASSERT_TRUE(clientReaches(newcomer, State::ready));
    ASSERT_TRUE(clientReaches(stranger, State::failed));
    clientQueue.sync([&] {
        EXPECT_EQ(stranger->error->kind, Kind::closedByPeer);
        EXPECT_EQ(stranger->error->code, 2u);
        EXPECT_TRUE(known->is(State::ready));
    });

    auto newcomerStream = openStream(newcomer);
    clientQueue.sync([&] { newcomerStream->flow->send(textBytes("credential")); });
    ASSERT_TRUE(eventually(serverQueue, [&] { return serverFlows.size() == 2; }));
    auto refused = connect();
    ASSERT_TRUE(clientReaches(refused, State::failed));
    clientQueue.sync([&] {
        EXPECT_EQ(refused->error->kind, Kind::closedByPeer);
        EXPECT_EQ(refused->error->code, 0x2u); // CONNECTION_REFUSED
        EXPECT_NE(refused->error->text.find("transport"), std::string::npos);
        EXPECT_TRUE(known->is(State::ready));
        EXPECT_TRUE(newcomer->is(State::ready));
    });
    EXPECT_EQ(serverQueue.sync([&] { return server->connectionCount(); }), 2u);
}

TEST_F(QuicLoopback, AConnectionsReplyGoesBeforeNewcomersThatCameFirst) {
    // While the server is busy, a device's first datagram comes, then a crowd of strangers'.
    // Its reply to the server's first flight then arrives behind all of them: taken in arrival
    // order, their handshakes fill the table and push the device out before its reply is read.
    auto params = defaultServerParameters();
    params.maxConnections = 24;
    params.retryFromUnauthenticated = 1000;
    params.handshakesPerTurn = 1;
    params.newcomerMaxWait = 30s; // here every stranger gets its handshake
    startServer(params);
    echo = false;

    std::atomic<bool> busy{true};
    serverQueue.async([&] {
        for (int i = 0; i < 1000 && busy; ++i)
            std::this_thread::sleep_for(5ms);
    });
    auto device = connect();
    auto stream = openStream(device);
    clientQueue.sync([&] { stream->flow->send(textBytes("credential")); });
    ASSERT_TRUE(
        eventually(clientQueue, [&] { return device->connection->stats().packetsSent > 0; }));

    flood::FloodOptions o;
    o.port = port;
    o.alpn = kTestAlpn;
    o.count = 48;
    o.perSecond = 5000;
    o.halfOpen = true;
    flood::Flood strangers(o);
    for (int i = 0; i < 500 && strangers.opened() < o.count; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(strangers.opened(), o.count);
    std::this_thread::sleep_for(20ms); // the last ones are in the server's socket
    busy = false;

    ASSERT_TRUE(eventually(serverQueue, [&] {
        return serverFlows.size() == 1 && serverFlows[0]->flow->isAuthenticated();
    }));
    // Every stranger had its turn, and the device is still there.
    ASSERT_TRUE(eventually(serverQueue, [&] { return server->waitingNewcomers() == 0; }));
    EXPECT_EQ(serverQueue.sync([&] { return server->connectionCount(); }), 24u);
    clientQueue.sync([&] { EXPECT_TRUE(device->is(State::ready)); });
}

TEST_F(QuicLoopback, NobodyListeningMeansWaitingThenHandshakeTimeout) {
    uint16_t closedPort = 0;
    {
        asio::io_context io;
        asio::ip::udp::socket probe(
            io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closedPort = probe.local_endpoint().port();
    }
    QuicClientParameters params;
    params.transport.handshakeTimeout = 700ms;
    auto client = connect(params, std::nullopt, closedPort);
    ASSERT_TRUE(clientReaches(client, State::failed, 3000ms));
    clientQueue.sync([&] {
        EXPECT_NE(std::find(client->states.begin(), client->states.end(), State::waiting),
                  client->states.end());
        EXPECT_EQ(client->error->kind, Kind::handshakeTimeout);
        EXPECT_NE(client->error->text.find("recusada"), std::string::npos) << client->error->text;
    });
}

TEST_F(QuicLoopback, LocalhostByNameAndLoopbackOnlyClients) {
    startServer();
    QuicClientParameters loopbackOnly;
    loopbackOnly.loopbackOnly = true;
    auto byName = connect(loopbackOnly, std::nullopt, 0, "localhost");
    ASSERT_TRUE(clientReaches(byName, State::ready));
    auto elsewhere = connect(loopbackOnly, std::nullopt, 0, "192.0.2.1");
    ASSERT_TRUE(clientReaches(elsewhere, State::failed));
    EXPECT_EQ(clientQueue.sync([&] { return elsewhere->error->kind; }), Kind::network);
}

TEST_F(QuicLoopback, CloseBeforeConnectingCancels) {
    startServer();
    // Still resolving its name, and not started at all.
    auto resolving = connect({}, std::nullopt, 0, "localhost");
    std::shared_ptr<QuicConnection> idle;
    std::vector<State> idleStates;
    clientQueue.sync([&] {
        resolving->connection->close();
        idle = QuicConnection::connect(clientQueue, "127.0.0.1", port, {}, {});
        idle->onStateChange = [&](State s, const QuicError&) { idleStates.push_back(s); };
        idle->close();
    });
    ASSERT_TRUE(clientReaches(resolving, State::cancelled));
    EXPECT_TRUE(
        eventually(clientQueue, [&] { return idleStates == std::vector{State::cancelled}; }));
    clientQueue.sync([&] { idle.reset(); });
}

TEST_F(QuicLoopback, StreamsOpenedBeforeTheHandshakeKeepTheirOrder) {
    startServer();
    auto client = connect();
    // Opened and written at once, before the handshake allows any stream.
    auto stream = openStream(client);
    clientQueue.sync([&] {
        for (int i = 0; i < 50; ++i)
            stream->flow->send(textBytes("chunk" + std::to_string(i) + ";"));
        stream->flow->finish();
    });
    ASSERT_TRUE(eventually(clientQueue, [&] { return stream->fin; }));
    std::string expected;
    for (int i = 0; i < 50; ++i)
        expected += "chunk" + std::to_string(i) + ";";
    EXPECT_EQ(clientQueue.sync([&] { return stream->bytes; }), textBytes(expected));
}

// The host identity as the crypto layer makes it: our own DER writer's certificate.
TEST_F(QuicLoopback, HostIdentityFromTheCryptoLayerHandshakes) {
    auto key = P256PrivateKey::generate().value();
    auto der = X509Certificate::makeSelfSigned(key, key.publicKeyX963(), "vx host", 1'800'000'000,
                                               Bytes(8, 0x42))
                   .value();
    auto tls = TlsIdentity::create(X509Certificate::fromDER(der).value(), key).value();
    identity = tls;
    startServer(defaultServerParameters());
    auto client = connect();
    ASSERT_TRUE(clientReaches(client, State::ready));
    EXPECT_EQ(clientQueue.sync([&] { return client->serverKey; }), key.publicKeyX963());
}

// The layer names no protocol and holds no identity of its own: without either there is no
// server.
TEST(QuicServerEndpointCreate, WithoutAnIdentityOrAProtocolNothingIsMade) {
    DispatchQueue queue("vx.quic.server");
    QuicServerParameters noIdentity;
    noIdentity.transport.alpn = kTestAlpn;
    QuicServerParameters noProtocol;
    noProtocol.identity = makeQuicIdentity();
    for (auto* params : {&noIdentity, &noProtocol}) {
        params->loopbackOnly = true;
        auto made = queue.sync([&] { return QuicServerEndpoint::create(queue, 0, *params); });
        EXPECT_FALSE(made);
    }
}

} // namespace
} // namespace vx::test
