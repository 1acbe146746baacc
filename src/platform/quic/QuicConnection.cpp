#include "platform/quic/QuicConnection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/post.hpp>
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "base/SystemErrorText.h"
#include "platform/crypto/Random.h"
#include "platform/quic/QuicCloseReason.h"
#include "platform/quic/QuicEarlyProbe.h"
#include "platform/quic/QuicServerEndpoint.h"
#include "platform/quic/VXQuicTrace.h"

namespace vx {

namespace {

// Bit 1 of a stream id: set for unidirectional streams.
bool isUnidirectional(int64_t streamId) {
    return (streamId & 0x2) != 0;
}

ngtcp2_tstamp nowNs() {
    return QuicConnectionClock::monotonicNow();
}

// Connection ids and reset tokens must be unguessable: the crypto layer's fill, which never
// hands back bytes its generator failed to make.
void randomBytes(uint8_t* out, size_t size) {
    randomFill(std::span<uint8_t>(out, size));
}

ngtcp2_cid randomCid(size_t length) {
    ngtcp2_cid cid{};
    cid.datalen = length;
    randomBytes(cid.data, length);
    return cid;
}

// ngtcp2 1.x's BBR is the second version: there both names run it.
ngtcp2_cc_algo ccAlgorithm(QuicCongestionControl cc) {
    switch (cc) {
    case QuicCongestionControl::bbr:
        return NGTCP2_CC_ALGO_BBR;
    case QuicCongestionControl::reno:
        return NGTCP2_CC_ALGO_RENO;
    case QuicCongestionControl::bbr2:
        return ngcompat::kBbr2;
    case QuicCongestionControl::cubic:
        break;
    }
    return NGTCP2_CC_ALGO_CUBIC;
}

size_t varintLength(uint64_t v) {
    if (v < 64) return 1;
    if (v < 16384) return 2;
    if (v < (uint64_t(1) << 30)) return 4;
    return 8;
}

ngtcp2_duration toNs(std::chrono::nanoseconds d) {
    return ngtcp2_duration(d.count());
}

// Packets written per flush before the queue gets a turn for other work (reads, timers).
constexpr int kPacketsPerFlush = 256;
// Stream data vectors handed to one write.
constexpr size_t kMaxVecs = 16;

// Every QUIC v1 packet protection (AES-GCM, ChaCha20-Poly1305) adds this tag.
constexpr size_t kAeadTagLength = 16;

// Application error code sent when the endpoint closes a connection that never authenticated.
constexpr uint64_t kUnauthenticatedClose = 0x1;

} // namespace

size_t quicUsableDatagramSize(size_t udpPayload, size_t dcidLength, uint64_t maxDatagramFrame) {
    // The largest payload d with varint(d) + d <= budget (the length field grows with d).
    auto largest = [](uint64_t budget) -> uint64_t {
        uint64_t best = 0;
        for (uint64_t v : {1, 2, 4, 8}) {
            if (budget <= v) continue;
            uint64_t d = budget - v;
            if (varintLength(d) <= v) best = std::max(best, d);
        }
        return best;
    };
    // Short header: first byte, destination connection id, packet number (assume the longest,
    // 4 bytes); then the AEAD tag; then the DATAGRAM frame's type byte and its length.
    const size_t fixed = 1 + dcidLength + 4 + kAeadTagLength + 1;
    if (udpPayload <= fixed || maxDatagramFrame <= 1) return 0;
    // The peer's limit counts the whole frame: type byte, length and data.
    return size_t(std::min(largest(udpPayload - fixed), largest(maxDatagramFrame - 1)));
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks: each forwards to the connection and returns 0.

struct QuicConnection::Callbacks {
    static QuicConnection* self(void* user) { return static_cast<QuicConnection*>(user); }

    static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<QuicConnection*>(ref->user_data)->conn_;
    }
    static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                              const uint8_t* data, size_t size, void* user, void*) {
        self(user)->onStreamData(id, flags, data, size);
        return 0;
    }
    static int streamOpen(ngtcp2_conn*, int64_t id, void* user) {
        self(user)->onStreamOpen(id);
        return 0;
    }
    static int streamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user,
                           void*) {
        self(user)->onStreamClose(id, flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET, code);
        return 0;
    }
    static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
        self(user)->onStreamReset(id, code);
        return 0;
    }
    static int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t size, void* user,
                               void*) {
        self(user)->onStreamAcked(id, offset, size);
        return 0;
    }
    static int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t size, void* user) {
        self(user)->onDatagram(data, size);
        return 0;
    }
    static int handshakeCompleted(ngtcp2_conn*, void* user) {
        self(user)->onHandshakeCompleted();
        return 0;
    }
    static int extendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* user) {
        self(user)->scheduleFlush();
        return 0;
    }
    static int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
        auto* c = self(user);
        if (auto it = c->streams_.find(id); it != c->streams_.end()) it->second->blocked_ = false;
        c->scheduleFlush();
        return 0;
    }
    static void rand(uint8_t* dest, size_t size, const ngtcp2_rand_ctx*) {
        randomBytes(dest, size);
    }
    static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length,
                               void* user) {
        *cid = randomCid(length);
        randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        self(user)->addConnectionId(*cid);
        return 0;
    }
    static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
        self(user)->removeConnectionId(*cid);
        return 0;
    }
};

// ---------------------------------------------------------------------------------------------
// Making connections.

QuicConnection::QuicConnection(DispatchQueue& queue, bool server, QuicTransport transport)
    : queue_(queue), server_(server), transport_(std::move(transport)), timer_(queue.context()) {
    binding_.ref.get_conn = &Callbacks::getConn;
    binding_.ref.user_data = this;
    binding_.verify = &verify_;
}

QuicConnection::~QuicConnection() {
    // Released while still open: tell the peer rather than leave it to its idle timeout.
    if (conn_ && !ended_ && !ngcompat::closingOrDraining(conn_) && socket_ && socket_->isOpen()) {
        const ngcompat::CloseError cc = ngcompat::applicationClose(0);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        std::vector<uint8_t> buf(kQuicMaxUdpPayload);
        auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf.data(),
                                                    buf.size(), &cc, clock());
        if (n > 0) {
            auto local = QuicAddress::from(ps.path.local.addr, ps.path.local.addrlen);
            auto remote = QuicAddress::from(ps.path.remote.addr, ps.path.remote.addrlen);
            socket_->send(&local, remote, buf.data(), size_t(n));
        }
    }
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (!server_ && socket_) socket_->close();
    // Nobody listens any more: the flows end silently, and let go of their owner's handlers.
    auto drop = [](const std::shared_ptr<QuicFlow>& f) {
        f->closed_ = true;
        f->closedNotified_ = true;
        f->onReceive = nullptr;
        f->onClosed = nullptr;
        f->chunks_.clear();
    };
    for (auto& [id, f] : streams_)
        drop(f);
    for (auto& f : unopened_)
        drop(f);
    if (datagramFlow_) drop(datagramFlow_);
}

