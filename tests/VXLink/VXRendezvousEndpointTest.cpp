#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "VXLink/RendezvousSupport.h"
#include "VXLink/VXPeerScope.h"
#include "VXLink/VXRendezvousEndpoint.h"
#include "VXWire/rendezvous/VXRendezvousGrant.h"
#include "rendezvous/RendezvousServer.h"
#include "support/ManualClock.h"

namespace vx {

void PrintTo(const VXRendezvousSession::State& state, std::ostream* os) {
    *os << state.description();
}

namespace test {
namespace {

using namespace std::chrono_literals;
using Endpoint = VXRendezvousEndpoint;
using Session = VXRendezvousSession;
using State = Session::State;
using C = State::Case;
using VXRendezvous::Mode;
using VXRendezvous::Packet;
using VXRendezvous::Role;

const Bytes kSecret(32, 0x5A);
constexpr uint64_t kUnixStart = 3600 * 500 + 1000;

/// One endpoint on its own queue, with a clock and a wall clock the test moves.
struct Rig {
    DispatchQueue queue{"vx.rendezvous.test"};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<std::atomic<uint64_t>> unixNow =
        std::make_shared<std::atomic<uint64_t>>(kUnixStart);
    std::shared_ptr<Endpoint> endpoint;
    std::mutex mutex;
    std::vector<State> states;

    Rig(Endpoint::Side side, VXSocketAddress server, Session::Plan plan, bool hostRelay = true,
        Bytes secret = kSecret) {
        Endpoint::Options o;
        o.clock = clock;
        o.unixNow = [u = unixNow] { return u->load(); };
        // No local candidates on loopback: nothing is ever probed off this machine.
        o.candidates = [](uint16_t, bool) { return std::vector<VXSocketAddress>{}; };
        auto made = Endpoint::make(side, std::move(secret), server, plan, hostRelay, {}, queue,
                                   std::move(o));
        EXPECT_TRUE(made);
        endpoint = std::move(*made);
        endpoint->onState = [this](const State& s) {
            std::lock_guard lock(mutex);
            states.push_back(s);
        };
    }
    ~Rig() {
        endpoint->close();
        queue.sync([] {});
        endpoint.reset();
    }
    void start() {
        endpoint->start();
        queue.sync([] {});
    }
    void advance(std::chrono::microseconds d) {
        queue.sync([&] { clock->advance(d); });
    }
    std::vector<State> seenStates() {
        std::lock_guard lock(mutex);
        return states;
    }
    bool becomes(const State& s) {
        return until([&] { return endpoint->state() == s; });
    }
    VXSocketAddress outer() const { return loopback(endpoint->localPort()); }
    VXRendezvous::RoomID clientRoom() const {
        return VXRendezvous::roomID(kSecret, VXRendezvous::clientWindow(unixNow->load()));
    }
};

Bytes flow(uint16_t id, Bytes packet) {
    return *VXRendezvous::Flow::encode(id, packet);
}

/// The rendezvous service of the test server, the host endpoint in front of a fake QUIC server,
/// and the device endpoint behind a fake QUIC client.
struct Meeting {
    std::unique_ptr<tools::RendezvousServer> service = *tools::RendezvousServer::make(0, true);
    UdpPeer quicServer;
    UdpPeer quicClient;
    Rig host{Endpoint::Side::host(quicServer.port()), service->address(),
             Session::Plan::directThenRelay};
    std::unique_ptr<Rig> device;

    explicit Meeting(Session::Plan plan) {
        device = std::make_unique<Rig>(Endpoint::Side::client(), service->address(), plan);
        host.start();
        device->start();
    }

