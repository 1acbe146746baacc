/*
 * Relays QUIC datagrams between loopback sockets and one outer socket, adding or stripping the
 * flow header, and drives the session that chooses the route. make() binds the sockets and builds
 * the session, and start() sends its first messages and arms the timer. From then on control
 * datagrams and ticks feed the session; its replies leave through sendAll(), its state changes
 * through report(), and armTimer() follows the tick rate it wants. The session, flow tables and
 * counters have no lock and rely on the queue to serialize access.
 */
#include "VXLink/VXRendezvousEndpoint.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "VXLink/VXPeerScope.h"
#include "VXWire/rendezvous/VXRendezvousGrant.h"
#include "platform/crypto/Random.h"

namespace vx {

namespace {

using Session = VXRendezvousSession;
using StateCase = VXRendezvousSession::State::Case;

// A stamp later than now gives 0: since(5, 8) is 0, not a wrapped value near 2^64 that would make
// a fresh flow look long idle.
uint64_t since(uint64_t nowUs, uint64_t thenUs) {
    return nowUs >= thenUs ? nowUs - thenUs : 0;
}

// The result refers to the caller's scratch, so it is valid only as long as scratch lives and is
// not overwritten.
const VXSocketAddress& loopbackAt(uint16_t port, VXSocketAddress& scratch) {
    static const uint8_t loopback[4] = {127, 0, 0, 1};
    scratch = *VXSocketAddress::make(ByteSpan(loopback, 4), port);
    return scratch;
}

bool isLoopbackV4(const VXSocketAddress& a) {
    auto ip = a.ip();
    return a.isIPv4() && ip[0] == 127 && ip[1] == 0 && ip[2] == 0 && ip[3] == 1;
}

// A random nonce from 1 to 2^64 - 1: never 0.
uint64_t randomNonce() {
    auto bytes = randomBytes(8);
    uint64_t value = loadLE64(bytes.data());
    // The remainder lies between 0 and 2^64 - 2, so adding 1 cannot overflow. The inputs 0 and
    // 2^64 - 1 both give 1.
    return value % UINT64_MAX + 1;
}

} // namespace

// An empty option selects the system default. time() returns -1 on failure, which would turn into
// a huge unsigned value, so it is clamped to 0.
VXRendezvousEndpoint::VXRendezvousEndpoint(Side side, Bytes secret, VXSocketAddress server,
                                           bool hostRelay, DispatchQueue& queue, Options options)
    : side_(side), queue_(queue), server_(server), secret_(std::move(secret)),
      hostRelay_(hostRelay),
      clock_(options.clock ? std::move(options.clock) : TimerClock::system(queue)),
      unixNow_(options.unixNow ? std::move(options.unixNow)
                               : [] { return uint64_t(std::max<time_t>(::time(nullptr), 0)); }),
      candidates_(options.candidates ? std::move(options.candidates) : localCandidates) {}

std::expected<std::shared_ptr<VXRendezvousEndpoint>, VXUDPSocket::Failure>
VXRendezvousEndpoint::make(Side side, Bytes secret, VXSocketAddress server, Session::Plan plan,
                           bool hostRelay, Session::Config config, DispatchQueue& queue,
                           Options options) {
    std::shared_ptr<VXRendezvousEndpoint> e(new VXRendezvousEndpoint(
        side, std::move(secret), server, hostRelay, queue, std::move(options)));
    // The endpoint owns its sockets, so their callbacks hold it weakly; a strong capture would
    // keep it alive forever.
    std::weak_ptr<VXRendezvousEndpoint> weak = e;
    // The server's address family decides the outer socket's family and also which local
    // candidates are collected.
    const bool ipv6 = !server.isIPv4();

    // The sockets read only once the session exists: a datagram that arrives meanwhile waits
    // in the system's buffer instead of meeting a half-built endpoint.
    auto outer = VXUDPSocket::make(ipv6, false, 0, queue);
    if (!outer) return std::unexpected(outer.error());
    e->outer_ = std::move(*outer);
    e->outer_->setDontFragment();
    e->localPort_ = e->outer_->localPort();

    std::vector<VXRendezvous::RoomID> rooms;
    // Only the client side gets an inner socket. On the host inner_ stays null, and loopback
    // sockets are made per flow in openHostFlow().
    if (side.isHost()) {
        rooms = e->hostRooms();
    } else {
        auto inner = VXUDPSocket::make(false, true, 0, queue);
        if (!inner) return std::unexpected(inner.error());
        e->inner_ = std::move(*inner);
        e->loopbackPort_ = e->inner_->localPort();
        // One push_back, not an assigned braced list: g++ 14 with the sanitizers reads that
        // list's copy as running past its one element (-Warray-bounds).
        rooms.push_back(
            VXRendezvous::roomID(e->secret_, VXRendezvous::clientWindow(e->unixNow_())));
    }
    // The candidates carry the outer socket's port, so that socket has to be bound before this
    // point.
    e->session_ = std::make_unique<Session>(
        side.isHost() ? VXRendezvous::Role::host : VXRendezvous::Role::client, std::move(rooms),
        server, e->candidates_(e->localPort_, ipv6), plan, hostRelay, config, randomNonce());
    e->outer_->startReceiving([weak](const VXSocketAddress& from, ByteSpan bytes) {
        if (auto self = weak.lock()) self->fromOutside(from, bytes);
    });
    if (e->inner_) {
        e->inner_->startReceiving([weak](const VXSocketAddress& from, ByteSpan bytes) {
            if (auto self = weak.lock()) self->fromQuicClient(from, bytes);
        });
    }
    return e;
}

// The endpoint can be destroyed without close(), so the ports are released here too. After close()
// the map is empty and nothing is removed twice.
VXRendezvousEndpoint::~VXRendezvousEndpoint() {
    timer_.cancel();
    for (auto& [key, flow] : hostFlows_)
        VXRelayedPorts::remove(flow.sock->localPort());
}

// The result depends on the current time, so tick() asks again and passes the new rooms to the
// session.
std::vector<VXRendezvous::RoomID> VXRendezvousEndpoint::hostRooms() const {
    return VXRendezvousGrant{secret_, {}, hostRelay_}.hostRooms(unixNow_());
}

void VXRendezvousEndpoint::start() {
    // The strong capture keeps the endpoint alive until the queued work has run.
    queue_.async([self = shared_from_this()] {
        if (self->closed_) return;
        const uint64_t now = self->clock_->nowUs();
        self->sendAll(self->session_->start(now));
        // make() has already collected the candidates, so the first refresh is due a full interval
        // from now.
        self->lastLocalsUs_ = now;
        self->report();
        self->armTimer();
    });
}

void VXRendezvousEndpoint::close() {
    queue_.async([self = shared_from_this()] {
        if (self->closed_) return;
        // Set first, so that handlers and ticks running later on the queue return early.
        self->closed_ = true;
        self->timer_.cancel();
        self->outer_->close();
        if (self->inner_) self->inner_->close();
        // Clearing the map alone would leave the ports listed in VXRelayedPorts.
        for (auto& [key, flow] : self->hostFlows_)
            self->closeHostFlow(flow);
        self->hostFlows_.clear();
        self->flowByPort_.clear();
        self->portByFlow_.clear();
    });
}

void VXRendezvousEndpoint::sendAll(const Session::Sends& sends) {
    for (const auto& s : sends)
        outer_->send(s.bytes, s.to);
}

void VXRendezvousEndpoint::report() {
    const auto& state = session_->state();
    // The first call reports in any case, since reported_ is still empty. The state is stored
    // before the callback runs, so a nested report() of the same state ends here.
    if (reported_ && *reported_ == state) return;
    reported_ = state;
    if (onState) onState(state);
}

void VXRendezvousEndpoint::armTimer() {
    if (closed_) return;
    const bool fast = session_->wantsFastTick();
    // A timer at the right rate is left running. This is called after each control datagram, and
    // restarting every time would keep pushing the next tick back.
    if (timer_ && fastTimer_ == fast) return;
    timer_.cancel();
    fastTimer_ = fast;
    std::weak_ptr<VXRendezvousEndpoint> weak = weak_from_this();
    timer_ = clock_->every(fast ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000),
                           [weak] {
                               if (auto self = weak.lock()) self->tick();
                           });
}

