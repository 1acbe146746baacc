/*
 * Accepts QUIC connections on one UDP port and hands each datagram to the connection that owns its
 * destination id. receive() looks ids up in routes_; what it does not find passes screenNew(),
 * which answers with a Retry or queues the datagram, and admitNewcomers() later turns queued ones
 * into connections through acceptNew(), a bounded number per task. live_ is what counts against
 * the connection limit, while routes_ and retiring_ can keep a retired connection reachable for
 * its late packets. create() binds the sockets, start() begins receiving, and stop() is final.
 */
#include "platform/quic/QuicServerEndpoint.h"

#include <arpa/inet.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/post.hpp>

#include <algorithm>
#include <ctime>
#include <optional>

#include "base/SystemErrorText.h"
#include "platform/crypto/Random.h"
#include "platform/quic/VXQuicTrace.h"

namespace vx {

namespace {

// Port 0 passes through unchanged and makes bind() choose a free port.
QuicAddress anyAddress(int family, bool loopback, uint16_t port) {
    QuicAddress a;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        v4->sin_port = htons(port);
        a.length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
        v6->sin6_port = htons(port);
        a.length = sizeof(sockaddr_in6);
    }
    return a;
}

// Application error code sent to every connection when the endpoint is evicting a stranger.
constexpr uint64_t kEvictedClose = 0x2;

// How long a Retry token is good for: a round trip, with room for a slow path.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// Retry tokens are stamped and checked with this same clock, so a change of the wall clock neither
// expires nor revives them. 2 s and 5 ns give 2000000005.
ngtcp2_tstamp nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ngtcp2_tstamp(ts.tv_sec) * NGTCP2_SECONDS + ngtcp2_tstamp(ts.tv_nsec);
}

} // namespace

// newcomers_ is built from params_, not from the moved-from argument, so params_ has to be
// declared before newcomers_.
QuicServerEndpoint::QuicServerEndpoint(DispatchQueue& queue, QuicServerParameters params)
    : queue_(queue), params_(std::move(params)),
      newcomers_(params_.waitingNewcomers, params_.newcomerMaxWait) {}

QuicServerEndpoint::~QuicServerEndpoint() {
    // Connections first, while the sockets can still carry their CONNECTION_CLOSE.
    routes_.clear();
    // The containers share ownership of the connections; as long as one still holds a connection,
    // its destructor has not run.
    retiring_.clear();
    live_.clear();
    for (auto& s : sockets_)
        s->close();
}

std::expected<std::shared_ptr<QuicServerEndpoint>, std::string>
QuicServerEndpoint::create(DispatchQueue& queue, uint16_t port, QuicServerParameters params) {
    if (!params.identity) return std::unexpected(std::string("identidade TLS: nenhuma"));
    auto tls = QuicTlsContext::server(*params.identity, params.transport.alpn);
    if (!tls) return std::unexpected(tls.error());
    std::shared_ptr<QuicServerEndpoint> e(new QuicServerEndpoint(queue, std::move(params)));
    e->tls_ = *tls;
    // A fresh secret for each endpoint: a Retry token verifies only at the endpoint that issued
    // it, and none outlives a restart.
    randomFill(e->retrySecret_);
    const bool loopback = e->params_.loopbackOnly;
    const int rcvbuf = e->params_.transport.socketReceiveBuffer;

    auto v4 = std::make_shared<QuicUdpSocket>(queue.context());
    if (auto ec = v4->bind(anyAddress(AF_INET, loopback, port), rcvbuf)) {
        return std::unexpected("porta UDP " + std::to_string(port) + ": " + systemErrorText(ec));
    }
    // Read back from the socket because `port` may be 0; the IPv6 socket must then bind the number
    // the kernel chose, not another free one.
    e->port_ = v4->localAddress().port();
    e->sockets_.push_back(v4);
    // IPv6 on the same port when the host has it; its absence is no failure.
    auto v6 = std::make_shared<QuicUdpSocket>(queue.context());
    if (auto ec = v6->bind(anyAddress(AF_INET6, loopback, e->port_), rcvbuf)) {
        VXQuic::log([&] {
            return "servidor: sem IPv6 na porta " + std::to_string(e->port_) + ": " +
                   systemErrorText(ec);
        });
    } else {
        e->sockets_.push_back(v6);
    }
    return e;
}

