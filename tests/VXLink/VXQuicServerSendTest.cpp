// The host-to-device direction of the QUIC server and the device's datagrams, over real
// loopback QUIC: frames on their channel's stream or the rpc stream with per-channel sequence
// numbers, tagged datagrams on the video flow, their timing and errors.

#include <gtest/gtest.h>

#include <atomic>

#include "VXLink/QuicServerFixture.h"

namespace vx::test {
namespace {

TEST_F(QuicServerTest, FramesGoOnTheirChannelsStreamWithThatChannelsSequence) {
    startServer();
    auto device = connect();
    const std::string s = session(0x5e, 0);
    auto rpc = stream(device, VXChannel::rpc, kRemoteToken, s);
    ASSERT_TRUE(serverSees([&] { return seen.connected.size() == 1; }));

    // No bulk stream yet: bulk frames take the rpc stream with the bulk counter.
    auto acknowledged = std::make_shared<std::atomic<int>>(0);
    server->send(VXChannel::bulk, bytesOf("b0"), 0, [acknowledged](const auto& error) {
        if (!error) ++*acknowledged;
    });
    server->send(VXChannel::rpc, bytesOf("r0"));
    server->send(VXChannel::bulk, bytesOf("b1"), VXFrameFlags::protobuf);
    ASSERT_TRUE(deviceSees([&] { return rpc->frames.size() == 3; }));
    EXPECT_EQ(framesOf(rpc), (std::vector<VXFrame>{
                                 VXFrame(VXChannel::bulk, 0, bytesOf("b0")),
                                 VXFrame(VXChannel::rpc, 0, bytesOf("r0")),
                                 VXFrame(VXChannel::bulk, 1, bytesOf("b1"), VXFrameFlags::protobuf),
                             }));
    EXPECT_TRUE(becomes([&] { return acknowledged->load() == 1; }));

    // The device's bulk stream becomes the bulk reply stream.
    Bytes opening = frame(VXChannel::bulk, std::string(kRemoteToken) + "#" + s);
    Bytes up = frame(VXChannel::bulk, "up");
    opening.insert(opening.end(), up.begin(), up.end());
    auto bulk = openStream(device, opening);
    ASSERT_TRUE(serverSees([&] { return seen.frames.size() == 1; }));
    server->send(VXChannel::bulk, bytesOf("b2"));
    ASSERT_TRUE(deviceSees([&] { return bulk->frames.size() == 1; }));
    EXPECT_EQ(framesOf(bulk)[0], VXFrame(VXChannel::bulk, 2, bytesOf("b2")));

    // Once it ended, bulk frames go back to the rpc stream. The reset travels ahead of the
    // marker frame, so the server knows of it when the marker arrives.
    onDevice([&] {
        bulk->flow->cancel();
        rpc->flow->send(frame(VXChannel::rpc, "marker", 0, 1));
    });
    ASSERT_TRUE(serverSees([&] { return seen.frames.size() == 2; }));
    server->send(VXChannel::bulk, bytesOf("b3"));
    ASSERT_TRUE(deviceSees([&] { return rpc->frames.size() == 4; }));
    EXPECT_EQ(framesOf(rpc)[3], VXFrame(VXChannel::bulk, 3, bytesOf("b3")));
}

TEST_F(QuicServerTest, DatagramsCarryTheirTagOnTheVideoFlowOnly) {
    startServer();
    auto v = connect();
    auto p = connect();
    const std::string s = session(0xd6, 2);
    auto rpc = stream(v, VXChannel::rpc, kRemoteToken, s);
    auto video = datagramFlow(v, kRemoteToken, s, VXDatagramRole::video);
    auto pointer = datagramFlow(p, kRemoteToken, s, VXDatagramRole::pointer);
    const Bytes ok = VXQuic::tagged(VXChannel::rpc, bytesOf("ok#" + s));
    // A repeated authentication datagram is answered again.
    sendDatagram(p, VXQuic::tagged(VXChannel::rpc,
                                   VXQuic::authPayload(kRemoteToken, s, VXDatagramRole::pointer)));
    ASSERT_TRUE(deviceSees([&] { return pointer->datagrams.size() == 2; }));

    auto usable = onServer([&] {
        // Sent in one queue task, the two wait in the video flow's send queue.
        const auto room = server->datagramRoomOnQueue();
        EXPECT_TRUE(room && *room >= 2);
        EXPECT_TRUE(server->sendDatagramOnQueue(VXChannel::media, Bytes{1, 2, 3}));
        EXPECT_TRUE(server->sendDatagramOnQueue(VXChannel::inputRealtime, Bytes{9}));
        EXPECT_EQ(server->datagramRoomOnQueue(), room.value_or(2) - 2);
        return server->usableDatagramSizeOnQueue();
    });
    ASSERT_TRUE(usable);
    EXPECT_GE(*usable, 1100u);
    ASSERT_TRUE(deviceSees([&] { return video->datagrams.size() == 3; }));
    onDevice([&] {
        EXPECT_EQ(video->datagrams, (std::vector<Bytes>{ok, Bytes{4, 1, 2, 3}, Bytes{3, 9}}));
        EXPECT_EQ(pointer->datagrams, (std::vector<Bytes>{ok, ok}));
    });
    ASSERT_TRUE(serverSees([&] { return seen.processed.size() == 2; }));
    onServer([&] {
        for (uint64_t us : seen.processed)
            EXPECT_LT(us, 1'000'000u);
    });
    EXPECT_EQ(server->datagramErrors(), 0);

    // The device's datagrams: tags 2 to 6 whatever the flow's role; nothing else.
    sendDatagram(p, Bytes{4, 7, 7});
    for (Bytes ignored : {Bytes{0, 1}, Bytes{7, 1}, Bytes{255}, Bytes{}})
        sendDatagram(p, ignored);
    sendDatagram(p, Bytes{3});
    ASSERT_TRUE(serverSees([&] { return seen.datagrams.size() == 2; }));
    // A flow that never authenticated is not heard.
    auto stranger = connect();
    ASSERT_TRUE(ready(stranger));
    sendDatagram(stranger, Bytes{4, 0xEE});
    sendDatagram(v, Bytes{6, 'a'});
    ASSERT_TRUE(serverSees([&] { return seen.datagrams.size() == 3; }));
    onServer([&] {
        using Seen = std::pair<VXChannel, Bytes>;
        EXPECT_EQ(seen.datagrams, (std::vector<Seen>{{VXChannel::media, {7, 7}},
                                                     {VXChannel::inputRealtime, {}},
                                                     {VXChannel::agents, {'a'}}}));
    });
}

TEST_F(QuicServerTest, FailedDatagramSendCountsOnceAndIsStillReported) {
    startServer();
    auto v = connect();
    auto video = datagramFlow(v, kRemoteToken, "s", VXDatagramRole::video);
    onServer([&] {
        // Beyond any DATAGRAM frame the connection takes.
        EXPECT_TRUE(server->sendDatagramOnQueue(VXChannel::media, Bytes(70000, 0)));
    });
    ASSERT_TRUE(serverSees([&] { return seen.processed.size() == 1; }));
    EXPECT_EQ(server->datagramErrors(), 1);
    onServer([&] { EXPECT_TRUE(server->sendDatagramOnQueue(VXChannel::media, Bytes{1})); });
    ASSERT_TRUE(deviceSees([&] { return video->datagrams.size() == 2; }));
    EXPECT_EQ(server->datagramErrors(), 1);
}

TEST_F(QuicServerTest, NoVideoFlowMeansNoDatagramsFromTheHost) {
    startServer();
    auto p = connect();
    datagramFlow(p, kRemoteToken, "s", VXDatagramRole::pointer);
    onServer([&] {
        EXPECT_FALSE(server->sendDatagramOnQueue(VXChannel::media, Bytes{1}));
        EXPECT_FALSE(server->usableDatagramSizeOnQueue());
        EXPECT_FALSE(server->datagramRoomOnQueue());
    });
}

TEST_F(QuicServerTest, RefusedDatagramAuthenticationClosesWithoutAnswer) {
    startServer();
    struct Case {
        const char* name;
        Bytes auth;
    };
    const Case cases[] = {
        {"wrong token",
         VXQuic::tagged(VXChannel::rpc, VXQuic::authPayload("wrong", "s", VXDatagramRole::video))},
        {"no session", VXQuic::tagged(VXChannel::rpc, bytesOf(kRemoteToken))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = connect();
        auto flow = datagrams(device);
        sendDatagram(device, c.auth);
        ASSERT_TRUE(deviceSees([&] { return device->ended(); }));
        EXPECT_TRUE(onDevice([&] { return flow->datagrams.empty(); }));
    }
    EXPECT_FALSE(server->isAuthenticated());
}

} // namespace
} // namespace vx::test
