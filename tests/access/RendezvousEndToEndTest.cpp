// A host (the rendezvous rooms in front of the QUIC server) and a device (a client endpoint
// with the QUIC client on its loopback port, as a transport path) meet through the test
// rendezvous service on loopback: punched direct, then on the relay.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VXHostKit/access/HostRendezvous.h"
#include "VXLink/RendezvousSupport.h"
#include "VXLink/VXQuicServer.h"
#include "VXLink/VXQuicUdpTransport.h"
#include "VXLink/VXRendezvousEndpoint.h"
#include "VXLink/VXSelfSignedIdentity.h"
#include "VXLink/VXTokenPolicy.h"
#include "access/RegistryTestSupport.h"
#include "access/TestDevices.h"
#include "platform/crypto/Sha256.h"
#include "rendezvous/RendezvousServer.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using State = VXRendezvousSession::State;

// The server's policy is built from both tokens, but carrySession() expects only the remote one to
// get through the rendezvous path.
const std::string kLan = "lan-token";
const std::string kRemote = "remote-token";

// Replaces the candidate source of both endpoints, so neither is handed any local address to offer
// and the outcome rests on the service alone.
std::vector<VXSocketAddress> noCandidates(uint16_t, bool) {
    return {};
}

/// What the QUIC server received, on its queue.
struct ServerSeen {
    // Guards the three lists: the server's callbacks append to them while the test thread polls.
    std::mutex mutex;
    std::vector<VXFrame> frames;
    std::vector<std::pair<VXChannel, Bytes>> datagrams;
    std::vector<VXQuicServer::Peer> connected;
};

/// What a path reported.
struct PathSeen {
    std::mutex mutex;
    std::vector<VXPathEvent> events;

    // Returns a copy of the first failure, so the caller can read it after the lock is gone;
    // nullopt while none has come.
    std::optional<VXPathEvent::Failed> failed() {
        std::lock_guard lock(mutex);
        for (const auto& e : events)
            if (auto* f = std::get_if<VXPathEvent::Failed>(&e.value)) return *f;
        return std::nullopt;
    }
    bool up() {
        std::lock_guard lock(mutex);
        for (const auto& e : events)
            if (std::holds_alternative<VXPathEvent::Up>(e.value)) return true;
        return false;
    }
    // Copies the matching events in order of arrival, which lets the test walk them while the
    // transport goes on appending.
    std::vector<VXPathEvent::Received> received() {
        std::lock_guard lock(mutex);
        std::vector<VXPathEvent::Received> out;
        for (const auto& e : events)
            if (auto* r = std::get_if<VXPathEvent::Received>(&e.value)) out.push_back(*r);
        return out;
    }
};