    /// One datagram each way between the fake QUIC client and server, checked byte for byte.
    void exchange(const Bytes& up, const Bytes& down) {
        const auto before = quicServer.count();
        ASSERT_TRUE(quicClient.send(up, loopback(device->endpoint->loopbackPort())));
        ASSERT_TRUE(until([&] { return quicServer.count() == before + 1; }));
        const auto arrived = quicServer.seen().back();
        EXPECT_EQ(arrived.bytes, up);
        // The server sees a loopback port that is known to carry relayed traffic.
        EXPECT_TRUE(VXRelayedPorts::contains(arrived.from.port()));
        EXPECT_EQ(VXPeerScopes::classify(arrived.from), VXPeerScope::other);

        const auto back = quicClient.count();
        ASSERT_TRUE(quicServer.send(down, arrived.from));
        ASSERT_TRUE(until([&] { return quicClient.count() == back + 1; }));
        EXPECT_EQ(quicClient.seen().back().bytes, down);
        EXPECT_EQ(quicClient.seen().back().from, loopback(device->endpoint->loopbackPort()));
    }
};

TEST(VXRendezvousEndpoint, HostAndDeviceMeetAndPunchADirectPath) {
    Meeting m(Session::Plan::directThenRelay);
    ASSERT_TRUE(m.device->becomes(State::direct(m.host.outer())));
    ASSERT_TRUE(until([&] {
        auto peers = m.host.endpoint->peers();
        return std::find(peers.begin(), peers.end(), m.device->outer()) != peers.end();
    }));
    EXPECT_EQ(m.device->seenStates(),
              (std::vector<State>{State::of(C::registering), State::of(C::waitingPeer),
                                  State::of(C::punching), State::direct(m.host.outer())}));
    EXPECT_EQ(m.host.endpoint->observed(), m.host.outer());

    m.exchange(Bytes{0xC0, 1, 2, 3}, Bytes(1200, 0x7E));
    m.exchange(Bytes(1300, 0x11), Bytes{0x42});
    auto d = m.device->endpoint->metrics();
    EXPECT_EQ(d.packetsOut, 2);
    EXPECT_EQ(d.bytesOut, 4 + 1300);
    EXPECT_EQ(d.packetsIn, 2);
    EXPECT_EQ(d.bytesIn, 1200 + 1);
    EXPECT_EQ(d.flowsOpened, 1);
    EXPECT_EQ(d.flowsOpen, 1);
    auto h = m.host.endpoint->metrics();
    EXPECT_EQ(h.packetsIn, 2);
    EXPECT_EQ(h.packetsOut, 2);
    EXPECT_EQ(h.flowsOpen, 1);
    EXPECT_GE(h.session.probesReceived, 1);
    EXPECT_EQ(m.service->stats().relayedPackets, 0);

    // A flow idle for 60 s is closed at the next tick (at most a second later) and its relayed
    // port released, on both sides.
    const auto port = m.quicServer.seen().back().from.port();
    m.host.advance(59s);
    EXPECT_TRUE(VXRelayedPorts::contains(port));
    m.host.advance(2s);
    EXPECT_FALSE(VXRelayedPorts::contains(port));
    EXPECT_EQ(m.host.endpoint->metrics().flowsOpen, 0);
    m.device->advance(59s);
    EXPECT_EQ(m.device->endpoint->metrics().flowsOpen, 1);
    m.device->advance(2s);
    EXPECT_EQ(m.device->endpoint->metrics().flowsOpen, 0);
}

TEST(VXRendezvousEndpoint, RelayOnlyDeviceGoesThroughTheService) {
    Meeting m(Session::Plan::relayOnly);
    ASSERT_TRUE(m.device->becomes(State::of(C::relay)));
    EXPECT_EQ(m.device->seenStates(),
              (std::vector<State>{State::of(C::registering), State::of(C::relayWaiting),
                                  State::of(C::relay)}));
    ASSERT_TRUE(until([&] { return m.host.endpoint->metrics().session.relayReady >= 1; }));
    m.exchange(Bytes(900, 0xA5), Bytes{9, 8, 7});
    EXPECT_EQ(m.service->stats().relayedPackets, 2);
    EXPECT_TRUE(m.host.endpoint->peers().empty());

    // Closing releases the relayed port at once.
    const auto port = m.quicServer.seen().back().from.port();
    m.host.endpoint->close();
    m.host.queue.sync([] {});
    EXPECT_FALSE(VXRelayedPorts::contains(port));
}

/// A device endpoint against a service scripted by the test.
struct ScriptedDevice {
    UdpPeer service;
    UdpPeer hostPeer;
    UdpPeer quicClient;
    std::unique_ptr<Rig> rig;

