#pragma once
// The socket side of meeting a peer through the UDP rendezvous and relay service. One outer
// socket talks to the service and to the peer; a VXRendezvousSession decides what to send; QUIC
// datagrams cross as relayed flow data (a 2-byte flow header, then the datagram), straight to
// the peer's punched address or through the service's relay.
//
// On the host each flow from the far side gets its own loopback socket towards the local QUIC
// server, so the server sees one loopback source port per remote flow; those ports are listed in
// VXRelayedPorts, which makes the server treat them as remote peers. On the device one loopback
// socket faces the device's own QUIC client, and each of the client's source ports becomes a
// flow id.
//
// Everything runs on the endpoint's queue. The getters read there, waiting for the queue when
// called from elsewhere.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "VXLink/VXUDPSocket.h"
#include "VXProtocol/VXRendezvousSession.h"
#include "VXWire/rendezvous/VXRendezvous.h"
#include "VXWire/rendezvous/VXSocketAddress.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/TimerClock.h"

namespace vx {

class VXRendezvousEndpoint : public std::enable_shared_from_this<VXRendezvousEndpoint> {
public:
    struct Side {
        enum class Case : uint8_t { host, client };
        Case kind = Case::client;
        /// Host only: the local QUIC server's UDP port on 127.0.0.1.
        uint16_t serverPort = 0;

        static Side host(uint16_t serverPort) { return {Case::host, serverPort}; }
        static Side client() { return {Case::client, 0}; }
        bool isHost() const { return kind == Case::host; }
        bool operator==(const Side&) const = default;
    };

    struct Metrics {
        /// Relayed QUIC datagrams and their bytes without the flow header.
        int64_t packetsOut = 0;
        int64_t packetsIn = 0;
        int64_t bytesOut = 0;
        int64_t bytesIn = 0;
        int64_t flowsOpened = 0;
        int64_t flowsOpen = 0;
        int64_t dropped = 0;
        VXRendezvousSession::Stats session;
        bool operator==(const Metrics&) const = default;
    };

    /// The local candidate addresses for the outer socket's port and family.
    using CandidateSource = std::function<std::vector<VXSocketAddress>(uint16_t port, bool ipv6)>;

    /// What the owner may replace; every default is the system's.
    struct Options {
        /// Monotonic time and the tick timers, run on the endpoint's queue. Default: MonoClock.
        std::shared_ptr<TimerClock> clock;
        /// Wall-clock Unix seconds. Default: the system clock.
        std::function<uint64_t()> unixNow;
        /// Default: localCandidates.
        CandidateSource candidates;
    };

    static constexpr uint64_t flowIdleUs = 60'000'000;
    static constexpr size_t maxHostFlows = 64;
    static constexpr uint64_t localsRefreshUs = 30'000'000;

    /// Binds the sockets and builds the session; nothing is sent before `start`. `queue` runs
    /// everything of the endpoint and must outlive it.
    static std::expected<std::shared_ptr<VXRendezvousEndpoint>, VXUDPSocket::Failure>
    make(Side side, Bytes secret, VXSocketAddress server, VXRendezvousSession::Plan plan,
         bool hostRelay, VXRendezvousSession::Config config, DispatchQueue& queue,
         Options options = {});
    /// Cancels the timer and releases every relayed port.
    ~VXRendezvousEndpoint();
    VXRendezvousEndpoint(const VXRendezvousEndpoint&) = delete;
    VXRendezvousEndpoint& operator=(const VXRendezvousEndpoint&) = delete;

    /// Both return at once and act on the queue; `close` is idempotent.
    void start();
    void close();

    /// Each distinct state of the session, once, on the queue. Set before `start`.
    std::function<void(const VXRendezvousSession::State&)> onState;

    VXRendezvousSession::State state() const;
    Metrics metrics() const;
    std::vector<VXSocketAddress> peers() const;
    std::optional<VXSocketAddress> observed() const;

    /// The outer socket's port.
    uint16_t localPort() const { return localPort_; }
    /// Client: the loopback port to point the QUIC client at; 0 on the host.
    uint16_t loopbackPort() const { return loopbackPort_; }
    const Side& side() const { return side_; }
    DispatchQueue& queue() const { return queue_; }
    const VXSocketAddress& server() const { return server_; }

    /// A "host:port" text as an address: numeric forms directly, names through the resolver
    /// (the first IPv4 result, else the first IPv6 one). Nothing for anything else.
    static std::optional<VXSocketAddress> resolve(std::string_view text);
    /// This host's own addresses of the wanted family, without loopback and link-local ones,
    /// repeats dropped, at most 4, each with `port`.
    static std::vector<VXSocketAddress> localCandidates(uint16_t port, bool ipv6);

private:
    struct FlowKey {
        VXSocketAddress remote;
        uint16_t id = 0;
        bool operator==(const FlowKey&) const = default;
    };
    struct FlowKeyHash {
        size_t operator()(const FlowKey& k) const noexcept {
            return std::hash<VXSocketAddress>()(k.remote) * 31 + k.id;
        }
    };
    struct HostFlow {
        std::shared_ptr<VXUDPSocket> sock;
        uint64_t lastUs = 0;
    };
    struct ClientFlow {
        uint16_t port = 0;
        uint64_t lastUs = 0;
    };

    VXRendezvousEndpoint(Side side, Bytes secret, VXSocketAddress server, bool hostRelay,
                         DispatchQueue& queue, Options options);

    template <typename F> auto onQueue(F f) const {
        if (queue_.isCurrent()) return f();
        return queue_.sync(f);
    }
    std::vector<VXRendezvous::RoomID> hostRooms() const;
    void sendAll(const VXRendezvousSession::Sends& sends);
    void report();
    void armTimer();
    void tick();
    void fromOutside(const VXSocketAddress& from, ByteSpan bytes);
    void fromQuicClient(const VXSocketAddress& from, ByteSpan bytes);
    HostFlow* openHostFlow(const FlowKey& key, uint64_t nowUs);
    void fromQuicServer(const FlowKey& key, const VXSocketAddress& from, ByteSpan bytes);
    void expireFlows(uint64_t nowUs);
    void closeHostFlow(HostFlow& flow);
    void sendFlow(uint16_t id, ByteSpan packet, const VXSocketAddress& to);

    const Side side_;
    DispatchQueue& queue_;
    const VXSocketAddress server_;
    const Bytes secret_;
    const bool hostRelay_;
    const std::shared_ptr<TimerClock> clock_;
    const std::function<uint64_t()> unixNow_;
    const CandidateSource candidates_;
    std::shared_ptr<VXUDPSocket> outer_;
    std::shared_ptr<VXUDPSocket> inner_;
    uint16_t localPort_ = 0;
    uint16_t loopbackPort_ = 0;
    std::unique_ptr<VXRendezvousSession> session_;
    TimerClock::Timer timer_;
    bool fastTimer_ = false;
    std::optional<VXRendezvousSession::State> reported_;
    bool started_ = false;
    bool closed_ = false;
    uint64_t lastLocalsUs_ = 0;
    Metrics m_;
    std::unordered_map<FlowKey, HostFlow, FlowKeyHash> hostFlows_;
    std::unordered_map<uint16_t, uint16_t> flowByPort_;
    std::unordered_map<uint16_t, ClientFlow> portByFlow_;
    uint16_t nextFlow_ = 1;
    // One framing buffer, reused for every relayed datagram.
    Bytes frame_;
};

} // namespace vx
