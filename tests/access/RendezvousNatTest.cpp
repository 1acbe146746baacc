// The rendezvous path across two NATs, in network namespaces the test builds: the test's own
// namespace is the internet, with the rendezvous service on 203.0.113.1; the host and the device
// each sit behind a router that masquerades (nftables) onto its own link to it. The two punch
// through both NATs; with blackhole routes between the two sites the punch fails and the session
// goes over the relay.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
#include "support/NetNamespace.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using State = VXRendezvousSession::State;

// Builds the two sites; the holders' process ids go to files in the folder given as $1. Each
// router drops what arrives unasked from the internet, as a home router does: otherwise a probe
// that reaches a router before its own side's probe went out would leave a connection entry
// that pushes that side's mapping to another port, and the punch would aim at a stale one.
constexpr const char* kLab = R"sh(
dir=$1
for n in hr h dr d; do unshare -n sleep 60 >/dev/null 2>&1 & echo $! > $dir/$n; done
HR=$(cat $dir/hr); H=$(cat $dir/h); DR=$(cat $dir/dr); D=$(cat $dir/d)
me=$(readlink /proc/self/ns/net)
for p in $HR $H $DR $D; do while [ "$(readlink /proc/$p/ns/net)" = "$me" ]; do sleep 0.01; done; done
command -v nft >/dev/null
ip addr add 203.0.113.1/32 dev lo
echo 1 > /proc/sys/net/ipv4/ip_forward
site() {
  ip link add w$1 type veth peer name wan0 netns $2
  ip addr add $4/24 dev w$1; ip link set w$1 up
  # Answers leave from the service's own address, which the routers' NAT expects them from.
  ip route replace ${4%.*}.0/24 dev w$1 src 203.0.113.1
  nsenter -t $2 -n sh -ec "ip link set lo up; ip addr add $5/24 dev wan0; ip link set wan0 up
    ip route add default via $4
    ip link add lan0 type veth peer name eth0 netns $3
    ip addr add $6.1/24 dev lan0; ip link set lan0 up
    echo 1 > /proc/sys/net/ipv4/ip_forward
    nft add table ip nat
    nft add chain ip nat post '{ type nat hook postrouting priority 100; }'
    nft add rule ip nat post oifname wan0 masquerade
    nft add table ip filter
    nft add chain ip filter in '{ type filter hook input priority 0; policy accept; }'
    nft add rule ip filter in iifname wan0 ct state new drop
    $7"
  nsenter -t $3 -n sh -ec "ip link set lo up; ip addr add $6.2/24 dev eth0; ip link set eth0 up
    ip route add default via $6.1"
}
)sh";

std::string labScript(const std::string& dir, bool blackhole) {
    return fmt::format("set -- {}\n{}\nsite h $HR $H 10.1.0.1 10.1.0.2 192.168.10 '{}'\n"
                       "site d $DR $D 10.2.0.1 10.2.0.2 192.168.20 '{}'\n",
                       dir, kLab, blackhole ? "ip route add blackhole 10.2.0.0/24" : "",
                       blackhole ? "ip route add blackhole 10.1.0.0/24" : "");
}

int pidIn(const std::string& dir, const char* name) {
    std::ifstream in(dir + "/" + name);
    int pid = 0;
    in >> pid;
    return pid;
}

/// Runs `work` on a new thread inside the network namespace of `pid`; the threads it starts
/// (queues) stay there.
void inNamespace(int pid, const std::function<void()>& work) {
    std::thread t([&] {
        const int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
        ::close(fd);
        work();
    });
    t.join();
}