    explicit ScriptedDevice(Session::Plan plan) {
        rig = std::make_unique<Rig>(Endpoint::Side::client(), service.address(), plan);
        rig->start();
        EXPECT_TRUE(until([&] { return service.messages().size() == 1; }));
    }
    uint64_t registerNonce() {
        auto p = std::get<Packet::Register>(service.messages()[0].second.packet.value);
        return p.nonce;
    }
    void registered() {
        service.send(rig->clientRoom(),
                     Packet::registered(Role::client, registerNonce(), 60, rig->outer()),
                     rig->outer());
    }
};

TEST(VXRendezvousEndpoint, DeviceAcceptsFlowDataOnlyFromItsPath) {
    ScriptedDevice s(Session::Plan::directThenRelay);
    s.registered();
    ASSERT_TRUE(s.rig->becomes(State::of(C::waitingPeer)));
    // Nothing to carry before a path exists.
    s.quicClient.send(Bytes{1}, loopback(s.rig->endpoint->loopbackPort()));
    ASSERT_TRUE(until([&] { return s.rig->endpoint->metrics().dropped == 1; }));

    s.service.send(s.rig->clientRoom(), Packet::peer(Role::host, {s.hostPeer.address()}),
                   s.rig->outer());
    ASSERT_TRUE(until([&] { return s.hostPeer.messages().size() == 1; }));
    auto probe = std::get<Packet::Probe>(s.hostPeer.messages()[0].second.packet.value);
    s.hostPeer.send(s.rig->clientRoom(), Packet::probeAck(Role::host, probe.nonce), s.rig->outer());
    ASSERT_TRUE(s.rig->becomes(State::direct(s.hostPeer.address())));

    s.hostPeer.clear();
    s.quicClient.send(Bytes{0xAB, 0xCD}, loopback(s.rig->endpoint->loopbackPort()));
    ASSERT_TRUE(until([&] { return s.hostPeer.count() == 1; }));
    EXPECT_EQ(s.hostPeer.seen()[0].bytes, (Bytes{0x40, 0x01, 0xAB, 0xCD}));

    // From the service while direct, for an unknown flow, or unreadable: dropped. From the
    // peer on a known flow: delivered.
    const auto dropped = s.rig->endpoint->metrics().dropped;
    s.service.send(flow(1, Bytes{5}), s.rig->outer());
    s.hostPeer.send(flow(2, Bytes{6}), s.rig->outer());
    s.hostPeer.send(Bytes{0x40, 0x00, 0x07}, s.rig->outer());
    s.hostPeer.send(Bytes{0x41, 0x00}, s.rig->outer());
    s.hostPeer.send(flow(1, Bytes{7, 7}), s.rig->outer());
    ASSERT_TRUE(until([&] { return s.quicClient.count() == 1; }));
    EXPECT_EQ(s.quicClient.seen()[0].bytes, (Bytes{7, 7}));
    EXPECT_TRUE(until([&] { return s.rig->endpoint->metrics().dropped == dropped + 4; }));
}

TEST(VXRendezvousEndpoint, DeviceOnTheRelayTakesFlowDataFromTheService) {
    ScriptedDevice s(Session::Plan::relayOnly);
    auto reg = std::get<Packet::Register>(s.service.messages()[0].second.packet.value);
    EXPECT_EQ(reg.mode, Mode::relay);
    s.registered();
    ASSERT_TRUE(s.rig->becomes(State::of(C::relayWaiting)));
    s.service.send(s.rig->clientRoom(), Packet::relayReady(Role::client), s.rig->outer());
    ASSERT_TRUE(s.rig->becomes(State::of(C::relay)));
    s.service.clear();
    s.quicClient.send(Bytes{1, 2}, loopback(s.rig->endpoint->loopbackPort()));
    ASSERT_TRUE(until([&] { return s.service.count() == 1; }));
    EXPECT_EQ(s.service.seen()[0].bytes, flow(1, Bytes{1, 2}));
    s.service.send(flow(1, Bytes{3}), s.rig->outer());
    ASSERT_TRUE(until([&] { return s.quicClient.count() == 1; }));
    EXPECT_EQ(s.quicClient.seen()[0].bytes, Bytes{3});
}

// Sends one datagram from a fresh socket bound to `port` on loopback; false when the port is
// taken.
bool sendFromPort(uint16_t port, uint16_t to) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok) {
        a.sin_port = htons(to);
        const uint8_t byte = 1;
        ok = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1;
    }
    ::close(fd);
    return ok;
}

TEST(VXRendezvousEndpoint, DeviceFlowIdsWrapAndReuseDropsTheOlderPort) {
    ScriptedDevice s(Session::Plan::relayOnly);
    s.registered();
    s.service.send(s.rig->clientRoom(), Packet::relayReady(Role::client), s.rig->outer());
    ASSERT_TRUE(s.rig->becomes(State::of(C::relay)));
    const uint16_t inner = s.rig->endpoint->loopbackPort();

    // The first flow stays open; then one source port per flow id until the ids run out.
    UdpPeer first;
    first.send(Bytes{1}, loopback(inner));
    ASSERT_TRUE(until([&] { return s.rig->endpoint->metrics().flowsOpened == 1; }));
    int64_t opened = 1;
    // Below the kernel's ephemeral range, so that no port handed out to a socket of this test
    // (bound to port 0) is among them.
    uint16_t port = 10000;
    while (opened < VXRendezvous::Flow::maxID) {
        const int64_t batch = std::min<int64_t>(100, VXRendezvous::Flow::maxID - opened);
        int64_t sent = 0;
        while (sent < batch)
            if (sendFromPort(port++, inner)) ++sent;
        opened += batch;
        // Paced by what reached the service (its registration, then one datagram per flow), so
        // that no socket buffer on the way overflows.
        ASSERT_TRUE(until([&] {
            return s.rig->endpoint->metrics().flowsOpened == opened &&
                   int64_t(s.service.count()) == opened + 1;
        }));
    }
    // The next new port gets flow id 1 again, and the first port's mapping is gone.
    UdpPeer last;
    s.service.clear();
    last.send(Bytes{2}, loopback(inner));
    ASSERT_TRUE(until([&] { return s.service.count() == 1; }));
    EXPECT_EQ(s.service.seen()[0].bytes, flow(1, Bytes{2}));
    s.service.send(flow(1, Bytes{3}), s.rig->outer());
    ASSERT_TRUE(until([&] { return last.count() == 1; }));
    EXPECT_EQ(last.seen()[0].bytes, Bytes{3});
    first.send(Bytes{4}, loopback(inner));
    ASSERT_TRUE(until([&] { return s.service.count() == 2; }));
    EXPECT_EQ(s.service.seen()[1].bytes, flow(2, Bytes{4}));
    EXPECT_EQ(first.count(), 0u);
}

/// A host endpoint against a service scripted by the test, in front of a fake QUIC server.
struct ScriptedHost {
    UdpPeer service;
    UdpPeer quicServer;
    std::unique_ptr<Rig> rig;

