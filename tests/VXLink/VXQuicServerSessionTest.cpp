// Client sessions of the QUIC server over real loopback QUIC: replacement with its notice,
// migration to a newer epoch, refusal of stale and replaced sessions, the end of flows.

#include <gtest/gtest.h>

#include "VXLink/QuicServerFixture.h"

namespace vx::test {
namespace {

using Strings = std::vector<std::string>;

TEST_F(QuicServerTest, NewSessionReplacesTheActiveClientWhichIsToldWhy) {
    startServer();
    auto a = connect();
    const std::string first = session(1, 0);
    auto rpcA = stream(a, VXChannel::rpc, kRemoteToken, first);
    ASSERT_TRUE(serverSees([&] { return seen.connected.size() == 1; }));
    auto videoA = datagramFlow(a, kRemoteToken, first, VXDatagramRole::video);
    server->send(VXChannel::rpc, bytesOf("one"));
    server->send(VXChannel::rpc, bytesOf("two"));
    ASSERT_TRUE(deviceSees([&] { return rpcA->frames.size() == 2; }));

    auto b = connect();
    auto rpcB = stream(b, VXChannel::rpc, kLanToken, session(2, 0));
    ASSERT_TRUE(closed(rpcA));
    auto frames = framesOf(rpcA);
    ASSERT_EQ(frames.size(), 3u);
    // The notice takes the next rpc sequence number without using it up.
    EXPECT_EQ(frames[2], VXFrame(VXChannel::rpc, 2, bytesOf("denied#replaced")));
    // Cancelling its DATAGRAM flow closes the replaced device's whole connection.
    EXPECT_TRUE(deviceSees([&] { return a->ended(); }));
    onServer([&] {
        EXPECT_EQ(seen.order, (Strings{"connected", "disconnected", "connected"}));
        EXPECT_EQ(seen.connected[1].sessionID, 2u);
    });
    EXPECT_TRUE(server->isAuthenticated());

    // Late flows of the replaced session are refused, streams and datagram flows alike.
    auto late = connect();
    auto lateRpc = stream(late, VXChannel::rpc, kRemoteToken, first);
    ASSERT_TRUE(closed(lateRpc));
    EXPECT_TRUE(framesOf(lateRpc).empty());
    EXPECT_EQ(server->replacedTunnelsRejected(), 1);
    auto lateDatagrams = connect();
    auto lateVideo = datagrams(lateDatagrams);
    sendDatagram(lateDatagrams,
                 VXQuic::tagged(VXChannel::rpc,
                                VXQuic::authPayload(kRemoteToken, first, VXDatagramRole::video)));
    EXPECT_TRUE(deviceSees([&] { return lateDatagrams->ended(); }));
    EXPECT_TRUE(onDevice([&] { return lateVideo->datagrams.empty(); }));
    EXPECT_EQ(server->replacedTunnelsRejected(), 2);
    EXPECT_EQ(onServer([&] { return seen.connected.size(); }), 2u);
}

TEST_F(QuicServerTest, NewerEpochTakesOverSilentlyAndOlderEpochsAreRefused) {
    startServer();
    auto a = connect();
    auto rpcA = stream(a, VXChannel::rpc, kRemoteToken, session(7, 5));
    ASSERT_TRUE(serverSees([&] { return seen.connected.size() == 1; }));

    // Another token of the same holder is the same peer.
    auto b = connect();
    auto rpcB = stream(b, VXChannel::rpc, kLanToken, session(7, 6));
    ASSERT_TRUE(serverSees([&] { return seen.connected.size() == 2; }));
    ASSERT_TRUE(closed(rpcA));
    EXPECT_TRUE(framesOf(rpcA).empty());
    EXPECT_EQ(server->epochCounters(), (VXQuicServer::EpochCounters{1, 0}));
    EXPECT_EQ(onServer([&] { return seen.order; }),
              (Strings{"connected", "disconnected", "connected"}));

    auto stale = stream(b, VXChannel::rpc, kRemoteToken, session(7, 4));
    ASSERT_TRUE(closed(stale));
    EXPECT_TRUE(framesOf(stale).empty());
    EXPECT_EQ(server->epochCounters(), (VXQuicServer::EpochCounters{1, 1}));
    EXPECT_FALSE(onDevice([&] { return rpcB->closed.has_value(); }));

    // Epochs wrap: 0 follows 4294967295.
    auto c = connect();
    auto last = stream(c, VXChannel::rpc, kRemoteToken, session(8, 0xFFFFFFFF));
    ASSERT_TRUE(serverSees([&] { return seen.connected.size() == 3; }));
    auto wrapped = stream(c, VXChannel::rpc, kRemoteToken, session(8, 0));
    ASSERT_TRUE(serverSees([&] { return seen.connected.size() == 4; }));
    EXPECT_EQ(server->epochCounters(), (VXQuicServer::EpochCounters{2, 1}));
    // The new session replaced session 7 (told "replaced"); the wrap was a silent migration.
    auto frames = framesOf(rpcB);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(textOfPayload(frames[0]), "denied#replaced");
    ASSERT_TRUE(closed(last));
    EXPECT_TRUE(framesOf(last).empty());
}

TEST_F(QuicServerTest, SeventeenthReplacedSessionForgetsTheOldest) {
    startServer();
    for (size_t i = 0; i <= VXQuicServer::maxReplacedSessions + 1; ++i) {
        auto device = connect();
        stream(device, VXChannel::rpc, kRemoteToken, "r" + std::to_string(i));
        ASSERT_TRUE(serverSees([&] { return seen.connected.size() == i + 1; })) << i;
    }
    // r0 ... r16 were replaced; r0 has left the list, r1 has not.
    auto device = connect();
    auto r1 = stream(device, VXChannel::rpc, kRemoteToken, "r1");
    ASSERT_TRUE(closed(r1));
    EXPECT_EQ(server->replacedTunnelsRejected(), 1);
    auto r0 = stream(device, VXChannel::rpc, kRemoteToken, "r0");
    EXPECT_TRUE(serverSees([&] { return seen.connected.size() == 19; }));
    EXPECT_EQ(server->replacedTunnelsRejected(), 1);
}

TEST_F(QuicServerTest, EndOfTheRpcStreamEndsTheClient) {
    startServer();
    auto device = connect();
    const std::string s = session(4, 0);
    auto input = stream(device, VXChannel::inputCritical, kRemoteToken, s);
    auto rpc = stream(device, VXChannel::rpc, kRemoteToken, s);
    ASSERT_TRUE(serverSees([&] { return seen.connected.size() == 1; }));
    onDevice([&] { rpc->flow->cancel(5); });
    ASSERT_TRUE(serverSees([&] { return seen.disconnected == 1; }));
    // Its other flows go with it.
    EXPECT_TRUE(closed(input));
    EXPECT_FALSE(server->isAuthenticated());
}

TEST_F(QuicServerTest, ClientWithOnlyDatagramFlowsIsNeverAnnounced) {
    startServer();
    auto device = connect();
    auto video = datagramFlow(device, kRemoteToken, "dg", VXDatagramRole::video);
    EXPECT_EQ(onDevice([&] { return video->datagrams; }),
              std::vector<Bytes>{VXQuic::tagged(VXChannel::rpc, bytesOf("ok#dg"))});
    EXPECT_FALSE(server->isAuthenticated());
    server->disconnect();
    EXPECT_TRUE(deviceSees([&] { return device->ended(); }));
    onServer([&] {
        EXPECT_TRUE(seen.connected.empty());
        EXPECT_EQ(seen.disconnected, 0);
    });
}

} // namespace
} // namespace vx::test