void QuicServerEndpoint::start() {
    if (started_ || stopped_) return;
    started_ = true;
    // The sockets belong to the endpoint and keep these callbacks, so a strong reference here
    // would form a cycle and neither would be freed. The same holds for each socket and its own
    // receive callback.
    std::weak_ptr<QuicServerEndpoint> weak = weak_from_this();
    for (auto& socket : sockets_) {
        std::weak_ptr<QuicUdpSocket> weakSocket = socket;
        socket->reportArrivalTimes();
        socket->startReceiving(
            [weak, weakSocket](const QuicDatagramIn& in) {
                auto self = weak.lock();
                auto s = weakSocket.lock();
                if (self && s) self->receive(s, in);
            },
            [weak] {
                if (auto self = weak.lock()) self->scheduleNewcomers();
            },
            nullptr,
            [weak](std::error_code ec) {
                auto self = weak.lock();
                if (!self || self->stopped_ || self->failed_) return;
                // With two sockets failing, onFailed still runs once.
                self->failed_ = true;
                if (self->onFailed) self->onFailed(ec);
            });
    }
    // post() never runs the task inline, so onReady does not fire from within start().
    asio::post(queue_.context(), [weak] {
        auto self = weak.lock();
        if (self && !self->stopped_ && self->onReady) self->onReady(self->port_);
    });
}

void QuicServerEndpoint::stop(uint64_t appErrorCode) {
    if (stopped_) return;
    // Set first, because the other methods and the posted tasks test it: from here on receive()
    // ignores packets, associate() adds no routes and retire() starts no timers.
    stopped_ = true;
    // Each connection closes from a queue task of its own, never inside packet processing that
    // may be under way now; the sockets close after them, so their CONNECTION_CLOSE goes out.
    for (auto& c : live_)
        c->close(appErrorCode);
    // Holds a strong reference, unlike the other tasks, so the endpoint lives until its sockets
    // are closed.
    asio::post(queue_.context(), [self = shared_from_this()] {
        for (auto& [c, timer] : self->retiring_)
            timer.cancel();
        self->retiring_.clear();
        self->live_.clear();
        self->routes_.clear();
        for (auto& s : self->sockets_)
            s->close();
    });
}

// Retired connections are not counted, even while routes still lead to them.
size_t QuicServerEndpoint::connectionCount() const {
    return live_.size();
}

void QuicServerEndpoint::receive(const std::shared_ptr<QuicUdpSocket>& socket,
                                 const QuicDatagramIn& in) {
    if (stopped_) return;
    ngtcp2_version_cid vc;
    // Packets with a short header do not carry the length of their destination id, so the decoder
    // must be told the length this server gives its ids.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, in.data, in.size, kQuicServerCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // Only to datagrams as large as a first Initial must be: no amplification for spoofers.
        if (in.size >= 1200) negotiateVersion(socket, in, vc);
        return;
    }
    if (rv != 0) return;
    // Looked up by id and not by address, so a client whose address changes still reaches its
    // connection.
    auto it = routes_.find(QuicCidKey(vc.dcid, vc.dcidlen));
    if (it != routes_.end()) {
        auto connection = it->second; // the packet may end it
        connection->receive(in);
        return;
    }
    screenNew(socket, in);
}

void QuicServerEndpoint::screenNew(const std::shared_ptr<QuicUdpSocket>& socket,
                                   const QuicDatagramIn& in) {
    ngtcp2_pkt_hd header;
    // Anything but an acceptable first Initial (short packets, unknown ids, padding too short)
    // is dropped without a word.
    if (ngtcp2_accept(&header, in.data, in.size) != 0) return;
    // A Retry costs one small packet and keeps nothing: it goes at once.
    const auto token = ngcompat::token(header);
    // The first byte only tells what the token claims to be; acceptNew() verifies it. An empty
    // token is ruled out before that byte is read.
    const bool tokenless = header.type != NGTCP2_PKT_INITIAL || token.empty() ||
                           token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
    if (tokenless && wantsRetry()) {
        sendRetry(socket, in, header);
        return;
    }
    // The queue remembers a socket by its index, which stays valid because sockets_ is filled in
    // create() and not changed afterwards.
    const size_t index =
        size_t(std::find(sockets_.begin(), sockets_.end(), socket) - sockets_.begin());
    if (index >= sockets_.size()) return;
    if (!newcomers_.push(in, index, nowNs())) {
        // Larger than any first datagram seen in practice; it waits for nothing only when
        // nobody else does.
        if (newcomers_.empty()) acceptNew(socket, in);
        return;
    }
    scheduleNewcomers();
}