    ScriptedHost() {
        rig = std::make_unique<Rig>(Endpoint::Side::host(quicServer.port()), service.address(),
                                    Session::Plan::directThenRelay, true);
        rig->start();
        EXPECT_TRUE(until([&] { return service.messages().size() == 2; }));
    }
    VXRendezvous::RoomID room() const {
        return VXRendezvousGrant{kSecret, "", true}.hostRooms(rig->unixNow->load()).front();
    }
};

TEST(VXRendezvousEndpoint, HostTakesServiceFlowsOnlyOnceTheRelayIsReady) {
    ScriptedHost h;
    h.service.send(flow(1, Bytes{1}), h.rig->outer());
    ASSERT_TRUE(until([&] { return h.rig->endpoint->metrics().dropped == 1; }));
    h.service.send(h.room(), Packet::relayReady(Role::host), h.rig->outer());
    h.service.send(flow(1, Bytes{2}), h.rig->outer());
    ASSERT_TRUE(until([&] { return h.quicServer.count() == 1; }));
    EXPECT_EQ(h.quicServer.seen()[0].bytes, Bytes{2});
    // The host's state never leaves waiting for its peer because of the relay.
    EXPECT_EQ(h.rig->endpoint->state(), State::of(C::registering));
}

TEST(VXRendezvousEndpoint, TheSixtyFifthHostFlowEvictsTheIdlest) {
    ScriptedHost h;
    h.service.send(h.room(), Packet::relayReady(Role::host), h.rig->outer());
    std::vector<uint16_t> ports(66, 0);
    for (uint16_t id = 1; id <= 64; ++id) {
        h.rig->advance(10ms);
        h.service.send(flow(id, Bytes{uint8_t(id)}), h.rig->outer());
        ASSERT_TRUE(until([&] { return h.quicServer.count() == id; }));
        ports[id] = h.quicServer.seen().back().from.port();
        EXPECT_TRUE(VXRelayedPorts::contains(ports[id]));
    }
    // Flow 1 is the idlest, unless it is used again: then flow 2 is.
    h.rig->advance(10ms);
    h.service.send(flow(1, Bytes{1}), h.rig->outer());
    ASSERT_TRUE(until([&] { return h.quicServer.count() == 65; }));
    h.rig->advance(10ms);
    h.service.send(flow(65, Bytes{65}), h.rig->outer());
    ASSERT_TRUE(until([&] { return h.quicServer.count() == 66; }));
    ports[65] = h.quicServer.seen().back().from.port();
    EXPECT_FALSE(VXRelayedPorts::contains(ports[2]));
    EXPECT_TRUE(VXRelayedPorts::contains(ports[1]));
    EXPECT_TRUE(VXRelayedPorts::contains(ports[65]));
    auto m = h.rig->endpoint->metrics();
    EXPECT_EQ(m.flowsOpen, 64);
    EXPECT_EQ(m.flowsOpened, 65);
    // The QUIC server's answers on an evicted flow go nowhere; on a live one they go out
    // framed under the flow's id.
    h.service.clear();
    h.quicServer.send(Bytes{0xEE}, loopback(ports[65]));
    ASSERT_TRUE(until([&] { return h.service.count() == 1; }));
    EXPECT_EQ(h.service.seen()[0].bytes, flow(65, Bytes{0xEE}));
}

TEST(VXRendezvousEndpoint, HostRoomsFollowTheHour) {
    ScriptedHost h;
    const auto rooms = [&] {
        std::vector<VXRendezvous::RoomID> out;
        for (const auto& [from, msg] : h.service.messages())
            if (std::holds_alternative<Packet::Register>(msg.packet.value)) out.push_back(msg.room);
        return out;
    };
    const auto window = kUnixStart / 3600;
    EXPECT_EQ(rooms(), (std::vector{VXRendezvous::roomID(kSecret, window),
                                    VXRendezvous::roomID(kSecret, window)}));
    // Within the last 300 s of the hour the next hour's room is added.
    h.service.clear();
    h.rig->unixNow->store(window * 3600 + 3400);
    h.rig->advance(50ms);
    ASSERT_TRUE(until([&] { return rooms().size() == 2; }));
    EXPECT_EQ(rooms(), (std::vector{VXRendezvous::roomID(kSecret, window + 1),
                                    VXRendezvous::roomID(kSecret, window + 1)}));
}

TEST(VXRendezvousEndpoint, ReportsEachStateOnceAndSurvivesJunk) {
    ScriptedHost h;
    const Bytes junk[] = {
        {},
        {0x00},
        Bytes(17, 0x01),
        Bytes(300, 0x08),
        {0x40, 0x00, 0x01},
        {0x7F},
        Bytes(5000, 0x55),
    };
    for (const auto& j : junk)
        h.service.send(j, h.rig->outer());
    UdpPeer stranger;
    stranger.send(flow(3, Bytes{3}), h.rig->outer());
    h.service.send(h.room(), Packet::registered(Role::host, 0, 60, h.rig->outer()), h.rig->outer());
    // The registration answer is the later event: the junk before it was read first.
    ASSERT_TRUE(until([&] { return h.rig->endpoint->observed().has_value(); }));
    for (int i = 0; i < 40; ++i)
        h.rig->advance(50ms);
    EXPECT_EQ(h.rig->seenStates(), std::vector<State>{State::of(C::registering)});
    EXPECT_EQ(h.quicServer.count(), 0u);
    EXPECT_GE(h.rig->endpoint->metrics().dropped, 3);
}

TEST(VXRendezvousEndpoint, ADatagramWhileTheEndpointIsBeingMadeWaitsForTheSession) {
    // The candidate source runs during creation, after the outer socket is bound and before the
    // session exists: flow data sent to the socket then, and given time to be read, must find a
    // whole endpoint when it is read.
    for (const auto side : {Endpoint::Side::host(9), Endpoint::Side::client()}) {
        DispatchQueue queue("vx.rendezvous.test");
        UdpPeer service;
        UdpPeer stranger;
        Endpoint::Options o;
        o.clock = std::make_shared<ManualClock>();
        o.candidates = [&](uint16_t port, bool) {
            stranger.send(Bytes{0x40, 0x01, 0xAA}, loopback(port));
            std::this_thread::sleep_for(100ms);
            return std::vector<VXSocketAddress>{};
        };
        auto made = Endpoint::make(side, kSecret, service.address(), Session::Plan::directThenRelay,
                                   true, {}, queue, std::move(o));
        ASSERT_TRUE(made);
        auto endpoint = *made;
        // Neither a punched peer nor a usable path: the datagram is read and refused.
        EXPECT_TRUE(until([&] { return endpoint->metrics().dropped == 1; })) << side.isHost();
        endpoint->close();
        queue.sync([] {});
    }
}

TEST(VXRendezvousEndpoint, ResolvesLiteralsAndNames) {
    const struct {
        const char* text;
        std::optional<const char*> address;
    } cases[] = {
        {"10.0.0.2:4433", "10.0.0.2:4433"},
        {"[fe80::1]:4433", "[fe80::1]:4433"},
        {"localhost:7000", "127.0.0.1:7000"},
        {"localhost:70000", std::nullopt},
        {":7000", std::nullopt},
        {"localhost", std::nullopt},
        {"localhost:", std::nullopt},
        {"localhost:+80", std::nullopt},
        {"no-such-host.invalid:80", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = Endpoint::resolve(c.text);
        if (c.address)
            EXPECT_EQ(got, VXSocketAddress::parse(*c.address)) << c.text;
        else
            EXPECT_FALSE(got) << c.text;
    }
}

TEST(VXRendezvousEndpoint, LocalCandidatesLeaveOutLoopbackAndLinkLocal) {
    for (bool ipv6 : {false, true}) {
        auto list = Endpoint::localCandidates(4000, ipv6);
        EXPECT_LE(list.size(), 4u);
        for (const auto& a : list) {
            EXPECT_EQ(a.isIPv4(), !ipv6);
            EXPECT_EQ(a.port(), 4000);
            EXPECT_EQ(VXPeerScopes::classify(a.ip(), {}), VXPeerScope::other) << a.description();
        }
    }
}

} // namespace
} // namespace test
} // namespace vx