std::string meetAcrossNats(const std::string& dir) {
    const int pids[] = {pidIn(dir, "hr"), pidIn(dir, "h"), pidIn(dir, "dr"), pidIn(dir, "d")};
    auto service = *tools::RendezvousServer::make(0, false);
    const std::string serverText = "203.0.113.1:" + std::to_string(service->port());
    std::string report;

    // The host: the QUIC server and the rooms, every socket inside the host's site.
    VXSelfSignedIdentity identity = *VXSelfSignedIdentity::load(std::nullopt, "vx nat host");
    std::unique_ptr<VXQuicServer> quic;
    std::shared_ptr<DeviceRegistry> registry;
    std::shared_ptr<HostRendezvous> rooms;
    std::optional<VXRendezvousGrant> grant;
    std::mutex mutex;
    std::vector<Bytes> pointers;
    inNamespace(pids[1], [&] {
        VXQuicServer::Options o;
        o.tokens = VXTokenPolicy(std::string("lan"), std::string("remote"));
        o.localOnly = true;
        quic = std::move(*VXQuicServer::create(identity, std::move(o)));
        quic->onDatagram = [&](VXChannel, ByteSpan b) {
            std::lock_guard lock(mutex);
            pointers.emplace_back(b.begin(), b.end());
        };
        quic->start();
        registry = memoryRegistry();
        const auto id = registry
                            ->add(deviceKey(1), "iPad", HostCapabilities::all, AccessProfile::full,
                                  std::nullopt, std::nullopt, 1e9)
                            .id;
        rooms = HostRendezvous::make(serverText, true, registry, quic->port());
        rooms->start(30s);
        grant = rooms->grant(id);
    });
    if (!rooms || !grant) return "host side did not start";

    // The device: its endpoint, then its QUIC path on the endpoint's loopback port.
    std::unique_ptr<DispatchQueue> deviceQueue, quicQueue;
    std::shared_ptr<VXRendezvousEndpoint> device;
    inNamespace(pids[3], [&] {
        deviceQueue = std::make_unique<DispatchQueue>("vx.test.nat.device");
        quicQueue = std::make_unique<DispatchQueue>("vx.test.nat.quic");
        auto made = VXRendezvousEndpoint::make(
            VXRendezvousEndpoint::Side::client(), grant->roomSecret,
            *VXRendezvousEndpoint::resolve(grant->server),
            VXRendezvousSession::Plan::directThenRelay, false, {}, *deviceQueue);
        if (made) device = *made;
    });
    if (!device) return "device side did not start";
    device->start();
    const bool settled = until(
        [&] {
            auto k = device->state().kind;
            return k == State::Case::direct || k == State::Case::relay || k == State::Case::failed;
        },
        15s);
    report += settled ? std::string(name(device->state().kind)) : "unsettled";
    if (auto observed = device->observed()) report += " observed " + observed->host();

    std::shared_ptr<VXQuicUdpTransport> path;
    std::atomic<bool> up{false};
    const auto hostKey = sha256(identity.publicKeyX963());
    inNamespace(pids[3], [&] {
        path = VXQuicUdpTransport::make(
            1, VXPathKind::relay, NetEndpoint::hostPort("127.0.0.1", device->loopbackPort()),
            VXClientCredential::token("remote"), *quicQueue, [hostKey](ByteSpan fingerprint) {
                return Bytes(fingerprint.begin(), fingerprint.end()) ==
                       Bytes(hostKey.begin(), hostKey.end());
            });
        path->setOnEvent([&](const VXPathEvent& e) {
            if (std::holds_alternative<VXPathEvent::Up>(e.value)) up = true;
        });
        path->open(VXSessionIdentity(9, 1));
    });
    if (until([&] { return up.load(); }, 10s)) {
        const Bytes pointer{1, 2, 3, 4, 5, 6, 7, 8};
        path->send(VXLogicalChannel::pointer, pointer, 0);
        const bool carried = until([&] {
            std::lock_guard lock(mutex);
            return !pointers.empty() && pointers.back() == pointer;
        });
        report += carried ? " carried" : " lost";
    } else {
        report += " no session";
    }
    const auto d = device->metrics();
    const auto h = rooms->snapshot();
    report += fmt::format(" counted {}", d.packetsOut > 0 && h.at("packets_in_total") > 0);
    report += fmt::format(" relayed {}", service->stats().relayedPackets > 0);

    path->close();
    device->close();
    deviceQueue->sync([] {});
    rooms->stop();
    quic->stop();
    for (int pid : pids)
        ::kill(pid, SIGKILL);
    return report;
}

void runLab(bool blackhole, const std::string& expected) {
    ScratchDir dir;
    const std::string path = dir.path().string();
    auto run = runInNetworkNamespace(
        labScript(path, blackhole), [&] { return meetAcrossNats(path); }, 60);
    if (run.skipped) {
        // CI has namespaces and nftables: there, not having them is a fault.
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "no network namespaces with NAT: " << *run.skipped;
        GTEST_SKIP() << "no network namespaces with NAT here: " << *run.skipped;
    }
    ASSERT_TRUE(run.completed) << run.report;
    EXPECT_EQ(run.report, expected);
}

TEST(RendezvousNat, PunchesThroughBothNats) {
    // The device's address as the service saw it is its router's, not its own 192.168.20.2.
    runLab(false, "direct observed 10.2.0.2 carried counted true relayed false");
}

TEST(RendezvousNat, FallsBackToTheRelayWhenTheSitesCannotReachEachOther) {
    runLab(true, "relay observed 10.2.0.2 carried counted true relayed true");
}

} // namespace
} // namespace vx::test
