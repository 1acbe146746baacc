// What the rendezvous relay path costs: 1200-byte datagrams from a QUIC-client stand-in through
// the device's rendezvous endpoint, the test rendezvous service's relay and the host's endpoint to
// a QUIC-server stand-in, all on loopback; side by side, a bare UDP forward over the same three
// user-space hops (plain sockets, each on its own queue). Reports datagrams per second and the
// process CPU time per datagram for each, with a bounded window in flight so nothing is lost to
// full socket buffers.
//
// A plain program: rendezvous_bench [datagrams per run, default 200000].

#include <fmt/format.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "VXLink/VXRendezvousEndpoint.h"
#include "VXLink/VXUDPSocket.h"
#include "base/DispatchQueue.h"
#include "rendezvous/RendezvousServer.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kDatagram = 1200;
constexpr int64_t kWindow = 64;

double processCpuUs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

VXSocketAddress loopback(uint16_t port) {
    return *VXSocketAddress::make(Bytes{127, 0, 0, 1}, port);
}

/// A socket on its own queue: the receiving end counts, a forwarder sends each datagram on.
struct Hop {
    DispatchQueue queue;
    std::shared_ptr<VXUDPSocket> socket;
    std::atomic<int64_t> count{0};

    explicit Hop(const char* label, std::optional<uint16_t> forwardTo = std::nullopt)
        : queue(label) {
        socket = queue.sync([&] {
            return *VXUDPSocket::make(false, true, 0, queue,
                                      [this, forwardTo](const VXSocketAddress&, ByteSpan b) {
                                          if (forwardTo) socket->send(b, loopback(*forwardTo));
                                          count.fetch_add(1, std::memory_order_relaxed);
                                      });
        });
    }
    ~Hop() {
        queue.sync([&] { socket->close(); });
    }
    uint16_t port() const { return socket->localPort(); }
};

struct Result {
    double perSecond = 0;
    double cpuUsPerDatagram = 0;
    int64_t lost = 0;
};

/// Sends `total` datagrams to `entry` from `sender`, never more than the window ahead of what
/// `sink` has counted.
Result run(Hop& sender, uint16_t entry, Hop& sink, int64_t total) {
    const Bytes payload(kDatagram, 0x5A);
    const int64_t start = sink.count.load();
    const double cpu0 = processCpuUs();
    const auto t0 = Clock::now();
    int64_t sent = 0;
    auto lastProgress = Clock::now();
    int64_t lastSeen = start;
    while (sent < total) {
        const int64_t got = sink.count.load(std::memory_order_relaxed) - start;
        if (sent - got < kWindow) {
            sender.queue.async(
                [&sender, &payload, entry] { sender.socket->send(payload, loopback(entry)); });
            ++sent;
            continue;
        }
        if (got != lastSeen) {
            lastSeen = got;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > 200ms) {
            // Something was lost: let the window move on.
            sent = std::min(total, sent);
            break;
        }
        std::this_thread::yield();
    }
    const auto deadline = Clock::now() + 2s;
    while (sink.count.load() - start < sent && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const int64_t got = sink.count.load() - start;
    Result r;
    r.perSecond = double(got) / seconds;
    r.cpuUsPerDatagram = (processCpuUs() - cpu0) / double(std::max<int64_t>(got, 1));
    r.lost = total - got;
    return r;
}

int main(int argc, char** argv) {
    const int64_t total = argc > 1 ? std::atoll(argv[1]) : 200000;

    // The rendezvous path.
    auto service = *tools::RendezvousServer::make(0, true);
    Hop quicServer("vx.bench.server");
    Hop quicClient("vx.bench.client");
    DispatchQueue hostQueue("vx.bench.host"), deviceQueue("vx.bench.device");
    VXRendezvousEndpoint::Options o;
    o.candidates = [](uint16_t, bool) { return std::vector<VXSocketAddress>{}; };
    const Bytes secret(32, 0x33);
    auto host = *VXRendezvousEndpoint::make(
        VXRendezvousEndpoint::Side::host(quicServer.port()), secret, service->address(),
        VXRendezvousSession::Plan::directThenRelay, true, {}, hostQueue, o);
    auto device = *VXRendezvousEndpoint::make(
        VXRendezvousEndpoint::Side::client(), secret, service->address(),
        VXRendezvousSession::Plan::relayOnly, false, {}, deviceQueue, o);
    host->start();
    device->start();
    const auto ready = Clock::now() + 5s;
    while ((device->state().kind != VXRendezvousSession::State::Case::relay ||
            host->metrics().session.relayReady == 0) &&
           Clock::now() < ready)
        std::this_thread::sleep_for(5ms);
    if (device->state().kind != VXRendezvousSession::State::Case::relay) {
        fmt::print("the device never reached the relay: {}\n", device->state().description());
        return 1;
    }

    // The bare forward over three hops.
    Hop sink("vx.bench.sink");
    Hop third("vx.bench.hop3", sink.port());
    Hop second("vx.bench.hop2", third.port());
    Hop first("vx.bench.hop1", second.port());

    fmt::print("{} datagrams of {} bytes, at most {} in flight\n", total, kDatagram, kWindow);
    for (int round = 0; round < 2; ++round) {
        auto relay = run(quicClient, device->loopbackPort(), quicServer, total);
        auto bare = run(quicClient, first.port(), sink, total);
        fmt::print("rendezvous relay: {:9.0f} datagrams/s  {:6.2f} µs CPU/datagram  lost {}\n",
                   relay.perSecond, relay.cpuUsPerDatagram, relay.lost);
        fmt::print("bare UDP forward: {:9.0f} datagrams/s  {:6.2f} µs CPU/datagram  lost {}\n",
                   bare.perSecond, bare.cpuUsPerDatagram, bare.lost);
    }
    const auto m = host->metrics();
    fmt::print("host endpoint: {} in, {} dropped; service relayed {}\n", m.packetsIn, m.dropped,
               service->stats().relayedPackets);
    host->close();
    device->close();
    hostQueue.sync([] {});
    deviceQueue.sync([] {});
    return 0;
}

} // namespace
} // namespace vx

int main(int argc, char** argv) {
    return vx::main(argc, argv);
}