std::shared_ptr<QuicConnection> QuicConnection::connect(DispatchQueue& queue, std::string host,
                                                        uint16_t port, QuicClientParameters params,
                                                        QuicHostKeyCheck verify) {
    std::shared_ptr<QuicConnection> c(new QuicConnection(queue, false, params.transport));
    c->host_ = std::move(host);
    c->port_ = port;
    c->loopbackOnly_ = params.loopbackOnly;
    c->localAddress_ = std::move(params.localAddress);
    c->keepAlive_ = params.keepAlive;
    c->verify_ = std::move(verify);
    return c;
}

void QuicConnection::start() {
    if (server_ || started_) return;
    started_ = true;
    std::weak_ptr<QuicConnection> weak = weak_from_this();
    if (auto literal = QuicAddress::parse(host_, port_)) {
        // Still from a queue task of its own: the owner sees no callback inside start().
        asio::post(queue_.context(), [weak, address = *literal] {
            if (auto self = weak.lock()) self->beginClient(address);
        });
        return;
    }
    resolver_ = std::make_unique<asio::ip::udp::resolver>(queue_.context());
    resolver_->async_resolve(
        host_, std::to_string(port_),
        [weak](const std::error_code& ec, asio::ip::udp::resolver::results_type results) {
            auto self = weak.lock();
            if (!self || self->ended_) return;
            if (ec) {
                self->fail({QuicError::Kind::network, 0,
                            "não consegui resolver " + self->host_ + ": " + systemErrorText(ec)},
                           nullptr);
                return;
            }
            for (const auto& entry : results) {
                auto address = QuicAddress::from(entry.endpoint());
                if (!self->loopbackOnly_ || address.isLoopback()) {
                    self->beginClient(address);
                    return;
                }
            }
            self->fail({QuicError::Kind::network, 0, self->host_ + " não tem endereço de loopback"},
                       nullptr);
        });
}

void QuicConnection::beginClient(const QuicAddress& remote) {
    if (ended_ || closeRequested_) return;
    if (loopbackOnly_ && !remote.isLoopback()) {
        fail({QuicError::Kind::network, 0, remote.text() + " não é um endereço de loopback"},
             nullptr);
        return;
    }
    auto tls = QuicTlsContext::client(transport_.alpn);
    if (!tls) {
        fail({QuicError::Kind::tls, 0, tls.error()}, nullptr);
        return;
    }
    tls_ = *tls;
    socket_ = std::make_shared<QuicUdpSocket>(queue_.context());
    std::optional<QuicAddress> local;
    if (!localAddress_.empty()) {
        local = QuicAddress::parse(localAddress_, 0);
        if (!local || local->family() != remote.family()) {
            fail({QuicError::Kind::network, 0, localAddress_ + " não alcança " + remote.text()},
                 nullptr);
            return;
        }
    }
    if (auto ec = socket_->connect(remote, transport_.socketReceiveBuffer, local)) {
        fail({QuicError::Kind::network, uint64_t(ec.value()), systemErrorText(ec)}, nullptr);
        return;
    }
    local_ = socket_->localAddress();
    remote_ = remote;

    ngtcp2_transport_params tp;
    ngtcp2_transport_params_default(&tp);
    tp.initial_max_stream_data_bidi_local = transport_.streamWindow;
    tp.initial_max_stream_data_bidi_remote = transport_.streamWindow;
    tp.initial_max_stream_data_uni = 0;
    tp.initial_max_data = transport_.connectionWindow;
    tp.initial_max_streams_bidi = transport_.peerBidiStreams;
    tp.initial_max_streams_uni = 0;
    tp.max_idle_timeout = toNs(transport_.idleTimeout);
    tp.max_datagram_frame_size = transport_.maxDatagramFrameSize;

    ngtcp2_path path{{local_.get(), local_.length}, {remote_.get(), remote_.length}, nullptr};
    auto dcid = randomCid(16);
    auto scid = randomCid(kQuicClientCidLength);
    if (auto ok = setUp(dcid, scid, path, NGTCP2_PROTO_VER_V1, tp); !ok) {
        fail({QuicError::Kind::protocol, 0, ok.error()}, nullptr);
        return;
    }
    std::weak_ptr<QuicConnection> weak = weak_from_this();
    socket_->startReceiving(
        [weak](const QuicDatagramIn& in) {
            if (auto self = weak.lock()) self->receive(in);
        },
        nullptr,
        [weak](std::error_code ec) {
            auto self = weak.lock();
            if (!self || self->ended_) return;
            // ICMP said the server is not there (yet); the handshake keeps retrying.
            if (self->state_ == State::preparing || self->state_ == State::waiting) {
                self->lastWaiting_ = systemErrorText(ec);
                self->setState(State::waiting, {QuicError::Kind::network, uint64_t(ec.value()),
                                                systemErrorText(ec)});
            }
        });
    VXQuic::log([&] { return "conexão: " + remote_.text() + " iniciando handshake"; });
    flush();
}

std::expected<std::shared_ptr<QuicConnection>, std::string>
QuicConnection::accept(DispatchQueue& queue, const std::shared_ptr<QuicServerEndpoint>& endpoint,
                       const std::shared_ptr<QuicUdpSocket>& socket,
                       const QuicServerParameters& params,
                       const std::shared_ptr<QuicTlsContext>& tls, const QuicDatagramIn& first,
                       const ngtcp2_pkt_hd& header, const ngtcp2_cid* retried) {
    std::shared_ptr<QuicConnection> c(new QuicConnection(queue, true, params.transport));
    c->endpoint_ = endpoint;
    c->socket_ = socket;
    c->tls_ = tls;
    c->unauthenticatedStreamWindow_ = params.unauthenticatedStreamWindow;
    c->authenticationTimeout_ = params.authenticationTimeout;
    c->local_ = *first.local;
    c->remote_ = *first.remote;

    ngtcp2_transport_params tp;
    ngtcp2_transport_params_default(&tp);
    tp.initial_max_stream_data_bidi_local = params.transport.streamWindow;
    // A stranger's stream gets a few KiB until its owner authenticates it.
    tp.initial_max_stream_data_bidi_remote =
        std::min(params.unauthenticatedStreamWindow, params.transport.streamWindow);
    tp.initial_max_stream_data_uni = 0;
    tp.initial_max_data = params.transport.connectionWindow;
    tp.initial_max_streams_bidi = params.transport.peerBidiStreams;
    tp.initial_max_streams_uni = 0;
    tp.max_idle_timeout = toNs(params.transport.idleTimeout);
    tp.max_datagram_frame_size = params.transport.maxDatagramFrameSize;
    ngcompat::setOriginalDcid(tp, header.dcid);
    if (retried) {
        // The client checks both against what it sent and what the Retry said.
        ngcompat::setOriginalDcid(tp, *retried);
        tp.retry_scid = header.dcid;
        tp.retry_scid_present = 1;
    }

    ngtcp2_path path{
        {c->local_.get(), c->local_.length}, {c->remote_.get(), c->remote_.length}, nullptr};
    auto scid = randomCid(kQuicServerCidLength);
    if (auto ok = c->setUp(header.scid, scid, path, header.version, tp,
                           retried ? ngcompat::token(header) : std::span<const uint8_t>());
        !ok) {
        return std::unexpected(ok.error());
    }
    // Route the client's first destination id too: its Initial may come again.
    c->addConnectionId(header.dcid);
    c->addConnectionId(scid);
    return c;
}