void QuicServerEndpoint::scheduleNewcomers() {
    // admitting_ keeps at most one task pending: ten first datagrams in one burst post a single
    // admitNewcomers().
    if (admitting_ || stopped_ || newcomers_.empty()) return;
    admitting_ = true;
    // A task of its own, behind the reads that are due: the sockets get a turn between two
    // turns of handshakes.
    std::weak_ptr<QuicServerEndpoint> weak = weak_from_this();
    asio::post(queue_.context(), [weak] {
        if (auto self = weak.lock()) self->admitNewcomers();
    });
}

void QuicServerEndpoint::admitNewcomers() {
    // Cleared before the work, or the scheduleNewcomers() at the end would return at once and
    // leave the rest of the queue waiting.
    admitting_ = false;
    if (stopped_) return;
    auto self = shared_from_this();
    size_t made = 0;
    // At least one, so that a setting of 0 still makes progress. With 4, a turn ends after 4 new
    // connections or 16 datagrams looked at, whichever comes first.
    const size_t turn = std::max<size_t>(params_.handshakesPerTurn, 1);
    // Retries and refusals are cheap; the bound on them only keeps a turn short.
    for (size_t seen = 0; made < turn && seen < 4 * turn; ++seen) {
        const auto* entry = newcomers_.front(nowNs());
        if (!entry) break;
        // The datagram is taken from the queued entry, so pop() waits until receive() or
        // acceptNew() is done with it.
        const QuicDatagramIn in = entry->datagram();
        auto socket = sockets_[entry->socket];
        // An earlier copy of the same first datagram may have made its connection meanwhile.
        ngtcp2_version_cid vc;
        if (ngtcp2_pkt_decode_version_cid(&vc, in.data, in.size, kQuicServerCidLength) == 0) {
            if (auto it = routes_.find(QuicCidKey(vc.dcid, vc.dcidlen)); it != routes_.end()) {
                // A copy of the pointer, since handling the packet may remove the route and with
                // it an owner.
                auto connection = it->second;
                connection->receive(in);
                newcomers_.pop();
                continue;
            }
        }
        if (acceptNew(socket, in)) ++made;
        newcomers_.pop();
        // Making a connection can lead to stop(), after which no other newcomer may be admitted.
        if (stopped_) return;
    }
    // What is left gets a new task behind the reads that came due meanwhile.
    scheduleNewcomers();
}

// True only when a connection was made, which is what admitNewcomers() counts against its turn.
// Each refusal, Retry or failure returns false, and the caller drops the datagram.
bool QuicServerEndpoint::acceptNew(const std::shared_ptr<QuicUdpSocket>& socket,
                                   const QuicDatagramIn& in) {
    ngtcp2_pkt_hd header;
    if (ngtcp2_accept(&header, in.data, in.size) != 0) return false;
    std::optional<ngtcp2_cid> retried; // the client's first destination id, behind a Retry
    const auto token = ngcompat::token(header);
    if (header.type == NGTCP2_PKT_INITIAL && !token.empty() &&
        token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid original;
        // The token is bound to the version, the client's address and the id the Retry gave out,
        // which the client now uses as its destination. Success therefore shows that the client
        // receives packets at that address, and recovers the destination id it first chose.
        if (ngtcp2_crypto_verify_retry_token(&original, token.data(), token.size(),
                                             retrySecret_.data(), retrySecret_.size(),
                                             header.version, in.remote->get(), in.remote->length,
                                             &header.dcid, kRetryTokenLifetime, nowNs()) != 0) {
            // Stale, forged or from another address: the client starts over.
            refuse(socket, in, header, NGTCP2_INVALID_TOKEN);
            return false;
        }
        // QUIC makes the server repeat this first id in its transport parameters, so the
        // connection needs it besides the current one.
        retried = original;
    } else if (wantsRetry()) {
        // Other tokens (ours of NEW_TOKEN carry nothing) prove nothing either.
        sendRetry(socket, in, header);
        return false;
    }
    // Comes after the token check, so a datagram with a bad token cannot push out an existing
    // connection.
    if (!makeRoom()) {
        refuse(socket, in, header, NGTCP2_CONNECTION_REFUSED);
        return false;
    }
    auto made = QuicConnection::accept(queue_, shared_from_this(), socket, params_, tls_, in,
                                       header, retried ? &*retried : nullptr);
    if (!made) {
        VXQuic::log([&] { return "servidor: conexão recusada: " + made.error(); });
        return false;
    }
    auto connection = *made;
    // Listed before its first packet is handled: should that packet end the connection, retire()
    // finds it here to erase. The local pointer keeps it alive through the call.
    live_.push_back(connection);
    VXQuic::log([&] {
        return "servidor: conexão nova de " + in.remote->text() +
               "; conexões=" + std::to_string(live_.size());
    });
    connection->receive(in);
    return true;
}

