// The device's QUIC path against a small host on the real QUIC layer: events, the channel
// mapping both ways, the counters, refusals, closing and opening again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "VXLink/QuicClientSupport.h"
#include "VXLink/VXDenial.h"
#include "VXLink/VXQuic.h"
#include "VXLink/VXQuicUdpTransport.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

// Drives a real VXQuicUdpTransport against a MiniHost over loopback and compares what each end
// saw. A test makes a path, opens it with a session identity and, unless it only looks at the
// counters, waits for the Up event before it uses the host's flows. Path events are appended to
// one list under the mutex and read back as copies. The host's streams and datagrams are read on
// the host's queue, through onHost or a sync.
class QuicUdpTransportTest : public ::testing::Test {
protected:
    DispatchQueue device{"vx.test.device"};
    MiniHost host;
    std::mutex mutex;
    std::vector<VXPathEvent> events;

    std::shared_ptr<VXQuicUdpTransport> make() {
        auto p = VXQuicUdpTransport::make(
            3, VXPathKind::lan, NetEndpoint::hostPort("127.0.0.1", host.port),
            VXClientCredential::token("t"), device,
            [fingerprint = host.identity->fingerprint()](ByteSpan seen) {
                // Only the MiniHost's own certificate fingerprint is accepted. The closure holds
                // its own copy of it and so does not refer back to the fixture.
                return Bytes(seen.begin(), seen.end()) == fingerprint;
            });
        // Installed before the path is handed out, so a test cannot open it with no handler in
        // place and miss the first events.
        p->setOnEvent([this](const VXPathEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        });
        return p;
    }
    // Returns a copy, so callers loop over it without holding the lock. Events are only appended,
    // so an index found valid in one snapshot stays valid in later ones.
    std::vector<VXPathEvent> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    bool up() {
        return waitFor([&] {
            for (const auto& e : seen())
                if (std::holds_alternative<VXPathEvent::Up>(e.value)) return true;
            return false;
        });
    }
    std::vector<VXPathEvent::Received> received() {
        std::vector<VXPathEvent::Received> out;
        for (const auto& e : seen())
            if (auto* r = std::get_if<VXPathEvent::Received>(&e.value)) out.push_back(*r);
        return out;
    }
    template <typename F> bool onHost(F check) { return eventually(host.queue, check); }
};