std::expected<void, std::string> QuicConnection::setUp(const ngtcp2_cid& dcid,
                                                       const ngtcp2_cid& scid,
                                                       const ngtcp2_path& path, uint32_t version,
                                                       const ngtcp2_transport_params& params,
                                                       std::span<const uint8_t> token) {
    ngtcp2_callbacks cb{};
    if (server_) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = &Callbacks::rand;
    cb.get_new_connection_id = &Callbacks::newConnectionId;
    cb.remove_connection_id = &Callbacks::removeConnectionId;
    cb.handshake_completed = &Callbacks::handshakeCompleted;
    cb.recv_stream_data = &Callbacks::recvStreamData;
    cb.stream_open = &Callbacks::streamOpen;
    cb.stream_close = &Callbacks::streamClose;
    cb.stream_reset = &Callbacks::streamReset;
    cb.acked_stream_data_offset = &Callbacks::ackedStreamData;
    cb.recv_datagram = &Callbacks::recvDatagram;
    cb.extend_max_local_streams_bidi = &Callbacks::extendMaxLocalStreams;
    cb.extend_max_stream_data = &Callbacks::extendMaxStreamData;

    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = nowNs();
    s.cc_algo = ccAlgorithm(transport_.congestion);
    s.initial_rtt = toNs(transport_.initialRtt);
    s.handshake_timeout = toNs(transport_.handshakeTimeout);
    s.max_tx_udp_payload_size = kQuicMaxUdpPayload;
    // A validated Retry token: the address is proven, so the amplification limit is lifted.
    ngcompat::setToken(s, token);

    int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &cb, &s,
                                              &params, nullptr, this)
                     : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &cb, &s,
                                              &params, nullptr, this);
    if (rv != 0) {
        conn_ = nullptr;
        return std::unexpected(std::string("ngtcp2: ") + ngtcp2_strerror(rv));
    }
    auto session = tls_->newSession(&binding_);
    if (!session) return std::unexpected(session.error());
    session_ = *session;
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    if (keepAlive_.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, toNs(keepAlive_));
    // The largest batch, and room behind it for the packet that may not join it.
    batches_.reserve(kQuicMaxUdpPayload);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Facts.

QuicAddress QuicConnection::remoteAddress() const {
    if (conn_) {
        const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
        if (p && p->remote.addrlen) return QuicAddress::from(p->remote.addr, p->remote.addrlen);
    }
    return remote_;
}

std::string QuicConnection::remoteEndpoint() const {
    QuicAddress a = remoteAddress();
    return a.length ? a.text() : "?";
}

std::optional<QuicPath> QuicConnection::path() const {
    QuicAddress local = local_;
    if (conn_) {
        const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
        if (p && p->local.addrlen) local = QuicAddress::from(p->local.addr, p->local.addrlen);
    }
    if (!local.length) return std::nullopt;
    return pathOfLocalAddress(local.get());
}

std::optional<std::array<uint8_t, 32>> QuicConnection::exporter(ByteSpan label) const {
    if (!conn_ || !session_ || !ngtcp2_conn_get_handshake_completed(conn_)) return std::nullopt;
    return quicExporter(session_, label);
}

std::optional<size_t> QuicConnection::usableDatagramSize() const {
    if (!conn_ || ended_ || !ngtcp2_conn_get_handshake_completed(conn_)) return std::nullopt;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!remote || remote->max_datagram_frame_size == 0) return std::nullopt;
    size_t size = quicUsableDatagramSize(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_),
                                         ngtcp2_conn_get_dcid(conn_)->datalen,
                                         remote->max_datagram_frame_size);
    if (size == 0) return std::nullopt;
    return size;
}

size_t QuicConnection::datagramRoom() const {
    if (ended_ || closeRequested_) return 0;
    const size_t limit = transport_.datagramQueueLimit;
    return limit - std::min(limit, datagramQueue_.size());
}

void QuicConnection::setKeepAlive(std::chrono::milliseconds interval) {
    keepAlive_ = interval;
    if (conn_ && !ended_) {
        ngtcp2_conn_set_keep_alive_timeout(conn_, interval.count() > 0 ? toNs(interval) : 0);
        scheduleFlush();
    }
}

