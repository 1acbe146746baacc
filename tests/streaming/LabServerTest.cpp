// The lab TCP server over loopback: clients of our own and socat, the token rules and the
// throttle, and the media in-flight rules with clients that stop reading.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "VXHostKit/streaming/H264Encoder.h"
#include "VXHostKit/streaming/LabServer.h"
#include "VXWire/media/VXMediaHeader.h"
#include "streaming/LabClient.h"
#include "streaming/RecordingAdvertiser.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

// Makes repeatable bytes from a linear congruential generator: the same size and seed give the
// same content. The top byte of the state is used because the low bits of such a generator repeat
// after short periods. With seed 0 the state starts at 7 and the first byte is 204.
Bytes pattern(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 24);
    }
    return out;
}

// Puts a media header in front of the payload and declares the message a single packet. The
// frameID here belongs to the media header and is independent of the sequence number in the VX
// frame around it.
Bytes message(uint32_t frameID, ByteSpan payload, bool keyframe) {
    VXMediaHeader h;
    h.flags = keyframe ? VXMediaHeader::keyframe : 0;
    h.packetCount = 1;
    h.frameID = frameID;
    Bytes out = h.encode();
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

/// A throttle whose time stands still, so that a block never runs out during a test.
std::shared_ptr<VXAuthThrottle> stillThrottle() {
    return std::make_shared<VXAuthThrottle>(VXAuthThrottle::Config{}, [] { return 1000.0; });
}

// What the server's callbacks have reported so far. The counters are atomic and the frames sit
// behind `m`, so that a test can poll them while callbacks are still arriving.
struct Events {
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::mutex m;
    std::vector<VXFrame> frames;
    size_t frameCount() {
        std::lock_guard l(m);
        return frames.size();
    }
};

// Each test gets fresh events and a fresh throttle, but no server until it calls startServer(),
// which lets it choose the token policy and the scope function first. The throttle is shared with
// the server so that a test can look at what was counted.
class LabServerTest : public ::testing::Test {
protected:
    std::shared_ptr<LabServer> server;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<VXAuthThrottle> throttle = stillThrottle();

    void startServer(VXTokenPolicy tokens = VXTokenPolicy::any("tok"),
                     LabServer::ScopeOf scopeOf = {}) {
        LabServer::Options options;
        options.tokens = std::move(tokens);
        options.authThrottle = throttle;
        options.scopeOf = std::move(scopeOf);
        options.advertiser = std::make_shared<RecordingAdvertiser>();
        auto made = LabServer::create(std::move(options));
        ASSERT_TRUE(made) << made.error();
        server = *made;
        // The handlers hold their own reference to the events, so a callback does not depend on
        // the fixture's member. They are installed before start(), so that no connection can be
        // served without them.
        auto e = events;
        server->onClientConnected = [e] { ++e->connected; };
        server->onClientDisconnected = [e] { ++e->disconnected; };
        server->onFrame = [e](VXFrame f) {
            std::lock_guard l(e->m);
            e->frames.push_back(std::move(f));
        };
        server->start();
        ASSERT_NE(server->port(), 0);
    }

    void TearDown() override {
        // The server is null when a test was skipped before starting it or when creation failed.
        if (server) server->stop();
    }

    // Connects, presents the token and waits until the server has reported the client, because
    // acceptance happens asynchronously. The count is read before connecting and must rise by
    // exactly one, so two of these calls must not overlap.
    std::unique_ptr<LabClient> authedClient(int receiveBuffer = 0) {
        const int before = events->connected;
        auto client = std::make_unique<LabClient>(server->port(), receiveBuffer);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(client->sendToken("tok"));
        EXPECT_TRUE(waitUntil([&] { return events->connected == before + 1; }));
        return client;
    }
};

// A client that is not ours: socat sends a token frame whose header was written by hand and
// keeps what comes back; the frames carry each message unchanged, and an x264 stream sent this
// way decodes cleanly.
TEST_F(LabServerTest, SocatReceivesMediaFramesByteForByte) {
    if (!haveProgram("socat") || !haveProgram("ffmpeg")) GTEST_SKIP() << "socat or ffmpeg missing";
    startServer();
    TempDir dir;
    // "VX", version 1, channel 1 (rpc), flags 0, reserved 0, sequence 0, length 3, "tok".
    writeFile(dir / "token.bin", hexBytes("56 58 01 01 0000 0000 00000000 00000003 74 6f 6b"));
    // The left half of the `!!` pair is what socat reads from and the right half is where replies
    // go. With ignoreeof the end of the token file does not end the transfer, so the connection
    // stays open until the server closes it.
    const std::string command =
        fmt::format("socat -t 1 OPEN:{},ignoreeof!!CREATE:{} TCP:127.0.0.1:{}",
                    (dir / "token.bin").string(), (dir / "reply.bin").string(), server->port());
    // run() yields its result only once socat has exited, which waits for the disconnect below, so
    // it needs a thread of its own.
    auto socat = std::async(std::launch::async, [&] { return run(command); });
    ASSERT_TRUE(waitUntil([&] { return events->connected == 1; }));

    std::vector<Bytes> sent;
    sent.push_back(message(0, pattern(1, 1), false));
    sent.push_back(message(1, pattern(300'000, 2), false));
    H264Encoder::Config config(320, 240);
    config.bitrateKbps = 2000;
    auto encoder = H264Encoder::create(config);
    ASSERT_TRUE(encoder);
    std::mutex m;
    std::vector<H264Encoder::Output> outputs;
    (*encoder)->onOutput = [&](H264Encoder::Output o) {
        std::lock_guard l(m);
        outputs.push_back(std::move(o));
    };
    constexpr int kPictures = 20;
    for (int i = 0; i < kPictures; ++i) {
        auto picture = std::make_shared<NV12Image>(320, 240);
        // A diagonal luma ramp that moves by 5 levels per picture, so that successive pictures
        // differ. The mask keeps the values between 16 and 16 + 127 = 143. The chroma plane has
        // half the height, 120 rows, and 128 is neutral grey.
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x)
                picture->y()[size_t(y) * picture->yStride() + size_t(x)] =
                    uint8_t(16 + ((x + y + 5 * i) & 0x7F));
        std::fill(picture->uv(), picture->uv() + picture->uvStride() * 120, uint8_t(128));
        (*encoder)->encode(picture, MediaTime::microseconds(i * 16'667), uint64_t(i) * 16'667);
    }
    // Outputs arrive through a callback, so all 20 must be in before they are indexed without the
    // lock below.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard l(m);
        return outputs.size() == kPictures;
    }));
    Bytes stream;
    for (uint32_t i = 0; i < kPictures; ++i) {
        const auto& o = outputs[i];
        // IDs 0 and 1 went to the two pattern messages, so the pictures take 2 to 21. The bare
        // stream is kept alongside for comparison with what socat received.
        sent.push_back(message(2 + i, o.annexB, o.keyframe));
        stream.insert(stream.end(), o.annexB.begin(), o.annexB.end());
    }

    // One at a time, so that none is dropped for being third in flight.
    for (const auto& msg : sent) {
        std::promise<void> done;
        server->sendMedia(
            msg, false, [] { ADD_FAILURE() << "dropped"; }, [&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
    server->disconnect();
    // The reply file is complete only once socat has exited, so it is read after this wait.
    ASSERT_EQ(socat.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(socat.get().status, 0);

    VXFrameDecoder decoder(64 * 1024 * 1024);
    decoder.append(readFile(dir / "reply.bin"));
    Bytes received;
    for (uint32_t i = 0; i < sent.size(); ++i) {
        auto frame = decoder.next();
        ASSERT_TRUE(frame && *frame) << "frame " << i;
        EXPECT_EQ((*frame)->channel, VXChannel::media);
        // Only media frames were sent, so the channel's sequence numbers match the positions in
        // `sent`.
        EXPECT_EQ((*frame)->seq, i);
        EXPECT_EQ((*frame)->flags, 0);
        EXPECT_EQ((*frame)->payload, sent[i]) << "frame " << i;
        // The first two messages are patterns and not video. From the third on, the media header
        // is cut off to rebuild the elementary stream.
        if (i >= 2)
            received.insert(received.end(), (*frame)->payload.begin() + VXMediaHeader::length,
                            (*frame)->payload.end());
    }
    // Nothing may be left over behind the last frame.
    EXPECT_EQ(decoder.readOffset(), decoder.bufferedBytes());
    EXPECT_EQ(received, stream);
    writeFile(dir / "stream.h264", received);
    // With -xerror a decoding error makes ffmpeg fail, and redirecting stderr puts its message
    // into the failure text.
    auto decode = run("ffmpeg -nostdin -v error -xerror -i " + (dir / "stream.h264").string() +
                      " -f null - 2>&1");
    EXPECT_EQ(decode.status, 0) << decode.out;
    EXPECT_EQ(events->disconnected, 1);
}

// Everything that ends a connection before or instead of an accepted token; only a wrong token
// counts against the address.
TEST_F(LabServerTest, RefusedFirstFramesCloseAndOnlyAWrongTokenCounts) {
    startServer();
    struct Case {
        const char* name;
        Bytes bytes;
        size_t counted;
    };
    Bytes badMagic = frameBytes(VXChannel::rpc, bytesOf("tok"));
    badMagic[0] = 'X';
    Bytes tooLarge = frameBytes(VXChannel::rpc, {});
    // Offset 12 holds the payload length. The header announces one byte more than the limit and no
    // payload follows, so the refusal has to come from the header alone.
    storeBE32(tooLarge.data() + 12, LabServer::maxFramePayload + 1);
    // `counted` is the number of addresses the throttle tracks after the case, not the increase.
    // The wrong token therefore comes last: its entry would stay and spoil the zeros of cases
    // placed after it.
    const std::vector<Case> cases{
        {"token on media", frameBytes(VXChannel::media, bytesOf("tok")), 0},
        {"token on input", frameBytes(VXChannel::inputCritical, bytesOf("tok")), 0},
        {"bad magic", badMagic, 0},
        {"4 MiB + 1", tooLarge, 0},
        {"wrong token", frameBytes(VXChannel::rpc, bytesOf("tik")), 1},
    };
    for (const auto& c : cases) {
        LabClient client(server->port());
        ASSERT_TRUE(client.write(c.bytes)) << c.name;
        EXPECT_TRUE(client.waitClosed()) << c.name;
        EXPECT_EQ(throttle->trackedKeys(), c.counted) << c.name;
    }
    EXPECT_EQ(events->connected, 0);
    EXPECT_EQ(events->disconnected, 0);
}

// Four different wrong tokens from one address use up the free failures. The throttle's clock
// stands still, so the block cannot expire before the fifth connection, which is closed although
// its token is right.
TEST_F(LabServerTest, AfterTheFreeFailuresTheRightTokenIsClosedUnread) {
    startServer();
    for (int i = 0; i < 4; ++i) {
        LabClient client(server->port());
        ASSERT_TRUE(client.sendToken(fmt::format("wrong-{}", i)));
        ASSERT_TRUE(client.waitClosed()) << i;
    }
    LabClient client(server->port());
    ASSERT_TRUE(client.sendToken("tok"));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(events->connected, 0);
    // The throttle is asked directly with a key made from the four bytes of the loopback address,
    // which shows that the block is tied to the address.
    EXPECT_TRUE(throttle->check(VXAuthThrottle::key(Bytes{127, 0, 0, 1})).isWait());
}

TEST_F(LabServerTest, TheNetworkTokenOnlyFromLocalTheRemoteOneFromAnywhere) {
    // All clients here connect over loopback, so the scope is injected. It is atomic because the
    // server's callback reads it while the test changes it, and it is stored before each
    // connection is opened.
    auto scope = std::make_shared<std::atomic<VXPeerScope>>(VXPeerScope::other);
    startServer(VXTokenPolicy(std::string("lan-tok"), std::string("tok")),
                [scope](const VXSocketAddress&) { return scope->load(); });
    struct Case {
        VXPeerScope scope;
        const char* token;
        bool accepted;
    };
    // All refusals share one loopback address and one throttle. The table holds only two, fewer
    // than the four that lead to a block in the test above, so the accepted cases after them still
    // get through.
    const Case cases[] = {
        {VXPeerScope::other, "lan-tok", false}, {VXPeerScope::tailnet, "lan-tok", false},
        {VXPeerScope::local, "lan-tok", true},  {VXPeerScope::other, "tok", true},
        {VXPeerScope::local, "tok", true},
    };
    for (const auto& c : cases) {
        scope->store(c.scope);
        const int before = events->connected;
        LabClient client(server->port());
        ASSERT_TRUE(client.sendToken(c.token));
        if (c.accepted) {
            EXPECT_TRUE(waitUntil([&] { return events->connected == before + 1; }))
                << c.token << " " << rawValue(c.scope);
        } else {
            EXPECT_TRUE(client.waitClosed()) << c.token << " " << rawValue(c.scope);
            EXPECT_EQ(events->connected, before);
        }
    }
}

// Frames behind the token in the same write are passed up; the host's frames carry sequence
// numbers per channel that a new connection does not reset, and a connection that has not
// presented its token gets nothing.
TEST_F(LabServerTest, FramesBothWaysAndSequenceNumbersAcrossConnections) {
    startServer();
    auto first = std::make_unique<LabClient>(server->port());
    // Token and frames go out in a single write, so the server must keep what it has read beyond
    // the token. The token itself is not passed up, hence two frames are expected and not three.
    Bytes burst = frameBytes(VXChannel::rpc, bytesOf("tok"));
    for (auto channel : {VXChannel::inputCritical, VXChannel::rpc}) {
        Bytes f = frameBytes(channel, bytesOf(name(channel)), VXFrameFlags::protobuf, 9);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(first->write(burst));
    ASSERT_TRUE(waitUntil([&] { return events->frameCount() == 2; }));
    {
        std::lock_guard l(events->m);
        EXPECT_EQ(events->frames[0],
                  VXFrame(VXChannel::inputCritical, 9, bytesOf("inputCritical"), 1));
        EXPECT_EQ(events->frames[1], VXFrame(VXChannel::rpc, 9, bytesOf("rpc"), 1));
    }
    // Each channel counts for itself: "a" is rpc 0, "b" is bulk 0 and "c" is rpc 1.
    server->send(VXChannel::rpc, bytesOf("a"));
    server->send(VXChannel::bulk, bytesOf("b"), 1);
    server->send(VXChannel::rpc, bytesOf("c"));
    EXPECT_EQ(first->readFrame(), VXFrame(VXChannel::rpc, 0, bytesOf("a")));
    EXPECT_EQ(first->readFrame(), VXFrame(VXChannel::bulk, 0, bytesOf("b"), 1));
    EXPECT_EQ(first->readFrame(), VXFrame(VXChannel::rpc, 1, bytesOf("c")));

    // A second connection replaces the first at once, token or not.
    LabClient second(server->port());
    EXPECT_TRUE(first->waitClosed());
    EXPECT_TRUE(waitUntil([&] { return events->disconnected == 1; }));
    // This frame must be discarded without using up a sequence number: "d" below is expected as
    // rpc 2, directly after "c" with 1.
    server->send(VXChannel::rpc, bytesOf("not yet"));
    ASSERT_TRUE(second.sendToken("tok"));
    ASSERT_TRUE(waitUntil([&] { return events->connected == 2; }));
    server->send(VXChannel::rpc, bytesOf("d"));
    EXPECT_EQ(second.readFrame(), VXFrame(VXChannel::rpc, 2, bytesOf("d")));

    second.close();
    EXPECT_TRUE(waitUntil([&] { return events->disconnected == 2; }));
    // Nobody to send to: nothing happens, and no callback of a media send runs.
    server->send(VXChannel::rpc, bytesOf("e"));
    server->sendMedia(
        message(0, pattern(10, 0), true), true, [] { ADD_FAILURE(); }, [] { ADD_FAILURE(); });
    // An empty task run synchronously on the server's queue lets the work posted before it finish,
    // so the check below sees its outcome.
    server->queue().sync([] {});
    EXPECT_EQ(server->mediaInFlight(), 0);
}

TEST_F(LabServerTest, OnlyAnAuthenticatedClientThatLeavesIsReported) {
    startServer();
    {
        LabClient client(server->port());
        // Three bytes are an incomplete header. Once the client has ended its direction the rest
        // cannot come, and the server is expected to close without reporting a disconnect.
        ASSERT_TRUE(client.write(Bytes{'V', 'X', 1}));
        client.shutdownWrite();
        EXPECT_TRUE(client.waitClosed());
    }
    // The absence of a callback cannot be waited for, so the queue is drained before the zero is
    // checked.
    server->queue().sync([] {});
    EXPECT_EQ(events->disconnected, 0);

    auto client = authedClient();
    Bytes bad = frameBytes(VXChannel::rpc, bytesOf("x"));
    bad[2] = 9; // unsupported version after authentication
    ASSERT_TRUE(client->write(bad));
    EXPECT_TRUE(client->waitClosed());
    EXPECT_TRUE(waitUntil([&] { return events->disconnected == 1; }));
    EXPECT_EQ(events->connected, 1);
}

// A client that reads nothing: the messages stay in flight, a third non-key one is dropped and
// a keyframe still goes; once the client reads, everything arrives and the count returns to 0.
TEST_F(LabServerTest, TwoInFlightDropANonKeyMessageButNotAKeyframe) {
    startServer();
    // The small receive buffer and the 8 MiB messages work together: the sockets cannot absorb
    // that much, so the sends stay unfinished while the client does not read.
    auto client = authedClient(64 * 1024);
    constexpr size_t big = 8 * 1024 * 1024;
    std::atomic<int> sent{0}, dropped{0};
    auto onDrop = [&] { ++dropped; };
    auto onSent = [&] { ++sent; };
    server->sendMedia(message(0, pattern(big, 0), true), true, onDrop, onSent);
    server->sendMedia(message(1, pattern(big, 1), false), false, onDrop, onSent);
    // Two messages are in flight by now, so this non-key one is dropped. The keyframe after it is
    // accepted as the third, which gives the count of 3 below.
    server->sendMedia(message(2, pattern(100, 2), false), false, onDrop, onSent);
    server->sendMedia(message(3, pattern(100, 3), true), true, onDrop, onSent);
    ASSERT_TRUE(waitUntil([&] { return dropped == 1; }));
    server->queue().sync([] {});
    EXPECT_EQ(server->droppedFrames(), 1);
    EXPECT_EQ(server->mediaInFlight(), 3);
    EXPECT_LE(sent, 1);

    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto frame = client->readFrame();
        ASSERT_TRUE(frame);
        ids.push_back(VXMediaHeader::parse(frame->payload)->frameID);
    }
    // The accepted messages arrive in the order they were sent, with only the dropped ID 2
    // missing.
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_TRUE(waitUntil([&] { return sent == 3; }));
    EXPECT_EQ(server->mediaInFlight(), 0);
    EXPECT_EQ(dropped, 1);
}

// The count belongs to the connection: the completions of a replaced connection's messages do
// not count the new connection's down.
TEST_F(LabServerTest, QuickReconnectsNeverTakeTheCountBelowZero) {
    startServer();
    std::atomic<bool> sampling{true};
    std::atomic<int64_t> lowest{0}, highest{0};
    // Samples the count throughout the reconnects, because a dip below zero could be gone again by
    // the time of the checks in the loop. Only this thread writes the two extremes while it runs,
    // so comparing and then storing is enough.
    std::thread sampler([&] {
        while (sampling) {
            const int64_t n = server->mediaInFlight();
            if (n < lowest) lowest = n;
            if (n > highest) highest = n;
            std::this_thread::yield();
        }
    });
    std::atomic<int> completions{0};
    auto onSent = [&] { ++completions; };
    std::unique_ptr<LabClient> client;
    const Bytes big = pattern(6 * 1024 * 1024, 1);
    int expected = 0;
    for (uint32_t i = 0; i < 20; ++i) {
        // The new client is connected before the assignment destroys the old one, so the server
        // sees one connection replaced by another and not a close followed by a connect.
        client = authedClient(64 * 1024);
        // Large messages held back by a client that does not read, sent while the previous
        // connection's completions are on their way.
        server->sendMedia(
            message(i, big, false), false, [] {}, onSent);
        server->sendMedia(
            message(i, big, false), false, [] {}, onSent);
        expected += 2;
        server->queue().sync([] {});
        // Only this connection's two messages may count, even if those of the previous one have
        // not completed yet.
        EXPECT_EQ(server->mediaInFlight(), 2) << i;
    }
    client->close();
    // Messages abandoned with their connection still have to complete, so all 20 rounds of two, 40
    // in total, are awaited. The 20 disconnects are 19 replacements and the final close.
    ASSERT_TRUE(waitUntil([&] { return completions == expected; }));
    ASSERT_TRUE(waitUntil([&] { return events->disconnected == 20; }));
    sampling = false;
    sampler.join();
    // `lowest` starts at 0 and only moves down, so it still being 0 means no negative count was
    // sampled.
    EXPECT_EQ(lowest, 0);
    EXPECT_LE(highest, 2);
    EXPECT_EQ(server->mediaInFlight(), 0);
}

TEST_F(LabServerTest, AClientThatStopsReadingIsDroppedPastTheQueueCap) {
    startServer();
    auto client = authedClient(64 * 1024);
    std::atomic<int> sent{0};
    // Rounding the third down and adding one makes three payloads exceed the cap whatever the
    // remainder: a cap of 100 would give 34 each, 102 together. All three are sent as keyframes,
    // so the in-flight rule does not drop them first.
    const size_t size = LabServer::maxQueuedBytes / 3 + 1;
    for (uint32_t i = 0; i < 3; ++i)
        server->sendMedia(
            message(i, pattern(size, i), true), true, [] { ADD_FAILURE(); }, [&] { ++sent; });
    EXPECT_TRUE(waitUntil([&] { return events->disconnected == 1; }));
    // The sent callback is expected for each message even though the connection was dropped, and
    // the in-flight count has to return to 0 with it.
    EXPECT_TRUE(waitUntil([&] { return sent == 3; }));
    EXPECT_EQ(server->mediaInFlight(), 0);
    EXPECT_TRUE(client->waitClosed());
}

// The running server already holds the port, so create() itself must fail and return a message,
// without start() being reached.
TEST_F(LabServerTest, ATakenPortIsAnError) {
    startServer();
    auto second = LabServer::create(server->port(), "tok");
    ASSERT_FALSE(second);
    EXPECT_FALSE(second.error().empty());
}

} // namespace
} // namespace vx::test