// True when a newcomer may be added, if need be after closing one unauthenticated connection.
bool QuicServerEndpoint::makeRoom() {
    if (live_.size() < std::max<size_t>(params_.maxConnections, 1)) return true;
    std::vector<std::shared_ptr<QuicConnection>> open;
    std::vector<EvictionCandidate> candidates;
    open.reserve(live_.size());
    candidates.reserve(live_.size());
    for (auto& c : live_) {
        // An ended connection still fills a place in live_, but closing it again would gain
        // nothing.
        if (c->ended_) continue;
        // Both vectors grow together, so an index into candidates names the same connection in
        // open.
        open.push_back(c);
        candidates.push_back({c->remoteAddress(), c->hasAuthenticatedFlow(), c->isQuiet()});
    }
    std::optional<size_t> chosen;
    if (chooseEvictee) {
        chosen = chooseEvictee(candidates);
    } else {
        // The oldest connection that nobody authenticated makes way, one that has been quiet
        // since its handshake first; proven ones are kept.
        for (const bool quietOnly : {true, false}) {
            // live_ is in order of arrival, so the first hit is the oldest. Given an authenticated
            // connection, a busy stranger and a quiet stranger, the first pass picks the quiet
            // one; without it, the second pass picks the busy one.
            for (size_t i = 0; i < candidates.size() && !chosen; ++i)
                if (!candidates[i].authenticated && (candidates[i].quiet || !quietOnly)) chosen = i;
        }
    }
    // Also checks the answer of chooseEvictee: an index out of range or an authenticated
    // connection means that nobody is closed and the newcomer is refused.
    if (!chosen || *chosen >= open.size() || candidates[*chosen].authenticated) return false;
    auto victim = open[*chosen];
    VXQuic::log([&] { return "servidor: conexões demais; fechando " + victim->remoteEndpoint(); });
    const ngcompat::CloseError cc = ngcompat::applicationClose(kEvictedClose);
    victim->fail({QuicError::Kind::cancelled, kEvictedClose, "conexões demais"}, &cc);
    // Counted again, not assumed: the place is free only if failing the victim has already taken
    // it out of live_. With a limit of 8, that leaves 7 and the newcomer fits.
    return live_.size() < params_.maxConnections;
}

// Unauthenticated connections that have not ended are the measure of load. With a threshold of 3,
// two of them let newcomers straight in and the third turns Retry on; a threshold of 0 demands it
// of everybody.
bool QuicServerEndpoint::wantsRetry() const {
    size_t strangers = 0;
    for (const auto& c : live_) {
        if (!c->ended_ && !c->hasAuthenticatedFlow()) ++strangers;
    }
    return strangers >= params_.retryFromUnauthenticated;
}