QuicConnectionStats QuicConnection::stats() const {
    QuicConnectionStats s = stats_;
    s.packetsSent = batches_.packetsSent();
    s.datagramsQueued = datagramQueue_.size();
    s.clockAhead =
        std::chrono::microseconds(clock_.leadAt(nowNs(), clock_.leads() && quiet()) / 1000);
    if (conn_) {
        const ngcompat::Recovery r = ngcompat::recovery(conn_);
        s.congestionWindow = r.congestionWindow;
        s.bytesInFlight = r.bytesInFlight;
        s.smoothedRtt = std::chrono::microseconds(r.smoothedRtt / 1000);
        s.minRtt = std::chrono::microseconds(r.minRtt == UINT64_MAX ? 0 : int64_t(r.minRtt / 1000));
        // The pace of a controller that sets no rate of its own: the library sends 1.25
        // windows per smoothed round trip. BBR's own rate is not shown by ngtcp2 1.x.
        if (r.smoothedRtt > 0) {
            s.pacingBytesPerSecond =
                uint64_t(double(r.congestionWindow) * 1.25 * 1e9 / double(r.smoothedRtt));
        }
        s.probeTimeouts = probe_.probeTimeouts();
        s.pathMaxUdpPayload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Requests of the owner: recorded here, carried out by the next flush (never inside ngtcp2).

void QuicConnection::close(uint64_t appErrorCode) {
    if (ended_ || closeRequested_) return;
    closeRequested_ = true;
    closeCode_ = appErrorCode;
    if (conn_) {
        scheduleFlush();
        return;
    }
    // Not connected yet (resolving, or never started): nothing to tell the peer.
    std::weak_ptr<QuicConnection> weak = weak_from_this();
    asio::post(queue_.context(), [weak, appErrorCode] {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        if (self->conn_) {
            self->flush();
            return;
        }
        self->fail({QuicError::Kind::cancelled, appErrorCode, "conexão fechada deste lado"},
                   nullptr);
    });
}

bool QuicConnection::isQuiet() const {
    return server_ && conn_ && !ended_ && !peerOpened_ &&
           ngtcp2_conn_get_handshake_completed(conn_);
}

std::shared_ptr<QuicFlow> QuicConnection::openStream() {
    auto flow = std::make_shared<QuicFlow>(QuicFlow::Kind::stream, weak_from_this(), true);
    flow->queue_ = &queue_;
    if (ended_) {
        flow->closed_ = true;
        flow->closedNotified_ = true;
        return flow;
    }
    unopened_.push_back(flow);
    scheduleFlush();
    return flow;
}

std::shared_ptr<QuicFlow> QuicConnection::datagrams() {
    if (!datagramFlow_) {
        datagramFlow_ =
            std::make_shared<QuicFlow>(QuicFlow::Kind::datagram, weak_from_this(), true);
        datagramFlow_->queue_ = &queue_;
        if (ended_) {
            datagramFlow_->closed_ = true;
            datagramFlow_->closedNotified_ = true;
        }
    }
    return datagramFlow_;
}

void QuicConnection::flowWantsToSend(QuicFlow& flow) {
    if (flow.streamId_ >= 0 && !flow.inSendQueue_) {
        flow.inSendQueue_ = true;
        sendQueue_.push_back(flow.shared_from_this());
    }
    scheduleFlush();
}

void QuicConnection::flowCancelled(QuicFlow& flow) {
    if (flow.streamId_ >= 0) {
        resets_.emplace_back(flow.streamId_, flow.resetCode_);
    } else {
        std::erase_if(unopened_, [&](const auto& f) { return f.get() == &flow; });
    }
    scheduleFlush();
}

void QuicConnection::flowAuthenticated(QuicFlow& flow) {
    if (!authenticatedFlow_) {
        authenticatedFlow_ = true;
        authTimer_.cancel();
    }
    if (flow.kind_ == QuicFlow::Kind::stream && flow.creditPending_) {
        credits_.push_back(flow.shared_from_this());
        scheduleFlush();
    }
}

void QuicConnection::sendDatagram(Bytes bytes, QuicFlow::Completion done) {
    auto refuse = [&](QuicError error) {
        ++stats_.datagramsRefused;
        if (done) {
            asio::post(queue_.context(),
                       [done = std::move(done), error = std::move(error)] { done(error); });
        }
    };
    if (ended_ || closeRequested_) {
        refuse({QuicError::Kind::cancelled, 0, "conexão fechada"});
        return;
    }
    if (state_ == State::ready) {
        auto usable = usableDatagramSize();
        if (!usable) {
            refuse({QuicError::Kind::unsupported, 0, "o outro lado não aceita datagramas"});
            return;
        }
        if (bytes.size() > *usable) {
            refuse({QuicError::Kind::tooLarge, bytes.size(),
                    fmt::format("datagrama de {} bytes; cabem {} agora", bytes.size(), *usable)});
            return;
        }
    }
    // Congestion policy: a short queue absorbs the moments when the congestion window or pacing
    // holds packets back (a burst of packets of one video frame); past it a datagram fails at
    // once, so its sender learns of the congestion instead of piling up stale media.
    if (datagramQueue_.size() >= transport_.datagramQueueLimit) {
        refuse({QuicError::Kind::congested, 0, "fila de datagramas cheia"});
        return;
    }
    datagramQueue_.push_back({std::move(bytes), std::move(done)});
    scheduleFlush();
}

void QuicConnection::postClosed(const std::shared_ptr<QuicFlow>& flow, const QuicError& error) {
    asio::post(queue_.context(), [flow, error] { flow->finishAll(error); });
}

// ---------------------------------------------------------------------------------------------
// Packets in.

void QuicConnection::receive(const QuicDatagramIn& in) {
    ++stats_.packetsReceived;
    stats_.bytesReceived += in.size;
    if (ended_) {
        // In the closing period every few packets from the peer get the CONNECTION_CLOSE again.
        if (!closePacket_.empty() && socket_) {
            ++packetsWhileClosing_;
            if ((packetsWhileClosing_ & (packetsWhileClosing_ - 1)) == 0) {
                socket_->send(&local_, *in.remote, closePacket_.data(), closePacket_.size());
            }
        }
        return;
    }
    if (!conn_) return;
    auto self = shared_from_this();
    ngtcp2_path path{{const_cast<sockaddr*>(in.local->get()), in.local->length},
                     {const_cast<sockaddr*>(in.remote->get()), in.remote->length},
                     nullptr};
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = clock();
    const uint64_t inFlight = ngcompat::recovery(conn_).bytesInFlight;
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, in.data, in.size, ts);
    if (rv != 0) {
        handleReadError(rv);
        return;
    }
    // Less in flight after a packet in: it acknowledged some of ours (and with them, perhaps,
    // declared older ones lost), which ends a run of probe timeouts.
    const ngcompat::Recovery after = ngcompat::recovery(conn_);
    const ngtcp2_duration silence =
        probe_.heard(ts, nowNs(), after.bytesInFlight < inFlight || !after.lossTimerRuns);
    if (!probeEarly(silence)) return;
    scheduleFlush();
}

void QuicConnection::handleReadError(int rv) {
    switch (rv) {
    case NGTCP2_ERR_DRAINING:
        fail(quicPeerCloseError(ngcompat::peerClose(conn_)), nullptr);
        return;
    case NGTCP2_ERR_DROP_CONN:
        fail({QuicError::Kind::protocol, 0, "conexão descartada"}, nullptr);
        return;
    case NGTCP2_ERR_CRYPTO: {
        const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        const ngcompat::CloseError cc = ngcompat::tlsAlertClose(alert);
        std::string why =
            verify_ && !server_ && alert == GNUTLS_A_BAD_CERTIFICATE
                ? "handshake falhou: chave do servidor recusada (" + quicAlertText(alert) + ")"
                : "handshake falhou: " + quicAlertText(alert);
        fail({QuicError::Kind::tls, alert, why}, &cc);
        return;
    }
    default:
        failWithLibraryError(rv);
        return;
    }
}

void QuicConnection::failWithLibraryError(int error) {
    const ngcompat::CloseError cc = ngcompat::libraryErrorClose(error);
    fail({QuicError::Kind::protocol, uint64_t(-int64_t(error)),
          std::string("erro do QUIC: ") + ngtcp2_strerror(error)},
         &cc);
}

// ---------------------------------------------------------------------------------------------
// Events from ngtcp2 (inside packet processing: no ngtcp2 writes, owner requests are deferred).

void QuicConnection::onHandshakeCompleted() {
    VXQuic::log([&] {
        return fmt::format("conexão: handshake completo com {} ({})", remoteEndpoint(),
                           server_ ? "servidor" : "cliente");
    });
    setState(State::ready, {});
    if (server_ && authenticationTimeout_.count() > 0) {
        std::weak_ptr<QuicConnection> weak = weak_from_this();
        authTimer_ = queue_.after(authenticationTimeout_, [weak] {
            auto self = weak.lock();
            if (!self || self->ended_ || self->authenticatedFlow_) return;
            VXQuic::log([&] {
                return "conexão: " + self->remoteEndpoint() +
                       " sem fluxo autenticado a tempo; fechando";
            });
            self->close(kUnauthenticatedClose);
        });
    }
    scheduleFlush();
}

std::shared_ptr<QuicFlow> QuicConnection::streamFlow(int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

void QuicConnection::onStreamOpen(int64_t id) {
    VXQuic::log([&] { return fmt::format("conexão: stream {} aberto pelo par", id); });
    // Only streams the peer opened arrive here; ours are in `streams_` already.
    if (streams_.count(id)) return;
    if (isUnidirectional(id)) {
        // Nothing here speaks on one: the limit a client raises is only its loss-timer anchor.
        resets_.emplace_back(id, 0);
        scheduleFlush();
        return;
    }
    peerOpened_ = true;
    bool authenticated = !server_;
    auto flow = std::make_shared<QuicFlow>(QuicFlow::Kind::stream, weak_from_this(), authenticated);
    flow->queue_ = &queue_;
    flow->streamId_ = id;
    streams_[id] = flow;
    if (server_) {
        if (auto endpoint = endpoint_.lock()) endpoint->flowOpened(flow);
    } else if (onFlow) {
        onFlow(flow);
    }
}

void QuicConnection::onStreamData(int64_t id, uint32_t flags, const uint8_t* data, size_t size) {
    // Connection credit comes back at once: the stream windows are what bound the owner's memory.
    ngtcp2_conn_extend_max_offset(conn_, size);
    auto flow = streamFlow(id);
    if (!flow || flow->closed_) return;
    if (flow->authenticated_) {
        ngtcp2_conn_extend_max_stream_offset(conn_, id, size);
    } else {
        flow->uncredited_ += size;
        flow->creditPending_ = true;
    }
    if (flow->onReceive) flow->onReceive(ByteSpan(data, size), flags & NGTCP2_STREAM_DATA_FLAG_FIN);
}

void QuicConnection::onStreamAcked(int64_t id, uint64_t offset, uint64_t size) {
    if (auto flow = streamFlow(id)) flow->acknowledged(offset, size);
}

void QuicConnection::onStreamReset(int64_t id, uint64_t code) {
    VXQuic::log(
        [&] { return fmt::format("conexão: stream {} resetado pelo par (código {})", id, code); });
    auto flow = streamFlow(id);
    if (!flow || flow->closed_) return;
    flow->closed_ = true;
    // Our direction goes too, so that the stream closes and its id can be reused.
    resets_.emplace_back(id, code);
    scheduleFlush();
    flow->finishAll({QuicError::Kind::resetByPeer, code,
                     fmt::format("stream reset by peer (code 0x{:x})", code)});
}

void QuicConnection::onStreamClose(int64_t id, bool hasCode, uint64_t code) {
    VXQuic::log([&] {
        return fmt::format("conexão: stream {} fechado (código {})", id,
                           hasCode ? int64_t(code) : -1);
    });
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto flow = it->second;
    streams_.erase(it);
    if (!ngtcp2_conn_is_local_stream(conn_, id)) {
        // One more stream for the peer as each one ends.
        ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    }
    if (!flow->closedNotified_) {
        flow->closed_ = true;
        // Both sides ended the stream: the peer has all of this side, its end included.
        if (!hasCode)
            if (auto done = std::exchange(flow->finDone_, nullptr)) done(std::nullopt);
        flow->finishAll(
            hasCode ? QuicError{QuicError::Kind::resetByPeer, code,
                                fmt::format("o outro lado cancelou o fluxo (código 0x{:x})", code)}
                    : QuicError{QuicError::Kind::finished, 0, "fluxo encerrado"});
    }
    flow->chunks_.clear(); // the library is done with the stream's bytes
}

void QuicConnection::onDatagram(const uint8_t* data, size_t size) {
    ++stats_.datagramsReceived;
    peerOpened_ = true;
    if (!datagramFlow_) {
        datagrams();
        datagramFlow_->authenticated_ = !server_;
        if (server_) {
            if (auto endpoint = endpoint_.lock()) endpoint->flowOpened(datagramFlow_);
        } else if (onFlow) {
            onFlow(datagramFlow_);
        }
    }
    auto flow = datagramFlow_;
    if (flow->closed_ || !flow->onReceive) return;
    flow->onReceive(ByteSpan(data, size), false);
}

void QuicConnection::addConnectionId(const ngtcp2_cid& cid) {
    if (!server_) return;
    QuicCidKey key(cid);
    connectionIds_.push_back(key);
    if (auto endpoint = endpoint_.lock()) endpoint->associate(key, shared_from_this());
}

void QuicConnection::removeConnectionId(const ngtcp2_cid& cid) {
    if (!server_) return;
    QuicCidKey key(cid);
    std::erase(connectionIds_, key);
    if (auto endpoint = endpoint_.lock()) endpoint->dissociate(key);
}

// ---------------------------------------------------------------------------------------------
// Packets out.

void QuicConnection::scheduleFlush() {
    if (flushScheduled_ || ended_) return;
    flushScheduled_ = true;
    std::weak_ptr<QuicConnection> weak = weak_from_this();
    asio::post(queue_.context(), [weak] {
        if (auto self = weak.lock()) self->flush();
    });
}

void QuicConnection::flush() {
    flushScheduled_ = false;
    if (ended_ || !conn_) return;
    auto self = shared_from_this();
    if (closeRequested_) {
        const ngcompat::CloseError cc = ngcompat::applicationClose(closeCode_);
        fail({QuicError::Kind::cancelled, closeCode_, "conexão fechada deste lado"}, &cc);
        return;
    }
    applyRequests();
    if (!batches_.blocked()) writePackets();
    if (ended_) return;
    armTimer();
}

void QuicConnection::applyRequests() {
    for (auto [id, code] : resets_) {
        ngcompat::shutdownStream(conn_, id, code);
        VXQuic::log(
            [&] { return fmt::format("conexão: stream {} cancelado (código {})", id, code); });
    }
    resets_.clear();
    for (auto& flow : credits_) {
        if (flow->closed_ || flow->streamId_ < 0 || !flow->creditPending_) continue;
        uint64_t more = transport_.streamWindow > unauthenticatedStreamWindow_
                            ? transport_.streamWindow - unauthenticatedStreamWindow_
                            : 0;
        ngtcp2_conn_extend_max_stream_offset(conn_, flow->streamId_, flow->uncredited_ + more);
        flow->uncredited_ = 0;
        flow->creditPending_ = false;
    }
    credits_.clear();
    while (!unopened_.empty()) {
        auto flow = unopened_.front();
        if (flow->closed_) {
            unopened_.erase(unopened_.begin());
            continue;
        }
        int64_t id = -1;
        if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) break; // wait for credit
        unopened_.erase(unopened_.begin());
        flow->streamId_ = id;
        streams_[id] = flow;
        if (flow->wantsToSend()) {
            flow->inSendQueue_ = true;
            sendQueue_.push_back(flow);
        }
    }
}

void QuicConnection::takeAccepted(size_t count, std::vector<QuicFlow::Completion>& into) {
    for (size_t i = 0; i < count && !datagramQueue_.empty(); ++i) {
        into.push_back(std::move(datagramQueue_.front().done));
        datagramQueue_.pop_front();
        ++stats_.datagramsSent;
    }
}

bool QuicConnection::queuePacket(const ngtcp2_path& path, size_t size, size_t accepted) {
    const auto local = QuicAddress::from(path.local.addr, path.local.addrlen);
    const auto remote = QuicAddress::from(path.remote.addr, path.remote.addrlen);
    takeAccepted(accepted, batches_.add(*socket_, local, remote, size));
    const bool queued = batches_.added(*socket_, size);
    if (batches_.blocked()) waitWritable();
    return queued;
}

bool QuicConnection::sendBatch() {
    if (batches_.send(*socket_)) return true;
    waitWritable();
    return false;
}

void QuicConnection::waitWritable() {
    std::weak_ptr<QuicConnection> weak = weak_from_this();
    socket_->whenWritable([weak] {
        auto self = weak.lock();
        if (self && !self->ended_ && self->batches_.blocked()) self->retryBlocked();
    });
}

void QuicConnection::retryBlocked() {
    auto self = shared_from_this();
    while (batches_.waiting()) {
        if (!batches_.sendWaiting(*socket_)) {
            waitWritable();
            return;
        }
        if (ended_) return;
    }
    batches_.unblock();
    flush();
}

void QuicConnection::writePackets() {
    const ngtcp2_tstamp ts = clock();
    const uint64_t inFlight = ngcompat::recovery(conn_).bytesInFlight;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Each packet is written where the batch ends.
    uint8_t* buf = batches_.tail();
    constexpr size_t bufSize = kQuicMaxUdpPayload;
    size_t accepted = 0; // datagrams at the queue's front inside the packet being built
    const bool datagramsAllowed = state_ == State::ready;
    const size_t usable = datagramsAllowed ? usableDatagramSize().value_or(0) : 0;
    std::vector<std::shared_ptr<QuicFlow>> blocked;
    int packets = 0;
    bool more = false; // a packet is open for more frames (after NGTCP2_ERR_WRITE_MORE)

    auto nextStream = [&]() -> std::shared_ptr<QuicFlow> {
        while (!sendQueue_.empty()) {
            auto& f = sendQueue_.front();
            if (!f->wantsToSend() || f->streamId_ < 0) {
                f->inSendQueue_ = false;
                sendQueue_.pop_front();
                continue;
            }
            if (f->blocked_) {
                blocked.push_back(f);
                sendQueue_.pop_front();
                continue;
            }
            return f;
        }
        return nullptr;
    };

    while (packets < kPacketsPerFlush) {
        // Datagrams that no longer fit the path (it can shrink on migration) fail here.
        while (datagramsAllowed && datagramQueue_.size() > accepted &&
               datagramQueue_[accepted].data.size() > usable) {
            auto d = std::move(datagramQueue_[accepted]);
            datagramQueue_.erase(datagramQueue_.begin() + std::ptrdiff_t(accepted));
            ++stats_.datagramsRefused;
            if (d.done) {
                d.done(QuicError{QuicError::Kind::tooLarge, d.data.size(),
                                 "o datagrama não cabe mais no caminho"});
            }
        }
        bool haveDatagram = datagramsAllowed && datagramQueue_.size() > accepted;
        auto stream = nextStream();
        ngtcp2_ssize n = 0;
        if (haveDatagram && (preferDatagram_ || !stream)) {
            auto& d = datagramQueue_[accepted];
            if (!more) anchorDatagramFlight(d.data.size(), usable);
            ngtcp2_vec v{d.data.data(), d.data.size()};
            // Only small datagrams try to share a packet; a large one would only close it.
            bool tryMore =
                d.data.size() * 2 < usable && (datagramQueue_.size() > accepted + 1 || stream);
            int took = 0;
            // An empty DATAGRAM is legal, but ngtcp2 asserts on an empty vector: it gets none.
            const size_t vectors = d.data.empty() ? 0 : 1;
            n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, bufSize, &took,
                                            tryMore ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE
                                                    : NGTCP2_WRITE_DATAGRAM_FLAG_NONE,
                                            0, &v, vectors, ts);
            if (took) ++accepted;
            preferDatagram_ = false;
            if (n == NGTCP2_ERR_WRITE_MORE) {
                more = true;
                continue;
            }
            if (n < 0) {
                if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
                    auto failed = std::move(datagramQueue_[accepted]);
                    datagramQueue_.erase(datagramQueue_.begin() + std::ptrdiff_t(accepted));
                    ++stats_.datagramsRefused;
                    if (failed.done) {
                        failed.done(n == NGTCP2_ERR_INVALID_STATE
                                        ? QuicError{QuicError::Kind::unsupported, 0,
                                                    "o outro lado não aceita datagramas"}
                                        : QuicError{QuicError::Kind::tooLarge, failed.data.size(),
                                                    "datagrama maior do que o outro lado aceita"});
                    }
                    continue;
                }
                failWithLibraryError(int(n));
                return;
            }
        } else if (stream) {
            ngtcp2_vec vecs[kMaxVecs];
            size_t count = 0;
            uint64_t pos = stream->sentOffset_;
            uint64_t covered = pos;
            for (auto& c : stream->chunks_) {
                if (c.end <= pos) continue;
                uint64_t start = c.end - c.data.size();
                size_t skip = pos > start ? size_t(pos - start) : 0;
                vecs[count].base = c.data.data() + skip;
                vecs[count].len = c.data.size() - skip;
                pos = c.end;
                covered = c.end;
                if (++count == kMaxVecs) break;
            }
            bool all = covered == stream->queuedOffset_;
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (all && stream->finRequested_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize written = -1;
            n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, bufSize, &written, flags,
                                          stream->streamId_, vecs, count, ts);
            if (written >= 0) {
                stream->sentOffset_ += uint64_t(written);
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) &&
                    stream->sentOffset_ == stream->queuedOffset_) {
                    stream->finSent_ = true;
                    stream->finWithData_ = written > 0;
                }
            }
            preferDatagram_ = true;
            // Round robin: the stream goes to the back when it has more.
            sendQueue_.pop_front();
            if (stream->wantsToSend()) {
                sendQueue_.push_back(stream);
            } else {
                stream->inSendQueue_ = false;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                more = true;
                continue;
            }
            if (n < 0) {
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    stream->blocked_ = true;
                    continue;
                }
                if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    // Reset or closed meanwhile; its end reaches the owner through the callbacks.
                    stream->resetRequested_ = true;
                    continue;
                }
                failWithLibraryError(int(n));
                return;
            }
        } else {
            n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, bufSize, nullptr,
                                          NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
            if (n < 0) {
                failWithLibraryError(int(n));
                return;
            }
        }
        if (n == 0) {
            // Congestion window, pacing or the amplification limit: the timer brings us back.
            if (more && accepted) takeAccepted(accepted, batches_.done());
            break;
        }
        more = false;
        anchorQueued_ = false; // a queued anchor left in this packet (or an earlier one)
        const bool queued = queuePacket(ps.path, size_t(n), accepted);
        if (ended_) return;
        accepted = 0;
        ++packets;
        if (!queued) break;
        buf = batches_.tail();
    }
    if (!batches_.blocked()) sendBatch();
    if (ended_) return;
    for (auto& f : blocked) {
        f->blocked_ = false;
        if (f->wantsToSend()) {
            sendQueue_.push_back(f);
        } else {
            f->inSendQueue_ = false;
        }
    }
    // Only a packet that counts in flight (ack-eliciting) adds to it; none comes off while
    // writing.
    if (ngcompat::recovery(conn_).bytesInFlight > inFlight) probe_.sentInFlight(ts);
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    if (packets == kPacketsPerFlush) scheduleFlush();
}

