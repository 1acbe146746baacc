// Client sessions of the QUIC server over real loopback QUIC: replacement with its notice and the
// end of flows, as the server carries them out. The rules are VXQuicAdmission's tests.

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

// A device reads the end of each of its streams before its connections close: a close alone
// reads as a failure of the link, not as a host that closed it. A device that does not answer
// is not waited for long.
TEST_F(QuicServerTest, AStoppingServerEndsEveryStreamBeforeItsConnection) {
    struct Case {
        const char* name;
        std::chrono::milliseconds deviceDeaf;
    };
    const Case cases[] = {{"a device that answers", 0ms}, {"a device that does not", 1500ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startServer();
        auto rpcConnection = connect();
        auto bulkConnection = connect();
        auto videoConnection = connect();
        const std::string s = session(7, 0);
        auto rpc = stream(rpcConnection, VXChannel::rpc, kRemoteToken, s);
        ASSERT_TRUE(serverSees([&] { return seen.connected.size() == 1; }));
        auto bulk = stream(bulkConnection, VXChannel::bulk, kRemoteToken, s);
        datagramFlow(videoConnection, kRemoteToken, s, VXDatagramRole::video);
        server->send(VXChannel::bulk, bytesOf("last"));
        ASSERT_TRUE(deviceSees([&] { return bulk->frames.size() == 1; }));

        if (c.deviceDeaf > 0ms)
            deviceQueue.async([deaf = c.deviceDeaf] { std::this_thread::sleep_for(deaf); });
        const auto stopping = std::chrono::steady_clock::now();
        server->stop();
        // Bounded whatever the device does (the machine may be busy: the bound is 250 ms).
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1500ms);

        for (const auto& connection : {rpcConnection, bulkConnection, videoConnection})
            ASSERT_TRUE(deviceSees([&] { return connection->ended(); }));
        onDevice([&] {
            EXPECT_TRUE(rpc->fin);
            EXPECT_TRUE(bulk->fin);
            for (const auto& connection : {rpcConnection, bulkConnection, videoConnection}) {
                ASSERT_TRUE(connection->error);
                EXPECT_EQ(connection->error->kind, QuicError::Kind::closedByPeer);
                EXPECT_EQ(connection->error->code, 0u);
            }
        });
        // Let go of the connections on their own queue, as the fixture does.
        onDevice([&] {
            rpc.reset();
            bulk.reset();
            rpcConnection.reset();
            bulkConnection.reset();
            videoConnection.reset();
        });
        TearDown();
        seen = {};
    }
}

} // namespace
} // namespace vx::test
