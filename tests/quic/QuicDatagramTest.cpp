// DATAGRAM sizes and the congestion policy, checked against what crosses the wire.

#include <gtest/gtest.h>

#include <algorithm>

#include "quic/QuicFixture.h"
#include "support/UdpRelay.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using State = QuicConnection::State;
using Kind = QuicError::Kind;

TEST(QuicUsableDatagramSize, SubtractsHeaderTagAndFrameWithinThePeersLimit) {
    struct Case {
        size_t udp;
        size_t dcid;
        uint64_t peerMax;
        size_t expected;
    };
    const Case cases[] = {
        // 1 + DCID + 4 (packet number) + 16 (tag) + 1 (type) + 2 (length below 16384)
        {1200, 8, 65535, 1168},
        {1200, 16, 65535, 1160},
        {1452, 8, 65535, 1420},
        {1200, 0, 65535, 1176},
        // A length of 64 needs a 2-byte varint where 63 needs one.
        {1 + 8 + 4 + 16 + 1 + 1 + 63, 8, 65535, 63},
        {1 + 8 + 4 + 16 + 1 + 1 + 64, 8, 65535, 63},
        {1 + 8 + 4 + 16 + 1 + 2 + 64, 8, 65535, 64},
        // Beyond 16383 bytes the length takes 4 bytes; the peer's limit counts type and length.
        {65527, 8, 65535, 65527 - 30 - 4},
        {65535, 8, 65535, 65535 - 30 - 4},
        {70000, 8, 65535, 65535 - 1 - 4},
        {1200, 8, 100, 100 - 1 - 2},
        {1200, 8, 65, 65 - 1 - 1}, // 63 bytes and a 1-byte length, not 62 and 2
        // Nothing fits.
        {30, 8, 65535, 0},
        {1200, 8, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quicUsableDatagramSize(c.udp, c.dcid, c.peerMax), c.expected)
            << c.udp << " " << c.dcid << " " << c.peerMax;
    }
}

class QuicDatagrams : public QuicLoopback {
protected:
    // Opens a client and the server's DATAGRAM flow for it; returns the client's flow.
    std::shared_ptr<SeenFlow> datagramPair(const std::shared_ptr<SeenClient>& client) {
        EXPECT_TRUE(clientReaches(client, State::ready));
        auto flow = clientQueue.sync([&] {
            auto seen = watchClientFlow(client->connection->datagrams());
            seen->flow->send(textBytes("hello"));
            return seen;
        });
        EXPECT_TRUE(eventually(serverQueue, [&] { return !serverFlows.empty(); }));
        return flow;
    }
};

TEST_F(QuicDatagrams, LargestUsableDatagramCrossesTheWireFillingThePath) {
    startServer();
    echo = false;
    UdpRelay relay(port);
    auto client = connect({}, std::nullopt, relay.port());
    auto clientFlow = datagramPair(client);
    ASSERT_FALSE(HasFailure());

    // Path MTU discovery first raises the path (1200, 1406, then 1444 on loopback, the largest
    // probe under our 1452 cap). A path that grows while a datagram leaves lets an ACK ride
    // along, so the packets are weighed once the path stays put.
    const size_t largestProbe = 1444;
    auto pathOf = [](DispatchQueue& q, const std::shared_ptr<QuicFlow>& flow) {
        return q.sync([&] { return flow->connection()->stats().pathMaxUdpPayload; });
    };
    auto serverSide = serverQueue.sync([&] { return serverFlows[0]->flow; });
    ASSERT_TRUE(eventually(serverQueue, [&] {
        return serverSide->connection()->stats().pathMaxUdpPayload == largestProbe;
    }));
    for (int round = 0; round < 2; ++round) {
        relay.clear();
        struct Sent {
            size_t usable = 0;
            size_t pathMax = 0;
            std::optional<QuicError> overSize;
        };
        auto sent = std::make_shared<Sent>();
        serverQueue.sync([&] {
            auto flow = serverFlows[0]->flow;
            sent->usable = flow->usableDatagramSize().value_or(0);
            sent->pathMax = flow->connection()->stats().pathMaxUdpPayload;
            Bytes payload(sent->usable);
            for (size_t i = 0; i < payload.size(); ++i)
                payload[i] = uint8_t(i * 7 + round);
            flow->send(payload);
            flow->send(Bytes(sent->usable + 1),
                       [sent](const std::optional<QuicError>& e) { sent->overSize = e; });
        });
        // The peer's connection ids are 8 bytes long.
        EXPECT_EQ(sent->usable, quicUsableDatagramSize(sent->pathMax, kQuicClientCidLength, 65535));
        EXPECT_EQ(sent->usable, sent->pathMax - 24 - kQuicClientCidLength);
        ASSERT_TRUE(eventually(clientQueue,
                               [&] { return clientFlow->datagrams.size() == size_t(round) + 1; }));
        clientQueue.sync([&] {
            const Bytes& got = clientFlow->datagrams.back();
            ASSERT_EQ(got.size(), sent->usable);
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], uint8_t(i * 7 + round));
        });
        ASSERT_TRUE(eventually(serverQueue, [&] { return sent->overSize.has_value(); }));
        EXPECT_EQ(sent->overSize->kind, Kind::tooLarge);
        // The packet that carried it filled the path but for at most the 3 bytes a shorter packet
        // number leaves (4 are budgeted): the size is neither too large nor wastefully small.
        auto sizes = relay.toClient();
        EXPECT_TRUE(std::ranges::any_of(
            sizes, [&](size_t s) { return s + 3 >= sent->pathMax && s <= sent->pathMax; }))
            << "path " << sent->pathMax << ", sizes " << testing::PrintToString(sizes);
    }

    // The other way the server's 16-byte connection ids leave 8 bytes less.
    ASSERT_TRUE(eventually(clientQueue, [&] {
        return clientFlow->flow->connection()->stats().pathMaxUdpPayload == largestProbe;
    }));
    EXPECT_EQ(pathOf(serverQueue, serverSide), largestProbe);
    relay.clear();
    auto [usable, pathMax] = clientQueue.sync([&] {
        auto flow = clientFlow->flow;
        size_t u = flow->usableDatagramSize().value_or(0);
        flow->send(Bytes(u, 0xab));
        return std::pair(u, flow->connection()->stats().pathMaxUdpPayload);
    });
    EXPECT_EQ(usable, pathMax - 24 - kQuicServerCidLength);
    ASSERT_TRUE(eventually(serverQueue, [&] { return serverFlows[0]->datagrams.size() == 2; }));
    EXPECT_EQ(serverQueue.sync([&] { return serverFlows[0]->datagrams[1]; }), Bytes(usable, 0xab));
    auto sizes = relay.toServer();
    EXPECT_TRUE(
        std::ranges::any_of(sizes, [&](size_t s) { return s + 3 >= pathMax && s <= pathMax; }));
}