// SetUp() builds the host side, meet() the device's endpoint, and path() opens a QUIC client on
// that endpoint's loopback port. What the client sends thus crosses the device endpoint and the
// host's rooms before it reaches the server, which records it in `seen`. A test calls meet()
// before carrySession(), since path() reads the port from `device`.
class RendezvousEndToEnd : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free one; SetUp() reads it back with port().
    std::unique_ptr<tools::RendezvousServer> service = *tools::RendezvousServer::make(0, true);
    VXSelfSignedIdentity identity = *VXSelfSignedIdentity::load(std::nullopt, "vx test host");
    std::unique_ptr<VXQuicServer> server;
    ServerSeen seen;
    ScratchDir dir;
    std::shared_ptr<DeviceRegistry> registry;
    std::shared_ptr<HostRendezvous> rooms;
    std::optional<VXRendezvousGrant> grant;
    // Both queues are declared before `device`, so they are destroyed after it: members go in
    // reverse order.
    DispatchQueue deviceQueue{"vx.test.device.rendezvous"};
    DispatchQueue quicQueue{"vx.test.device.quic"};
    std::shared_ptr<VXRendezvousEndpoint> device;

    void SetUp() override {
        VXQuicServer::Options o;
        o.tokens = VXTokenPolicy(kLan, kRemote);
        o.localOnly = true;
        auto made = VXQuicServer::create(identity, std::move(o));
        ASSERT_TRUE(made) << made.error();
        server = std::move(*made);
        // The callbacks are set before start(), so no client can connect while they are still
        // empty.
        server->onClientConnected = [this](const VXQuicServer::Peer& p) {
            std::lock_guard lock(seen.mutex);
            seen.connected.push_back(p);
        };
        server->onFrame = [this](VXFrame f) {
            std::lock_guard lock(seen.mutex);
            seen.frames.push_back(std::move(f));
        };
        server->onDatagram = [this](VXChannel c, ByteSpan b) {
            std::lock_guard lock(seen.mutex);
            // The span is copied into owned bytes because the test compares them after the
            // callback has returned.
            seen.datagrams.emplace_back(c, Bytes(b.begin(), b.end()));
        };
        server->start();

        registry = memoryRegistry();
        const auto id = registry
                            ->add(deviceKey(1), "iPad", HostCapabilities::all, AccessProfile::full,
                                  std::nullopt, std::nullopt, 1e9)
                            .id;
        HostRendezvous::Options ro;
        ro.endpoint.candidates = noCandidates;
        // Made after the server has its port, as this is where the rooms pass on what devices
        // send.
        rooms = HostRendezvous::make("127.0.0.1:" + std::to_string(service->port()), true, registry,
                                     server->port(), ro);
        ASSERT_TRUE(rooms);
        rooms->start(30s);
        // The grant holds the room secret and the service's address, the two things meet() needs
        // to bring the device into the same room.
        grant = rooms->grant(id);
        ASSERT_TRUE(grant);
        ASSERT_EQ(rooms->deviceCount(), 1);
    }

    void TearDown() override {
        if (device) {
            device->close();
            // The empty block makes the test wait for the device's queue before the host side is
            // taken down.
            deviceQueue.sync([] {});
        }
        rooms->stop();
        server->stop();
    }

    // The state must be exactly `expected`: a session that falls back to the relay when direct was
    // asked for runs out the wait and fails, printing its state.
    void meet(VXRendezvousSession::Plan plan, State::Case expected) {
        VXRendezvousEndpoint::Options o;
        o.candidates = noCandidates;
        auto made = VXRendezvousEndpoint::make(
            VXRendezvousEndpoint::Side::client(), grant->roomSecret,
            *VXRendezvousEndpoint::resolve(grant->server), plan, false, {}, deviceQueue, o);
        ASSERT_TRUE(made);
        device = *made;
        device->start();
        ASSERT_TRUE(until([&] { return device->state().kind == expected; }))
            << device->state().description();
    }

    // The path is labelled relay in both tests, because the transport itself sees only a loopback
    // port. The event handler shares ownership of `record`, so a late event still has somewhere to
    // go.
    std::shared_ptr<VXQuicUdpTransport> path(const std::string& token,
                                             std::shared_ptr<PathSeen> record) {
        // The client accepts the server only if its fingerprint equals this hash of the identity's
        // public key; the lambda keeps its own copy.
        const auto hostKey = sha256(identity.publicKeyX963());
        auto p = VXQuicUdpTransport::make(
            7, VXPathKind::relay, NetEndpoint::hostPort("127.0.0.1", device->loopbackPort()),
            VXClientCredential::token(token), quicQueue, [hostKey](ByteSpan fingerprint) {
                return Bytes(fingerprint.begin(), fingerprint.end()) ==
                       Bytes(hostKey.begin(), hostKey.end());
            });
        p->setOnEvent([record](const VXPathEvent& e) {
            std::lock_guard lock(record->mutex);
            record->events.push_back(e);
        });
        p->open(VXSessionIdentity(0x1234, 1));
        return p;
    }

    /// A lan token is refused over the rendezvous path and the remote token accepted; then
    /// frames and datagrams cross both ways unchanged.
    void carrySession() {
        // Each path gets its own record, so the first one's refusal can't be taken for a failure
        // of the second.
        auto refusedSeen = std::make_shared<PathSeen>();
        auto refused = path(kLan, refusedSeen);
        ASSERT_TRUE(until([&] { return refusedSeen->failed().has_value(); }, 10s));
        EXPECT_TRUE(refusedSeen->failed()->denied) << refusedSeen->failed()->reason;
        refused->close();

        auto acceptedSeen = std::make_shared<PathSeen>();
        auto accepted = path(kRemote, acceptedSeen);
        ASSERT_TRUE(until([&] { return acceptedSeen->up(); }, 10s))
            << (acceptedSeen->failed() ? acceptedSeen->failed()->reason : "");
        {
            std::lock_guard lock(seen.mutex);
            // Exactly one: the refused client must never have been announced as connected.
            ASSERT_EQ(seen.connected.size(), 1u);
        }

        // Too long for one ordinary packet, so it has to be split and joined again. The bytes wrap
        // at 256 (i = 36 gives 252, i = 37 gives 259, stored as 3), so a lost or swapped piece
        // would show.
        Bytes control(3000);
        for (size_t i = 0; i < control.size(); ++i)
            control[i] = uint8_t(i * 7);
        const Bytes pointer{0x10, 0x20, 0x30, 0x40, 0x50};
        accepted->send(VXLogicalChannel::control, control, 0);
        accepted->send(VXLogicalChannel::pointer, pointer, 0);
        // The frame and the datagram travel separately and may arrive in either order, so the wait
        // is for both.
        ASSERT_TRUE(until([&] {
            std::lock_guard lock(seen.mutex);
            return !seen.frames.empty() && !seen.datagrams.empty();
        }));
        {
            std::lock_guard lock(seen.mutex);
            EXPECT_EQ(seen.frames[0].channel, VXChannel::rpc);
            EXPECT_EQ(seen.frames[0].payload, control);
            EXPECT_EQ(seen.datagrams[0].first, VXChannel::inputRealtime);
            EXPECT_EQ(seen.datagrams[0].second, pointer);
        }

        const Bytes video(1000, 0x3C);
        server->send(VXChannel::rpc, Bytes{1, 2, 3}, 0);
        // sync() returns after the block has run, so capturing `video` by reference is sound.
        server->queue().sync([&] { server->sendDatagramOnQueue(VXChannel::media, video); });
        ASSERT_TRUE(until([&] { return acceptedSeen->received().size() >= 2; }));
        // Flags rather than positions, since the order of the two arrivals isn't fixed.
        bool gotControl = false, gotVideo = false;
        for (const auto& r : acceptedSeen->received()) {
            if (r.channel == VXLogicalChannel::control && r.payload == Bytes{1, 2, 3})
                gotControl = true;
            if (r.channel == VXLogicalChannel::video && r.payload == video) gotVideo = true;
        }
        EXPECT_TRUE(gotControl);
        EXPECT_TRUE(gotVideo);
        accepted->close();
    }
};