void VXRendezvousEndpoint::tick() {
    if (closed_) return;
    const uint64_t now = clock_->nowUs();
    // Rooms and local addresses are renewed before the session's own tick, so that tick already
    // works with the current ones.
    if (side_.isHost()) sendAll(session_->setRooms(hostRooms(), now));
    // 30,000,000 µs is 30 seconds. The port stays the same; only the machine's addresses may have
    // changed.
    if (since(now, lastLocalsUs_) >= localsRefreshUs) {
        lastLocalsUs_ = now;
        session_->setLocals(candidates_(localPort_, !server_.isIPv4()));
    }
    sendAll(session_->tick(now));
    expireFlows(now);
    // The session's tick can change both its state and the rate it wants, so these two come after
    // it.
    report();
    armTimer();
}

void VXRendezvousEndpoint::sendFlow(uint16_t id, ByteSpan packet, const VXSocketAddress& to) {
    // Framed in place in one reused buffer: the relay path makes no allocation per datagram.
    frame_.resize(VXRendezvous::Flow::headerLength + packet.size());
    // The high part of the id goes under the 0x40 marker and the low byte follows: id 0x0123
    // becomes 0x41 0x23. An id above 0x3FFF would spill into the marker's bits.
    frame_[0] = uint8_t(0x40 | (id >> 8));
    frame_[1] = uint8_t(id & 0xFF);
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!packet.empty())
        std::memcpy(frame_.data() + VXRendezvous::Flow::headerLength, packet.data(), packet.size());
    ++m_.packetsOut;
    m_.bytesOut += int64_t(packet.size());
    outer_->send(frame_, to);
}

