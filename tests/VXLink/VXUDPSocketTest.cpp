/*
 * Sends real datagrams over loopback between a socket under test and a plain UDP peer, and checks
 * order, reply address, closing, late callback installation, bind errors and address filtering.
 * The tests rely on the callback running on the dispatch queue given to make, so blocking that
 * queue holds delivery back and a job on it cannot overlap a callback. Each test polls until the
 * expected datagrams are in, then closes the socket on its queue before the state its callback
 * captured goes out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "VXLink/RendezvousSupport.h"
#include "VXLink/VXUDPSocket.h"

namespace vx::test {
namespace {

TEST(VXUDPSocket, BindsAFreePortAndDeliversEveryQueuedDatagramInOrder) {
    DispatchQueue queue("vx.test.socket");
    std::mutex mutex;
    std::vector<Bytes> got;
    std::vector<VXSocketAddress> from;
    // Created and blocked behind a job on its queue, so that the datagrams queue up in the
    // kernel before the first drain.
    std::promise<void> release;
    // A shared future can be copied into the queued job, which a plain future cannot. If an
    // assertion returns early, destroying the promise also makes it ready, so the queue does not
    // stay blocked.
    auto gate = release.get_future().share();
    auto socket = queue.sync([&] {
        return VXUDPSocket::make(false, true, 0, queue,
                                 [&](const VXSocketAddress& source, ByteSpan bytes) {
                                     std::lock_guard lock(mutex);
                                     got.emplace_back(bytes.begin(), bytes.end());
                                     from.push_back(source);
                                 });
    });
    ASSERT_TRUE(socket) << socket.error().description();
    auto s = *socket;
    EXPECT_NE(s->localPort(), 0);
    EXPECT_FALSE(s->isIPv6());
    // The peer does not exist yet, so no datagram can reach the socket before this job holds the
    // queue.
    queue.async([gate] { gate.wait(); });

    UdpPeer peer;
    // Sizes run from 0 to 950 bytes, and the fill byte names the position. Datagram 0 is empty and
    // must still be delivered.
    for (uint8_t i = 0; i < 20; ++i)
        ASSERT_TRUE(peer.send(Bytes(size_t(i) * 50, i), loopback(s->localPort())));
    release.set_value();
    ASSERT_TRUE(until([&] {
        std::lock_guard lock(mutex);
        return got.size() == 20;
    }));
    std::lock_guard lock(mutex);
    // Entry 3, for instance, must be 150 bytes of value 3, so a lost, merged or swapped datagram
    // shows up here.
    for (uint8_t i = 0; i < 20; ++i) {
        EXPECT_EQ(got[i], Bytes(size_t(i) * 50, i));
        EXPECT_EQ(from[i], peer.address());
    }
    queue.sync([&] { s->close(); });
}

TEST(VXUDPSocket, SendsOnlyToItsOwnFamilyAndNothingAfterClose) {
    DispatchQueue queue("vx.test.socket");
    int received = 0;
    auto s = queue.sync([&] {
        return *VXUDPSocket::make(false, true, 0, queue,
                                  [&](const VXSocketAddress&, ByteSpan) { ++received; });
    });
    UdpPeer peer;
    queue.sync([&] {
        // An IPv6 destination on an IPv4 socket is refused with false.
        EXPECT_FALSE(s->send(Bytes{1}, *VXSocketAddress::parse("[::1]:9")));
        EXPECT_TRUE(s->send(Bytes{1, 2, 3}, peer.address()));
        // An empty datagram is a real send: it returns true and counts as the peer's second
        // arrival.
        EXPECT_TRUE(s->send(Bytes{}, peer.address()));
    });
    ASSERT_TRUE(until([&] { return peer.count() == 2; }));
    EXPECT_EQ(peer.seen()[0].bytes, (Bytes{1, 2, 3}));
    EXPECT_TRUE(peer.seen()[1].bytes.empty());
    EXPECT_EQ(peer.seen()[0].from, loopback(s->localPort()));

    const uint16_t port = s->localPort();
    queue.sync([&] {
        s->close();
        // A second close must do no harm.
        s->close();
        EXPECT_FALSE(s->send(Bytes{1}, peer.address()));
    });
    // The port is free again once closed.
    auto again = queue.sync([&] { return VXUDPSocket::make(false, true, port, queue); });
    ASSERT_TRUE(again);
    queue.sync([&] { (*again)->close(); });
    EXPECT_EQ(received, 0);
}

TEST(VXUDPSocket, WithoutACallbackDatagramsWaitUntilOneIsInstalled) {
    DispatchQueue queue("vx.test.socket");
    auto s = *VXUDPSocket::make(false, true, 0, queue);
    UdpPeer peer;
    ASSERT_TRUE(peer.send(Bytes{7}, loopback(s->localPort())));
    ASSERT_TRUE(peer.send(Bytes{8, 9}, loopback(s->localPort())));
    // Time for a reader, had there been one, to take them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::mutex mutex;
    std::vector<Bytes> got;
    // Installed from the test thread, after both datagrams are already waiting in the kernel.
    s->startReceiving([&](const VXSocketAddress&, ByteSpan bytes) {
        std::lock_guard lock(mutex);
        got.emplace_back(bytes.begin(), bytes.end());
    });
    ASSERT_TRUE(until([&] {
        std::lock_guard lock(mutex);
        return got.size() == 2;
    }));
    // Read without the mutex, because a job on this queue cannot run at the same time as the
    // callback.
    queue.sync([&] { EXPECT_EQ(got, (std::vector<Bytes>{{7}, {8, 9}})); });
    queue.sync([&] { s->close(); });
}

TEST(VXUDPSocket, BindFailureCarriesTheError) {
    DispatchQueue queue("vx.test.socket");
    // Holds its port for the whole test, so the bind below collides with it.
    UdpPeer taken;
    auto s = queue.sync([&] { return VXUDPSocket::make(false, true, taken.port(), queue); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), (VXUDPSocket::Failure{VXUDPSocket::Failure::Case::bind, EADDRINUSE}));
    EXPECT_EQ(s.error().description().rfind("bind: ", 0), 0u);
}

TEST(VXUDPSocket, LoopbackSocketHearsOnlyTheLoopbackAddress) {
    DispatchQueue queue("vx.test.socket");
    std::atomic<int> received{0};
    std::atomic<uint8_t> first{0};
    auto s = queue.sync([&] {
        return *VXUDPSocket::make(false, true, 0, queue, [&](const VXSocketAddress&, ByteSpan b) {
            // The counter's old value is 0 just for the first datagram, so later ones cannot
            // overwrite its byte.
            if (received++ == 0) first = b[0];
        });
    });
    UdpPeer peer;
    // 127.0.0.2 is on loopback too, but not the address the socket is bound to. The datagram
    // sent after it shows when the first would have arrived.
    peer.send(Bytes{2}, *VXSocketAddress::make(Bytes{127, 0, 0, 2}, s->localPort()));
    peer.send(Bytes{1}, loopback(s->localPort()));
    ASSERT_TRUE(until([&] { return received > 0; }));
    // A socket bound to every local address would have seen the byte 2 first.
    EXPECT_EQ(first, 1);
    queue.sync([&] { s->close(); });
    EXPECT_EQ(received, 1);
}

} // namespace
} // namespace vx::test