// ngtcp2 0.12 counts a packet that carries only DATAGRAM frames as ack-eliciting but not as
// something to probe for: with only such packets in flight its loss detection timer stays unarmed.
// Lose them all (a blackout, or loss at the tail of a flight that fills the congestion window)
// and nothing ever acknowledges or declares them lost, so the window stays full and the
// connection never sends again, not even a probe. A NEW_TOKEN frame is a control frame the
// library does probe for: riding in a datagram packet it keeps the timer armed, and the probes
// the timer sends (the window does not hold them back) bring the acknowledgements that let the
// flight move again. The client ignores the token; only a server may send one.
//
// A client has no NEW_TOKEN to send. It raises the number of unidirectional streams the server
// may open by one instead: a MAX_STREAMS frame of two to nine bytes, probed for the same way.
// The server never opens such a stream, and one it opens all the same is refused at once.
//
// Where the frame fits beside the datagram (three bytes) every packet carries one, so the newest
// packet in flight is always one the library probes for. Anchoring only while no probed packet
// was in flight left a hole: when the packet with the anchor is declared lost, the loss shrinks
// the window below what is still in flight, the anchor's copy cannot leave, and the packets
// sent after it carry none; once their acknowledgements are lost too the connection falls
// silent for good. Where a full-size datagram leaves no room, the frame would take a packet of
// its own: then only when no probed packet is in flight, and in the packet that fills the
// window.
//
// ngtcp2 1.x probes for DATAGRAM packets too. The anchors stay on both lines all the same, so
// that a flight behaves, and costs, the same on either.
void QuicConnection::anchorDatagramFlight(size_t datagramSize, size_t usable) {
    if (anchorQueued_) return;
    const ngcompat::Recovery recovery = ngcompat::recovery(conn_);
    const uint64_t left = ngtcp2_conn_get_cwnd_left(conn_);
    // With the window already full the frame could not leave before a probe anyway.
    if (left == 0) return;
    const uint64_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    // Room for the frame and an acknowledgement riding in the same packet.
    constexpr size_t kAnchorRoom = 32;
    const bool fits = datagramSize + kAnchorRoom <= usable;
    if (!fits && recovery.lossTimerRuns && left > 2 * packet) return;
    if (!server_) {
        ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        anchorQueued_ = true;
        return;
    }
    static constexpr uint8_t kToken[] = {0x76};
    if (ngtcp2_conn_submit_new_token(conn_, kToken, sizeof kToken) == 0) anchorQueued_ = true;
}