void VXRendezvousEndpoint::fromOutside(const VXSocketAddress& from, ByteSpan bytes) {
    if (closed_) return;
    const uint64_t now = clock_->nowUs();
    // Control messages go to the session whatever their sender; the sender checks below cover flow
    // data only. The session may change state or tick rate in reply.
    if (VXRendezvous::isControl(bytes)) {
        sendAll(session_->receive(from, bytes, now));
        report();
        armTimer();
        return;
    }
    auto data = VXRendezvous::Flow::decode(bytes);
    if (!data) {
        ++m_.dropped;
        return;
    }
    VXSocketAddress scratch;
    const auto& state = session_->state();
    if (!side_.isHost()) {
        // Flow data counts only when it comes from the route in use: the peer's address when
        // direct, the server when relayed.
        const bool fromPath = (state.kind == StateCase::direct && from == state.address) ||
                              (state.kind == StateCase::relay && from == server_);
        // Flow ids are assigned in fromQuicClient(), so an id that is not in the table has no
        // local port to deliver to.
        auto entry = portByFlow_.find(data->flowID);
        if (!fromPath || entry == portByFlow_.end()) {
            ++m_.dropped;
            return;
        }
        // Incoming traffic also refreshes the flow, so one that mostly receives does not expire.
        entry->second.lastUs = now;
        ++m_.packetsIn;
        m_.bytesIn += int64_t(data->packet.size());
        inner_->send(data->packet, loopbackAt(entry->second.port, scratch));
        return;
    }
    const auto& peers = session_->peers();
    // Checked before any flow is opened, so an unknown sender cannot make the host create a socket
    // or evict another flow.
    const bool known = std::find(peers.begin(), peers.end(), from) != peers.end() ||
                       (from == server_ && session_->relayReady());
    if (!known) {
        ++m_.dropped;
        return;
    }
    // The id alone is not unique: each client counts its flows from 1, so two remotes can both use
    // id 1.
    const FlowKey key{from, data->flowID};
    HostFlow* flow = nullptr;
    if (auto found = hostFlows_.find(key); found != hostFlows_.end())
        flow = &found->second;
    else
        flow = openHostFlow(key, now);
    if (!flow) {
        ++m_.dropped;
        return;
    }
    flow->lastUs = now;
    ++m_.packetsIn;
    m_.bytesIn += int64_t(data->packet.size());
    // Sent from the flow's own socket, so the server's answer returns to that socket and its
    // callback knows the flow.
    flow->sock->send(data->packet, loopbackAt(side_.serverPort, scratch));
}