TEST_F(QuicDatagrams, CongestedSendsFailAtOnceBeyondTheQueue) {
    startServer();
    echo = false;
    auto client = connect();
    auto clientFlow = datagramPair(client);
    ASSERT_FALSE(HasFailure());
    struct Counts {
        int sent = 0;
        int congested = 0;
        int other = 0;
    };
    auto counts = std::make_shared<Counts>();
    // One burst in one queue task: nothing leaves before it ends, so the queue fills. The room
    // it reports is what it takes before refusing.
    serverQueue.sync([&] {
        auto flow = serverFlows[0]->flow;
        EXPECT_EQ(flow->datagramRoom(), 64u);
        for (int i = 0; i < 1000; ++i) {
            EXPECT_EQ(flow->datagramRoom(), size_t(std::max(64 - i, 0))) << i;
            flow->send(Bytes(1000, uint8_t(i)), [counts](const std::optional<QuicError>& e) {
                if (!e) {
                    ++counts->sent;
                } else if (e->kind == Kind::congested) {
                    ++counts->congested;
                } else {
                    ++counts->other;
                }
            });
        }
    });
    ASSERT_TRUE(eventually(
        serverQueue, [&] { return counts->sent + counts->congested + counts->other == 1000; }));
    serverQueue.sync([&] {
        EXPECT_EQ(counts->sent, 64);
        EXPECT_EQ(counts->congested, 936);
        EXPECT_EQ(counts->other, 0);
        auto stats = serverFlows[0]->flow->connection()->stats();
        EXPECT_EQ(stats.datagramsSent, 64u);
        EXPECT_EQ(stats.datagramsRefused, 936u);
    });
    EXPECT_TRUE(
        eventually(serverQueue, [&] { return serverFlows[0]->flow->datagramRoom() == 64; }));
    // What left arrives, in order.
    ASSERT_TRUE(eventually(clientQueue, [&] { return clientFlow->datagrams.size() == 64; }));
    clientQueue.sync([&] {
        for (size_t i = 0; i < 64; ++i)
            EXPECT_EQ(clientFlow->datagrams[i][0], uint8_t(i));
    });
}

TEST_F(QuicDatagrams, PeerWithoutDatagramSupportRefusesDatagramSends) {
    startServer();
    QuicClientParameters params;
    params.transport.maxDatagramFrameSize = 0;
    auto client = connect(params);
    ASSERT_TRUE(clientReaches(client, State::ready));
    auto stream = openStream(client);
    clientQueue.sync([&] { stream->flow->send(textBytes("x")); });
    ASSERT_TRUE(eventually(serverQueue, [&] { return !serverFlows.empty(); }));
    std::optional<QuicError> error;
    serverQueue.sync([&] {
        auto connection = serverFlows[0]->flow->connection();
        EXPECT_FALSE(connection->usableDatagramSize());
        connection->datagrams()->send(textBytes("x"),
                                      [&](const std::optional<QuicError>& e) { error = e; });
    });
    ASSERT_TRUE(eventually(serverQueue, [&] { return error.has_value(); }));
    EXPECT_EQ(serverQueue.sync([&] { return error->kind; }), Kind::unsupported);
}

} // namespace
} // namespace vx::test