void QuicConnection::armTimer() {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // The same expiry falls at another monotonic time once the clock starts or stops giving back.
    const ngtcp2_tstamp at =
        expiry == UINT64_MAX ? UINT64_MAX : clock_.monotonicAt(expiry, clock_.leads() && quiet());
    if (at == armedAt_) return;
    armedAt_ = at;
    if (at == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(at)));
    std::weak_ptr<QuicConnection> weak = weak_from_this();
    timer_.async_wait([weak](const std::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->onTimer();
    });
}

void QuicConnection::onTimer() {
    armedAt_ = 0;
    if (ended_ || !conn_) return;
    auto self = shared_from_this();
    if (handleExpiry(clock())) flush();
}

bool QuicConnection::handleExpiry(ngtcp2_tstamp ts) {
    const ngcompat::Recovery before = ngcompat::recovery(conn_);
    // Not before the library's earliest timer, which is never later than its loss timer.
    const bool probeDue = lossTimer(before) <= ts && ngtcp2_conn_get_expiry(conn_) <= ts;
    int rv = ngtcp2_conn_handle_expiry(conn_, ts);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        fail({QuicError::Kind::idleTimeout, 0, "o outro lado parou de responder"}, nullptr);
        return false;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        std::string why = "o handshake não terminou a tempo";
        if (!lastWaiting_.empty()) why += " (" + lastWaiting_ + ")";
        fail({QuicError::Kind::handshakeTimeout, 0, why}, nullptr);
        return false;
    }
    if (rv != 0) {
        failWithLibraryError(rv);
        return false;
    }
    const ngcompat::Recovery after = ngcompat::recovery(conn_);
    // A probe timeout, not a loss time (that declares packets lost).
    probe_.expired(probeDue && after.bytesInFlight >= before.bytesInFlight, after.lossTimerRuns,
                   nowNs());
    return true;
}