VXRendezvousEndpoint::HostFlow* VXRendezvousEndpoint::openHostFlow(const FlowKey& key,
                                                                   uint64_t nowUs) {
    // At 64 flows the one with the oldest lastUs makes room. The scan is linear but runs only when
    // the table is full.
    if (hostFlows_.size() >= maxHostFlows) {
        auto idlest = hostFlows_.begin();
        for (auto it = hostFlows_.begin(); it != hostFlows_.end(); ++it)
            if (it->second.lastUs < idlest->second.lastUs) idlest = it;
        closeHostFlow(idlest->second);
        hostFlows_.erase(idlest);
    }
    std::weak_ptr<VXRendezvousEndpoint> weak = weak_from_this();
    // The key is captured by value, so the callback does not depend on the flow's entry in the
    // map.
    auto sock = VXUDPSocket::make(false, true, 0, queue_,
                                  [weak, key](const VXSocketAddress& from, ByteSpan bytes) {
                                      if (auto self = weak.lock())
                                          self->fromQuicServer(key, from, bytes);
                                  });
    // A flow evicted above stays closed even when the new socket cannot be made.
    if (!sock) return nullptr;
    // Listed before the caller sends the first datagram, so the server already finds the port
    // there when that datagram arrives.
    VXRelayedPorts::insert((*sock)->localPort());
    ++m_.flowsOpened;
    auto [it, inserted] = hostFlows_.emplace(key, HostFlow{std::move(*sock), nowUs});
    // Rehashing an unordered_map does not move its elements, so the pointer holds until this entry
    // is erased.
    return &it->second;
}

void VXRendezvousEndpoint::fromQuicServer(const FlowKey& key, const VXSocketAddress& from,
                                          ByteSpan bytes) {
    // Only the local QUIC server may answer through a flow's socket. Other senders are ignored
    // without raising the dropped count.
    if (closed_ || !isLoopbackV4(from) || from.port() != side_.serverPort) return;
    if (auto flow = hostFlows_.find(key); flow != hostFlows_.end())
        flow->second.lastUs = clock_->nowUs();
    // The key holds both the remote address and the flow id, so sending needs no table entry.
    sendFlow(key.id, bytes, key.remote);
}

void VXRendezvousEndpoint::fromQuicClient(const VXSocketAddress& from, ByteSpan bytes) {
    const auto& state = session_->state();
    // Until the session has a direct or relayed route there is nowhere to send. The datagram is
    // dropped, and QUIC's own loss recovery has to cover it.
    const bool usable = state.kind == StateCase::direct || state.kind == StateCase::relay;
    if (closed_ || !isLoopbackV4(from) || !usable) {
        ++m_.dropped;
        return;
    }
    const VXSocketAddress to = state.kind == StateCase::direct ? state.address : server_;
    uint16_t id = 0;
    if (auto known = flowByPort_.find(from.port()); known != flowByPort_.end()) {
        id = known->second;
    } else {
        id = nextFlow_;
        // Ids run from 1 to maxID and then start at 1 again, so 0 is never assigned.
        nextFlow_ = nextFlow_ >= VXRendezvous::Flow::maxID ? 1 : uint16_t(nextFlow_ + 1);
        // After a wrap the id may still belong to an older port. That port's entry goes, or two
        // ports would send under one id while replies reached only the newer.
        if (auto older = portByFlow_.find(id); older != portByFlow_.end())
            flowByPort_.erase(older->second.port);
        flowByPort_[from.port()] = id;
        ++m_.flowsOpened;
    }
    // Written for each datagram: it records a new flow and refreshes the idle time of a known one.
    portByFlow_[id] = ClientFlow{from.port(), clock_->nowUs()};
    sendFlow(id, bytes, to);
}

void VXRendezvousEndpoint::closeHostFlow(HostFlow& flow) {
    // Delisted before the socket closes, since the system may then give the port to an unrelated
    // socket. The caller still has to erase the map entry.
    VXRelayedPorts::remove(flow.sock->localPort());
    flow.sock->close();
}