TEST_F(QuicUdpTransportTest, CarriesEveryChannelTheWayItsKindMaps) {
    auto path = make();
    EXPECT_EQ(path->carries().size(), 8u);
    EXPECT_FALSE(path->quic());
    path->open(VXSessionIdentity(0xabc, 2));
    ASSERT_TRUE(up());
    // Up alone is not taken as proof that the host already has the pointer flow, so that is waited
    // for separately.
    ASSERT_TRUE(onHost([&] { return host.tunnel(VXDatagramRole::pointer) != nullptr; }));

    // Device to host.
    path->send(VXLogicalChannel::control, Bytes(10, 1), 0);
    path->send(VXLogicalChannel::diagnostics, Bytes(20, 2), 0);
    path->send(VXLogicalChannel::inputCritical, Bytes(3, 3), 0);
    path->send(VXLogicalChannel::video, Bytes(99, 4), 0);
    path->send(VXLogicalChannel::pointer, Bytes(5, 5), 0);
    path->send(VXLogicalChannel::feedback, Bytes(6, 6), 0);
    // Six sends but five counted: 10 + 20 + 3 + 5 + 6 = 44 bytes. The 99 bytes of video are left
    // out, as video is not sent from device to host.
    EXPECT_EQ(path->metrics(), (VXPathMetrics{5, 44, 0, 0}));
    // A datagram goes on its role's flow, or on the video flow while its own is not yet
    // authenticated: look at every datagram flow.
    const auto datagramsAtHost = [&] {
        // Grouped by flow, not by arrival, which is why the checks below search the list instead
        // of using positions.
        std::vector<std::pair<VXChannel, Bytes>> all;
        for (const auto& f : host.flows)
            if (f->datagram) all.insert(all.end(), f->data.begin(), f->data.end());
        return all;
    };
    ASSERT_TRUE(onHost([&] {
        auto rpc = host.stream(VXChannel::rpc);
        auto critical = host.stream(VXChannel::inputCritical);
        // Each stream already holds one frame ahead of the test's own: rpc has that one plus
        // control and diagnostics, inputCritical that one plus its single payload. The payload
        // checks therefore start at index 1.
        return rpc && rpc->frames.size() == 3 && critical && critical->frames.size() == 2 &&
               datagramsAtHost().size() == 2;
    }));
    host.queue.sync([&] {
        auto rpc = host.stream(VXChannel::rpc);
        EXPECT_EQ(rpc->frames[1].payload, Bytes(10, 1));
        EXPECT_EQ(rpc->frames[2].payload, Bytes(20, 2));
        EXPECT_EQ(host.stream(VXChannel::inputCritical)->frames[1].payload, Bytes(3, 3));
        const auto all = datagramsAtHost();
        EXPECT_NE(std::find(all.begin(), all.end(),
                            std::make_pair(VXChannel::inputRealtime, Bytes(5, 5))),
                  all.end());
        EXPECT_NE(std::find(all.begin(), all.end(), std::make_pair(VXChannel::media, Bytes(6, 6))),
                  all.end());
    });

    // Host to device: an inputRealtime frame is control; a datagram on anything but media is
    // pointer.
    host.queue.sync([&] {
        host.sendOnRpc(VXFrame(VXChannel::inputRealtime, 0, Bytes{7}, 0x2));
        auto video = host.tunnel(VXDatagramRole::video);
        video->flow->send(VXQuic::tagged(VXChannel::media, Bytes{8, 8}));
        video->flow->send(VXQuic::tagged(VXChannel::inputCritical, Bytes{9}));
    });
    ASSERT_TRUE(waitFor([&] { return received().size() == 3; }));
    auto got = received();
    // Looks up by payload, since a stream frame and datagrams may arrive in any order. The three
    // payloads differ, so each match is unambiguous.
    auto find = [&](const Bytes& payload) {
        for (const auto& r : got)
            if (r.payload == payload) return std::make_optional(r);
        return std::optional<VXPathEvent::Received>{};
    };
    ASSERT_TRUE(find(Bytes{7}));
    EXPECT_EQ(find(Bytes{7})->channel, VXLogicalChannel::control);
    EXPECT_EQ(find(Bytes{7})->flags, 0x2);
    ASSERT_TRUE(find(Bytes{8, 8}));
    EXPECT_EQ(find(Bytes{8, 8})->channel, VXLogicalChannel::video);
    ASSERT_TRUE(find(Bytes{9}));
    EXPECT_EQ(find(Bytes{9})->channel, VXLogicalChannel::pointer);
    EXPECT_EQ(path->metrics().receivedMessages, 3);
    // Payload bytes only, 1 + 2 + 1; the datagrams' tag byte is not counted.
    EXPECT_EQ(path->metrics().receivedBytes, 4);

    path->close();
    EXPECT_FALSE(path->quic());
    // A send after close is dropped without being counted, so the total stays at 5.
    path->send(VXLogicalChannel::control, Bytes(10, 1), 0);
    EXPECT_EQ(path->metrics().sentMessages, 5);
}

TEST_F(QuicUdpTransportTest, CountsWhatWasHandedOverEvenIfNeverDelivered) {
    auto path = make();
    path->open(VXSessionIdentity(1, 1));
    // Sent without waiting for Up: the counters rise at the call, to 3 messages and 10 + 20 + 30 =
    // 60 bytes.
    for (size_t n : {10, 20, 30})
        path->send(VXLogicalChannel::control, Bytes(n, 0), 0);
    EXPECT_EQ(path->metrics().sentMessages, 3);
    EXPECT_EQ(path->metrics().sentBytes, 60);
    path->close();
}

TEST_F(QuicUdpTransportTest, ARefusalIsADeniedFailureWithTheRefusalsText) {
    auto path = make();
    path->open(VXSessionIdentity(1, 1));
    ASSERT_TRUE(up());
    host.queue.sync([&] { host.sendOnRpc(VXFrame(VXChannel::rpc, 0, bytesOf("denied#token"))); });
    // Exactly Up and then the failure, so the failure is at index 1.
    ASSERT_TRUE(waitFor([&] { return seen().size() == 2; }));
    EXPECT_EQ(seen()[1], VXPathEvent::failed(std::string(message(VXDenial::token)), true));
}

TEST_F(QuicUdpTransportTest, OpeningAgainCancelsTheEarlierClient) {
    auto path = make();
    path->open(VXSessionIdentity(1, 1));
    ASSERT_TRUE(up());
    auto first = path->quic();
    std::shared_ptr<HostFlow> firstRpc;
    ASSERT_TRUE(onHost([&] {
        // Keeps hold of this very flow, because after the second open a lookup by channel could
        // find the new client's stream instead.
        firstRpc = host.stream(VXChannel::rpc);
        return firstRpc != nullptr;
    }));
    // Drops the test's own reference, so that it does not keep the first client alive across the
    // second open.
    first.reset();
    path->open(VXSessionIdentity(1, 2));
    EXPECT_TRUE(onHost([&] { return firstRpc->closed.has_value(); }));
    path->close();
}

} // namespace
} // namespace vx::test