ngtcp2_tstamp QuicConnection::lossTimer(const ngcompat::Recovery& recovery) const {
    return probe_.lossTimer(recovery.lossTimerRuns, ngtcp2_conn_get_pto(conn_));
}

void QuicConnection::peerIsBack(std::chrono::microseconds silence) {
    if (ended_ || !conn_) return;
    auto self = shared_from_this();
    if (probeEarly(toNs(silence))) scheduleFlush();
}

bool QuicConnection::probeEarly(ngtcp2_duration silence) {
    const ngtcp2_tstamp timer = lossTimer(ngcompat::recovery(conn_));
    if (!probe_.shows(timer, nowNs(), silence)) return true;
    const ngtcp2_tstamp now = clock();
    const QuicEarlyProbe::Step step =
        probe_.next(now, timer, ngtcp2_conn_get_pto(conn_), idleTimeout());
    switch (step.kind) {
    case QuicEarlyProbe::Step::Kind::none:
        return true;
    case QuicEarlyProbe::Step::Kind::wait: {
        const auto wait = std::chrono::microseconds(step.by / 1000 + 1);
        std::weak_ptr<QuicConnection> weak = weak_from_this();
        earlyProbeTimer_.cancel();
        earlyProbeTimer_ = queue_.after(wait, [weak] {
            auto self = weak.lock();
            if (!self || self->ended_ || !self->conn_ || !self->probe_.waiting()) return;
            if (self->probeEarly(0)) self->scheduleFlush();
        });
        return true;
    }
    case QuicEarlyProbe::Step::Kind::probe:
        break;
    }
    if (!clock_.jump(step.by)) return true;
    probe_.probed(timer);
    ++stats_.earlyProbes;
    return handleExpiry(timer);
}