void QuicServerEndpoint::sendRetry(const std::shared_ptr<QuicUdpSocket>& socket,
                                   const QuicDatagramIn& in, const ngtcp2_pkt_hd& header) {
    ngtcp2_cid scid;
    scid.datalen = kQuicServerCidLength;
    // The client must address its next Initial to this new id, and the token is bound to it, so
    // the server need not remember the exchange. It has the usual server length so that receive()
    // decodes it like the others.
    randomFill(std::span<uint8_t>(scid.data, scid.datalen));
    uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    auto tokenLength = ngtcp2_crypto_generate_retry_token(
        token, retrySecret_.data(), retrySecret_.size(), header.version, in.remote->get(),
        in.remote->length, &scid, &header.dcid, nowNs());
    // A failure is silent; a client that hears nothing sends its Initial again.
    if (tokenLength < 0) return;
    uint8_t buf[kQuicMaxUdpPayload];
    // The ids swap roles in a reply: the client's source id becomes the destination.
    auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, header.version, &header.scid, &scid,
                                       &header.dcid, token, size_t(tokenLength));
    if (n > 0) socket->send(in.local, *in.remote, buf, size_t(n));
}

// Closes without creating a connection. The client's own destination id is passed as the source,
// since the keys protecting Initial packets derive from it.
void QuicServerEndpoint::refuse(const std::shared_ptr<QuicUdpSocket>& socket,
                                const QuicDatagramIn& in, const ngtcp2_pkt_hd& header,
                                uint64_t errorCode) {
    uint8_t buf[kQuicMaxUdpPayload];
    auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, header.version, &header.scid,
                                                  &header.dcid, errorCode, nullptr, 0);
    // Passing in.local makes the reply leave from the address the client wrote to, the one it
    // expects an answer from.
    if (n > 0) socket->send(in.local, *in.remote, buf, size_t(n));
}

void QuicServerEndpoint::negotiateVersion(const std::shared_ptr<QuicUdpSocket>& socket,
                                          const QuicDatagramIn& in, const ngtcp2_version_cid& vc) {
    uint8_t buf[kQuicMaxUdpPayload];
    uint8_t unused = 0;
    // Fills the bits of the first byte that version negotiation leaves unused.
    randomFill(std::span<uint8_t>(&unused, 1));
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The client's ids are echoed, swapped, with the lengths it sent, as another version may use
    // ids of other lengths than this server's.
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                  vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) socket->send(in.local, *in.remote, buf, size_t(n));
}

void QuicServerEndpoint::associate(const QuicCidKey& id,
                                   const std::shared_ptr<QuicConnection>& connection) {
    // One connection can hold several ids, and a repeated id goes to the latest caller. After
    // stop() a new route would keep its connection alive past the teardown.
    if (!stopped_) routes_[id] = connection;
}

void QuicServerEndpoint::dissociate(const QuicCidKey& id) {
    routes_.erase(id);
}

// Gives up the connection's place in live_ at once but keeps its routes for `after`, so late
// packets still reach it and are not screened as newcomers.
void QuicServerEndpoint::retire(const std::shared_ptr<QuicConnection>& connection,
                                std::chrono::nanoseconds after) {
    std::erase(live_, connection);
    // The task posted by stop() clears the routes and the retiring list itself.
    if (stopped_) return;
    std::weak_ptr<QuicServerEndpoint> weak = weak_from_this();
    // The raw pointer serves only for comparison and is not dereferenced. retiring_ owns the
    // connection until this runs, so no other connection can take over its address before then.
    auto drop = [weak, raw = connection.get()] {
        auto self = weak.lock();
        if (!self) return;
        std::erase_if(self->routes_,
                      [raw](const auto& entry) { return entry.second.get() == raw; });
        std::erase_if(self->retiring_,
                      [raw](const auto& entry) { return entry.first.get() == raw; });
    };
    if (after.count() <= 0) {
        // Not now: the connection may be in the middle of handling a packet routed here.
        asio::post(queue_.context(), drop);
        // The empty timer only fills the pair; the entry is there to keep the connection alive
        // until the posted task runs.
        retiring_.emplace_back(connection, DispatchTimer());
        return;
    }
    // The cast rounds down to whole microseconds: 1500 ns becomes 1 µs.
    auto timer = queue_.after(std::chrono::duration_cast<std::chrono::microseconds>(after), drop);
    retiring_.emplace_back(connection, timer);
}

void QuicServerEndpoint::flowOpened(const std::shared_ptr<QuicFlow>& flow) {
    // Without a handler nothing here keeps the flow.
    if (onFlow) onFlow(flow);
}

} // namespace vx