void VXRendezvousEndpoint::expireFlows(uint64_t nowUs) {
    for (auto it = hostFlows_.begin(); it != hostFlows_.end();) {
        // The limit is 60 seconds, inclusive: a flow last used at 5,000,000 µs stays at 64,999,999
        // and goes at 65,000,000. Checks happen on ticks, so removal can come slightly later.
        if (since(nowUs, it->second.lastUs) >= flowIdleUs) {
            closeHostFlow(it->second);
            it = hostFlows_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = portByFlow_.begin(); it != portByFlow_.end();) {
        if (since(nowUs, it->second.lastUs) >= flowIdleUs) {
            // The port's entry is erased only while it still names this id, so a mapping to
            // another id survives.
            if (auto p = flowByPort_.find(it->second.port);
                p != flowByPort_.end() && p->second == it->first)
                flowByPort_.erase(p);
            it = portByFlow_.erase(it);
        } else {
            ++it;
        }
    }
}

VXRendezvousSession::State VXRendezvousEndpoint::state() const {
    // The lambda returns a copy, so the caller holds no reference into the session once off the
    // queue.
    return onQueue([this] { return session_->state(); });
}

VXRendezvousEndpoint::Metrics VXRendezvousEndpoint::metrics() const {
    return onQueue([this] {
        Metrics m = m_;
        // The open flow count and the session's statistics are filled into the copy at read time;
        // m_ itself does not keep them up to date.
        m.flowsOpen = int64_t(side_.isHost() ? hostFlows_.size() : portByFlow_.size());
        m.session = session_->stats();
        return m;
    });
}

std::vector<VXSocketAddress> VXRendezvousEndpoint::peers() const {
    return onQueue([this] { return session_->peers(); });
}

std::optional<VXSocketAddress> VXRendezvousEndpoint::observed() const {
    return onQueue([this] { return session_->observed(); });
}

std::optional<VXSocketAddress> VXRendezvousEndpoint::resolve(std::string_view text) {
    if (auto literal = VXSocketAddress::parse(text)) return literal;
    // The last colon separates the port, so "relay:4500" gives "relay" and "4500". A leading colon
    // would leave an empty host and is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto portText = text.substr(colon + 1);
    // At most five digits keeps the value at or below 99999, which fits an unsigned; the range
    // check below then refuses 65536 and up.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned port = 0;
    std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (port > 65535) return std::nullopt;
    const std::string host(text.substr(0, colon));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    // This call blocks until the lookup ends, so on the endpoint's queue it would hold up
    // relaying.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
    std::optional<VXSocketAddress> v4, v6;
    for (auto* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && !v4) {
            // sin_addr is already in network byte order, so its four bytes can be passed on as
            // they lie in memory.
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            v4 = VXSocketAddress::make(ByteSpan(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4),
                                       uint16_t(port));
        } else if (a->ai_family == AF_INET6 && !v6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            v6 = VXSocketAddress::make(
                ByteSpan(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16), uint16_t(port));
        }
    }
    ::freeaddrinfo(list);
    return v4 ? v4 : v6;
}

std::vector<VXSocketAddress> VXRendezvousEndpoint::localCandidates(uint16_t port, bool ipv6) {
    // Parsed once, on the first call, and then shared by later ones.
    static const std::vector<VXNetPrefix> excluded = [] {
        std::vector<VXNetPrefix> list;
        for (const char* text : {"127.0.0.0/8", "169.254.0.0/16", "::1/128", "fe80::/10"})
            list.push_back(*VXNetPrefix::parse(text));
        return list;
    }();
    std::vector<VXSocketAddress> out;
    for (const auto& prefix : VXPeerScopes::localPrefixes()) {
        // A 16-byte prefix is IPv6 and is kept only when IPv6 is wanted; other lengths are kept
        // only when it is not.
        if ((prefix.bytes.size() == 16) != ipv6) continue;
        if (std::any_of(excluded.begin(), excluded.end(),
                        [&](const VXNetPrefix& x) { return x.contains(prefix.bytes); }))
            continue;
        auto address = VXSocketAddress::make(prefix.bytes, port);
        if (!address || std::find(out.begin(), out.end(), *address) != out.end()) continue;
        out.push_back(*address);
        // Only accepted addresses count towards the limit, so excluded and repeated ones use up no
        // place.
        if (out.size() == 4) break;
    }
    return out;
}

} // namespace vx