ngtcp2_duration QuicConnection::idleTimeout() const {
    ngtcp2_duration idle =
        transport_.idleTimeout.count() > 0 ? toNs(transport_.idleTimeout) : UINT64_MAX;
    if (const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
        remote && remote->max_idle_timeout != 0)
        idle = std::min(idle, remote->max_idle_timeout);
    return idle;
}

ngtcp2_tstamp QuicConnection::clock() {
    return clock_.read(nowNs(), clock_.leads() && quiet());
}

// Nothing in flight and no acknowledgement owed: no round trip, ours or the peer's, would be
// measured across the clock running slow.
bool QuicConnection::quiet() const {
    if (!conn_ || ended_) return false;
    const ngcompat::Recovery recovery = ngcompat::recovery(conn_);
    if (recovery.bytesInFlight != 0 || recovery.lossTimerRuns) return false;
    // An acknowledgement owed is due within our maximum acknowledgement delay of the packet.
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    return expiry == UINT64_MAX ||
           expiry > clock_.last() + ngtcp2_conn_get_local_transport_params(conn_)->max_ack_delay;
}

// ---------------------------------------------------------------------------------------------
// Ending.

void QuicConnection::fail(const QuicError& error, const ngcompat::CloseError* close) {
    if (ended_) return;
    auto self = shared_from_this();
    if (close && conn_ && !ngcompat::closingOrDraining(conn_) && socket_) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        std::vector<uint8_t> buf(kQuicMaxUdpPayload);
        auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf.data(),
                                                    buf.size(), close, clock());
        if (n > 0) {
            buf.resize(size_t(n));
            local_ = QuicAddress::from(ps.path.local.addr, ps.path.local.addrlen);
            auto remote = QuicAddress::from(ps.path.remote.addr, ps.path.remote.addrlen);
            socket_->send(&local_, remote, buf.data(), buf.size());
            if (server_) closePacket_ = std::move(buf);
        }
    }
    finish(error.kind == QuicError::Kind::cancelled ? State::cancelled : State::failed, error);
}

void QuicConnection::finish(State state, const QuicError& error) {
    if (ended_) return;
    auto self = shared_from_this();
    VXQuic::log([&] { return "conexão: " + remoteEndpoint() + " terminou: " + error.text; });
    // Keep the last path for the facts asked after the end.
    std::chrono::nanoseconds linger{0};
    if (conn_) {
        const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
        if (p && p->local.addrlen) local_ = QuicAddress::from(p->local.addr, p->local.addrlen);
        if (p && p->remote.addrlen) remote_ = QuicAddress::from(p->remote.addr, p->remote.addrlen);
        // Closing or draining period: three probe timeouts, to absorb the peer's late packets.
        if (!closePacket_.empty() || error.kind == QuicError::Kind::closedByPeer ||
            error.kind == QuicError::Kind::tls) {
            linger = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
        }
    }
    ended_ = true;
    timer_.cancel();
    authTimer_.cancel();
    earlyProbeTimer_.cancel();
    if (resolver_) resolver_->cancel();
    if (conn_) {
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
    }
    if (session_) {
        gnutls_deinit(session_);
        session_ = nullptr;
    }
    if (!server_ && socket_) socket_->close();

    // Every flow ends with the connection; so do the sends still waiting.
    std::vector<std::shared_ptr<QuicFlow>> flows;
    for (auto& [id, f] : streams_)
        flows.push_back(f);
    for (auto& f : unopened_)
        flows.push_back(f);
    if (datagramFlow_) flows.push_back(datagramFlow_);
    streams_.clear();
    unopened_.clear();
    sendQueue_.clear();
    resets_.clear();
    credits_.clear();
    auto datagrams = std::move(datagramQueue_);
    datagramQueue_.clear();
    // Datagrams in packets that never left count as refused.
    std::vector<QuicFlow::Completion> unsentDone = batches_.drop();
    for (auto& d : unsentDone) {
        --stats_.datagramsSent;
        ++stats_.datagramsRefused;
        if (d) d(error);
    }
    for (auto& d : datagrams) {
        ++stats_.datagramsRefused;
        if (d.done) d.done(error);
    }
    for (auto& f : flows) {
        f->closed_ = true;
        f->finishAll(error);
    }
    if (server_) {
        if (auto endpoint = endpoint_.lock()) endpoint->retire(self, linger);
    }
    setState(state, error);
}

void QuicConnection::setState(State state, const QuicError& error) {
    if (state == state_ && (state != State::waiting || error.text == waitingText_)) return;
    if (state == State::waiting) waitingText_ = error.text;
    state_ = state;
    if (onStateChange) onStateChange(state, error);
}

} // namespace vx