TEST_F(RendezvousEndToEnd, PunchedDirectPath) {
    // The host has to be registered with the service before the device starts.
    ASSERT_TRUE(until([&] { return rooms->snapshot()["registered"] == 1; }));
    // An ASSERT inside meet() leaves only meet(); this wrapper ends the test too, before
    // carrySession() uses a missing device.
    ASSERT_NO_FATAL_FAILURE(meet(VXRendezvousSession::Plan::directThenRelay, State::Case::direct));
    carrySession();
    // Read after the whole session, so zero means that none of its traffic took the relay.
    EXPECT_EQ(service->stats().relayedPackets, 0);
    const auto s = rooms->snapshot();
    EXPECT_GE(s.at("punched_total"), 1);
    EXPECT_GE(s.at("packets_in_total"), 1);
    // carrySession() opens two QUIC paths, the refused and the accepted one, hence at least two
    // flows.
    EXPECT_GE(s.at("flows_opened_total"), 2);
}

TEST_F(RendezvousEndToEnd, RelayPath) {
    ASSERT_NO_FATAL_FAILURE(meet(VXRendezvousSession::Plan::relayOnly, State::Case::relay));
    ASSERT_TRUE(until([&] { return rooms->snapshot()["relay_ready_total"] >= 1; }));
    carrySession();
    EXPECT_GT(service->stats().relayedPackets, 0);
    // With a relay-only plan the host must not have counted a punch.
    EXPECT_EQ(rooms->snapshot().at("punched_total"), 0);
}

} // namespace
} // namespace vx::test
