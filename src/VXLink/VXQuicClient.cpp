// The client's life, its stream connections and their authentication. The datagram flows and the
// uplink are in VXQuicClientDatagrams.cpp.

#include "VXLink/VXQuicClient.h"

#include <fmt/format.h>

#include <cmath>

#include "VXLink/VXDeviceCredentialWire.h"
#include "VXLink/VXQuicExporter.h"
#include "VXLink/VXQuicLink.h"
#include "VXLink/VXSelfSignedIdentity.h"
#include "base/Hex.h"
#include "base/Text.h"
#include "platform/crypto/Random.h"
#include "platform/quic/VXQuicTrace.h"

namespace vx {

namespace {

// A refusal is this prefix followed by the reason's code: read() strips the prefix and hands the
// rest to vxDenial.
constexpr std::string_view kDenied = "denied#";
// Bounds what read() examines as refusal text: the prefix takes 7 bytes, so a reason of up to 57
// bytes still fits. A longer rpc payload goes to the owner as an ordinary frame.
constexpr size_t kMaxRefusalPayload = 64;

std::string endpointText(const NetEndpoint& e) {
    if (e.kind != NetEndpoint::Kind::hostPort) return e.host;
    // A colon in the host marks an IPv6 literal. It needs brackets to keep the port apart: "::1"
    // with port 443 becomes "[::1]:443", while a plain name becomes "name:443".
    if (e.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", e.host, e.port);
    return fmt::format("{}:{}", e.host, e.port);
}

} // namespace

std::string VXQuicClient::stateText(QuicConnection::State state, const QuicError& error) {
    switch (state) {
    case QuicConnection::State::preparing:
        return "preparing";
    case QuicConnection::State::waiting:
        return "waiting(" + error.text + ")";
    case QuicConnection::State::ready:
        return "ready";
    case QuicConnection::State::failed:
        return "failed(" + error.text + ")";
    case QuicConnection::State::cancelled:
        return "cancelled";
    }
    return "?";
}

std::string VXQuicClient::secondsText(std::chrono::microseconds d) {
    return fmt::format("{}", double(d.count()) / 1e6);
}

// ---------------------------------------------------------------------------------------------
// Making and ending.

std::shared_ptr<VXQuicClient>
VXQuicClient::make(NetEndpoint endpoint, VXClientCredential credential, DispatchQueue& queue,
                   std::optional<VXSessionIdentity> session, bool peerToPeer, HostKeyCheck verify,
                   Settings settings) {
    // Without a session identity, 16 random bytes written in hexadecimal give a text of 32 digits,
    // fresh for each client.
    std::string text = session ? session->token() : hex(randomBytes(16));
    // The constructor is private, which rules out std::make_shared. The object must still be owned
    // by a shared_ptr from the start, because every queued task and callback reaches it through
    // weak_from_this().
    return std::shared_ptr<VXQuicClient>(
        new VXQuicClient(std::move(endpoint), std::move(credential), queue, std::move(text),
                         peerToPeer, std::move(verify), std::move(settings)));
}

std::shared_ptr<VXQuicClient> VXQuicClient::make(NetEndpoint endpoint, std::string token,
                                                 DispatchQueue& queue, HostKeyCheck verify,
                                                 Settings settings) {
    return make(std::move(endpoint), VXClientCredential::token(std::move(token)), queue,
                std::nullopt, false, std::move(verify), std::move(settings));
}

// Members initialise in the order the class declares them, not the order written here.
// requiredInterface_ reads endpoint_ and clock_ reads settings_, so those two must stay declared
// earlier. A loopback host also pins the link kind to loopback; any other endpoint leaves it open.
VXQuicClient::VXQuicClient(NetEndpoint endpoint, VXClientCredential credential,
                           DispatchQueue& queue, std::string session, bool peerToPeer,
                           HostKeyCheck verify, Settings settings)
    : credential_(std::move(credential)), endpoint_(std::move(endpoint)), queue_(queue),
      session_(std::move(session)), peerToPeer_(peerToPeer),
      requiredInterface_(endpoint_.kind == NetEndpoint::Kind::hostPort &&
                                 VXQuic::isLoopback(endpoint_.host)
                             ? std::optional(QuicLinkKind::loopback)
                             : std::nullopt),
      settings_(std::move(settings)),
      clock_(settings_.clock ? settings_.clock : TimerClock::system(queue)),
      seenServerKey_(std::make_shared<VXLockedBox<std::optional<Bytes>>>()) {
    // The wrapper captures the shared box and not the client, since connections keep their own
    // copy of it and a handshake may still call it after the client is gone. An empty owner check
    // refuses every key, and a refused fingerprint never replaces the remembered one.
    verify_ = [check = std::move(verify), box = seenServerKey_](ByteSpan fingerprint) {
        bool accepted = check && check(fingerprint);
        if (accepted) box->set(Bytes(fingerprint.begin(), fingerprint.end()));
        return accepted;
    };
}

VXQuicClient::~VXQuicClient() {
    connectTimer_.cancel();
    radioTimer_.cancel();
    // Connections are confined to the queue: they close there, telling the host at once rather
    // than leaving it to the idle timeout.
    std::vector<std::shared_ptr<QuicConnection>> connections;
    // The connections are collected into a list of their own because the queued task runs after
    // this object is gone. The task holds them by shared_ptr, which keeps them alive until they
    // are closed.
    for (auto& s : streams_)
        if (s) connections.push_back(s->conn);
    for (auto& t : tunnels_) {
        if (!t) continue;
        t->authTimer.cancel();
        if (t->conn) connections.push_back(t->conn);
    }
    if (connections.empty()) return;
    queue_.async([connections = std::move(connections)] {
        for (auto& c : connections)
            c->close();
    });
}

void VXQuicClient::start() {
    // The task holds a weak reference, so a client released before the queue gets to it is simply
    // not started, and a queued task does not prolong its life.
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startOnQueue();
    });
}

void VXQuicClient::cancel() {
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->finished_) return;
        // Set before anything closes: the stream callbacks test finished_ and so ignore whatever
        // the closing connections report. That is what keeps a cancel free of events.
        self->finished_ = true;
        self->connectTimer_.cancel();
        self->cancelStreams(false);
        self->closeTunnels();
    });
}

void VXQuicClient::send(VXChannel channel, Bytes bytes, uint16_t flags, Completion completion) {
    // The lambda is mutable so that the payload and the completion can be moved on instead of
    // copied. If the client is gone by then, the frame is dropped and its completion is not
    // called.
    queue_.async([weak = weak_from_this(), channel, bytes = std::move(bytes), flags,
                  completion = std::move(completion)]() mutable {
        if (auto self = weak.lock())
            self->sendOnQueue(channel, std::move(bytes), flags, std::move(completion));
    });
}

std::string VXQuicClient::pathDescription() {
    // Blocks the caller until the queue has run the lambda, so a call from the queue itself would
    // wait for itself. The text is "?" while no rpc stream exists.
    return queue_.sync([&] {
        const auto& rpc = stream(VXChannel::rpc);
        return rpc ? VXQuic::describe(rpc->conn->path()) : std::string("?");
    });
}

int64_t VXQuicClient::reopenCount() {
    return queue_.sync([&] { return reopenTotal_; });
}

VXQuicClient::UplinkStats VXQuicClient::uplinkStats() {
    return queue_.sync([&] { return uplink_; });
}

QuicConnectionStats VXQuicClient::connectionStats() const {
    // The sum covers the connections held in the slots now. A stream being reopened has an empty
    // slot and its old counts go with it, so the totals can fall between two calls.
    QuicConnectionStats sum;
    auto add = [&](const std::shared_ptr<QuicConnection>& conn) {
        if (!conn) return;
        const QuicConnectionStats s = conn->stats();
        sum.packetsSent += s.packetsSent;
        sum.packetsReceived += s.packetsReceived;
        sum.bytesReceived += s.bytesReceived;
        sum.datagramsSent += s.datagramsSent;
        sum.datagramsReceived += s.datagramsReceived;
        sum.datagramsRefused += s.datagramsRefused;
        sum.datagramsQueued += s.datagramsQueued;
    };
    for (const auto& s : streams_)
        if (s) add(s->conn);
    for (const auto& t : tunnels_)
        if (t) add(t->conn);
    return sum;
}

// ---------------------------------------------------------------------------------------------
// Connections.

bool VXQuicClient::isReady(const std::shared_ptr<StreamConn>& s) const {
    return s && s->conn->state() == QuicConnection::State::ready;
}

std::chrono::microseconds VXQuicClient::reopenDelay(int attempt) const {
    // The attempt counts from zero. With the default 200 ms the delays are 200,000, 500,000 and
    // 1,250,000 microseconds for attempts 0, 1 and 2; working in microseconds keeps the fractions
    // of a millisecond that a shorter setting would produce.
    double us =
        double(std::chrono::microseconds(settings_.reopenDelay).count()) * std::pow(2.5, attempt);
    return std::chrono::microseconds(int64_t(std::llround(us)));
}

std::shared_ptr<QuicConnection> VXQuicClient::makeConnection(bool datagram) {
    auto params = VXQuic::clientParameters(requiredInterface_, datagram, peerToPeer_);
    if (settings_.idleTimeout) params.transport.idleTimeout = *settings_.idleTimeout;
    // The handshake keeps retrying until the client's own connect timeout has had its say, so
    // that the reason names the last socket error rather than a bare handshake timeout.
    params.transport.handshakeTimeout =
        std::max(params.transport.handshakeTimeout,
                 settings_.connectTimeout + std::chrono::milliseconds(2000));
    // Copies the wrapped check instead of capturing the client, so the connection does not depend
    // on the client's lifetime.
    auto check = [verify = verify_](const QuicPeerCertificate& peer) {
        // The certificate comes from the handshake's own chain; without one there is only the
        // trust side left, which holds no key for a host nobody pinned.
        const char* source = peer.certificatePresented ? "metadata" : "trust";
        // No key means no fingerprint to judge: the connection is refused here and the owner's
        // check is not asked.
        if (peer.publicKey.empty()) {
            VXQuic::log([&] {
                return fmt::format("cliente: verify chamado; sem certificado/chave legível "
                                   "(metadata={}, fonte {}) → recusa",
                                   peer.chainReadable, source);
            });
            return false;
        }
        Bytes fingerprint = VXSelfSignedIdentity::fingerprint(peer.publicKey);
        bool accepted = verify(fingerprint);
        VXQuic::log([&] {
            return std::string("cliente: verify chamado; fonte ") + source + "; chave " +
                   VXSelfSignedIdentity::shortForm(fingerprint) + " → " +
                   (accepted ? "aceita" : "recusa");
        });
        return accepted;
    };
    return QuicConnection::connect(queue_, endpoint_.host, endpoint_.port, std::move(params),
                                   std::move(check));
}

// Builds the first content of a flow. A shared token needs nothing from the connection, whereas
// any other credential is encoded with this connection's TLS exporter, so its payload has to be
// built anew for each connection and after the handshake. An empty result means that the exporter
// or the encoding was not available.
std::optional<Bytes> VXQuicClient::authPayload(const QuicConnection& connection,
                                               std::optional<VXDatagramRole> role) {
    if (auto* token = std::get_if<VXClientCredential::Token>(&credential_.value))
        return VXQuic::authPayload(token->token, session_, role);
    auto exporter = VXQuic::exporter(connection);
    if (!exporter) return std::nullopt;
    auto text = VXDeviceCredentialWire::encode(credential_, session_, *exporter);
    if (!text) return std::nullopt;
    return VXQuic::authPayload(*text, session_, role);
}

// ---------------------------------------------------------------------------------------------
// Start and streams.

void VXQuicClient::startOnQueue() {
    // A second start() does nothing, so the streams and the connect timer are set up once.
    if (started_) return;
    started_ = true;
    VXQuic::log([&] {
        return "cliente: conectando a " + endpointText(endpoint_) + " (sessão " +
               session_.substr(0, 8) + ")";
    });
    // Pairing uses the rpc stream alone; announceIfReady() accordingly does not wait for the video
    // flow in that case.
    if (credential_.isPairing()) {
        openStream(VXChannel::rpc);
    } else {
        for (VXChannel c : reliableChannels)
            openStream(c);
        for (VXDatagramRole r : vxDatagramRoleAllCases)
            openDatagrams(r);
    }
    // Covers the whole way to Ready, not just the handshake: a video flow that never authenticates
    // also runs into it. The last socket error seen while waiting is added in parentheses to make
    // the reason more telling.
    connectTimer_ = clock_->after(settings_.connectTimeout, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->announced_ || self->finished_) return;
        std::string reason =
            "o computador não respondeu em " +
            secondsText(std::chrono::microseconds(self->settings_.connectTimeout)) + " s";
        if (self->lastWaiting_) reason += " (" + *self->lastWaiting_ + ")";
        self->fail(reason);
    });
}

void VXQuicClient::openStream(VXChannel channel) {
    if (finished_) return;
    auto s = std::make_shared<StreamConn>();
    s->channel = channel;
    s->conn = makeConnection(false);
    s->stream = s->conn->openStream();
    // The slot is filled before the connection starts because the callbacks compare their
    // StreamConn with it to tell the current connection from a replaced one.
    stream(channel) = s;

    std::weak_ptr<VXQuicClient> weak = weak_from_this();
    // The StreamConn owns the connection and the flow, so a strong reference inside their
    // callbacks would form a cycle and none of them would be freed.
    std::weak_ptr<StreamConn> ws = s;
    s->conn->onStateChange = [weak, ws](QuicConnection::State state, const QuicError& error) {
        auto self = weak.lock();
        auto sc = ws.lock();
        if (self && sc) self->streamState(sc, state, error);
    };
    s->stream->onReceive = [weak, ws](ByteSpan bytes, bool fin) {
        auto self = weak.lock();
        auto sc = ws.lock();
        if (self && sc) self->read(sc, bytes, fin, nullptr);
    };
    s->stream->onClosed = [weak, ws](const QuicError& why) {
        auto self = weak.lock();
        auto sc = ws.lock();
        if (self && sc) self->read(sc, {}, false, &why);
    };
    // Started after the callbacks are in place, so that no state change is missed.
    s->conn->start();

    // The number is reserved now even if the authentication frame is built later, so it stays
    // below those of frames queued meanwhile. On a new channel authentication takes 0 and two
    // waiting frames take 1 and 2; a reopened stream goes on from there, since the counter belongs
    // to the channel and not to the connection.
    uint32_t seq = nextSeq(channel);
    if (auto* token = std::get_if<VXClientCredential::Token>(&credential_.value)) {
        // A shared token needs nothing of the connection: it goes first, before the handshake.
        Bytes frame = VXFrame(channel, seq, VXQuic::authPayload(token->token, session_)).encode();
        s->stream->send(std::move(frame), [channel](const std::optional<QuicError>& error) {
            VXQuic::log([&] {
                return "cliente: token enviado no canal " + std::string(name(channel)) +
                       "; erro=" + (error ? error->text : "nil");
            });
        });
    } else {
        // From here until the handshake is done, sendOnQueue() stores frames for this stream in
        // the entry instead of sending them, which keeps authentication the first content.
        awaitingAuth_[slot(channel)] = PendingAuth{seq, {}};
    }
}

void VXQuicClient::streamState(const std::shared_ptr<StreamConn>& s, QuicConnection::State state,
                               const QuicError& error) {
    const VXChannel channel = s->channel;
    VXQuic::log([&] {
        return "cliente: stream " + std::string(name(channel)) + " " + stateText(state, error);
    });
    if (finished_) return;
    switch (state) {
    case QuicConnection::State::waiting:
        lastWaiting_ = error.text;
        if (onWaiting) onWaiting(error);
        return;
    case QuicConnection::State::failed:
        // A failure reported late by a connection that has already been replaced must not use up a
        // reopen attempt of the new one.
        if (stream(channel) == s) reopenOrFail(channel, error.text);
        return;
    case QuicConnection::State::ready:
        break;
    default:
        return;
    }

    s->conn->setKeepAlive(settings_.keepAlive);
    // A filled entry means that this connection still owes its authentication. Without a payload
    // the stream is treated as failed: rpc ends the client, another channel is reopened and loses
    // the frames it was holding.
    auto& pending = awaitingAuth_[slot(channel)];
    if (pending && stream(channel) == s) {
        auto payload = authPayload(*s->conn, std::nullopt);
        if (!payload) {
            reopenOrFail(channel, "sem exporter do TLS");
            return;
        }
        // The entry is taken out and cleared first, so that later sends go straight to the stream.
        // Authentication then leaves under its reserved number, followed by the held frames in the
        // order they were queued.
        PendingAuth waiting = std::move(*pending);
        pending.reset();
        s->stream->send(VXFrame(channel, waiting.seq, std::move(*payload)).encode());
        for (auto& frame : waiting.frames)
            s->stream->send(std::move(frame));
    }
    if (channel == VXChannel::rpc) {
        rpcReady_ = true;
        announceIfReady();
        // Announcing runs the owner's callback, so the state is checked again before more work is
        // done.
        if (finished_) return;
    }
    // The reopen count returns to zero only if this same connection is still in its slot and ready
    // after stableReset. If it was replaced meanwhile, the old timer finds another StreamConn and
    // leaves the count alone. The rpc channel never gets here, because its count stays at zero.
    if (reopens_[slot(channel)] >= 1) {
        std::weak_ptr<VXQuicClient> weak = weak_from_this();
        std::weak_ptr<StreamConn> ws = s;
        scheduleStableReset(
            [weak, ws, channel] {
                auto self = weak.lock();
                auto sc = ws.lock();
                return self && sc && self->stream(channel) == sc && self->isReady(sc);
            },
            [weak, channel] {
                if (auto self = weak.lock()) self->reopens_[slot(channel)] = 0;
            });
    }
}

void VXQuicClient::read(const std::shared_ptr<StreamConn>& s, ByteSpan data, bool fin,
                        const QuicError* error) {
    const VXChannel channel = s->channel;
    // Ignores bytes from a replaced connection, anything after the client ended, and anything
    // after a refusal on this stream.
    if (finished_ || stream(channel) != s || !s->reading) return;
    // Our own cancel of a replaced connection is no news.
    if (error && error->kind == QuicError::Kind::cancelled) return;
    // The host ends a stream it is done with by resetting it, or its connection, without an
    // error code: that is the host closing it, like a finished stream, not a failure to retry.
    if (error && (error->kind == QuicError::Kind::finished ||
                  ((error->kind == QuicError::Kind::resetByPeer ||
                    error->kind == QuicError::Kind::closedByPeer) &&
                   error->code == 0))) {
        fin = true;
        error = nullptr;
    }
    const uint64_t now = clock_->nowUs();
    // The decoder lives as long as the connection and keeps a partial frame between calls, so a
    // frame may arrive split over any number of reads.
    if (!s->reader) s->reader = std::make_unique<VXFrameDecoder>(maxFramePayload);
    if (!data.empty()) s->reader->append(data);
    // Complete frames are handled before the end or error that came with them. A refusal followed
    // at once by the close is therefore reported as Denied and not as a closed connection. A
    // malformed frame fails the whole client without a reopen, while an empty result means that
    // more bytes are needed.
    for (;;) {
        auto next = s->reader->next();
        if (!next) {
            fail("protocolo: " + describe(next.error()));
            return;
        }
        if (!*next) break;
        const VXFrame& frame = **next;
        // The test looks at the frame's own channel, not the stream it came on. A protobuf frame,
        // a long one or invalid UTF-8 is never read as a refusal.
        if (!(frame.flags & VXFrameFlags::protobuf) && frame.channel == VXChannel::rpc &&
            frame.payload.size() <= kMaxRefusalPayload && text::isValidUtf8(frame.payload)) {
            std::string_view text = textOf(frame.payload);
            if (text.starts_with(kDenied)) {
                // Stops this stream for good before the owner hears of it. An unknown reason code
                // is still a refusal and becomes VXDenial::invalid.
                s->reading = false;
                deny(vxDenial(text.substr(kDenied.size())).value_or(VXDenial::invalid));
                return;
            }
        }
        if (onFrame) onFrame(frame, now);
        // The owner may have ended the client from inside the callback.
        if (finished_ || stream(channel) != s) return;
    }
    if (error) {
        // Half a frame from the broken connection is worthless to the next one, which starts with
        // a decoder of its own.
        s->reader.reset();
        reopenOrFail(channel, error->text);
    } else if (fin) {
        // An orderly end on any stream, not just rpc, ends the client; reopening is kept for
        // errors.
        fail("o computador fechou a conexão");
    }
}

void VXQuicClient::reopenOrFail(VXChannel channel, const std::string& reason) {
    if (finished_) return;
    const int n = reopens_[slot(channel)];
    // The rpc stream is never reopened, as the others depend on it. Another channel gets maxReopen
    // attempts: with the defaults, after 0.2, 0.5 and 1.25 s, and a fourth failure without a
    // stable period between ends the client.
    if (channel == VXChannel::rpc || n >= maxReopen) {
        fail("stream " + std::string(name(channel)) + ": " + reason);
        return;
    }
    reopens_[slot(channel)] = n + 1;
    ++reopenTotal_;
    // Emptying the slot makes late callbacks of the old connection count as stale, and lets
    // sendOnQueue() route the channel's frames over rpc until the new stream opens. Frames still
    // waiting for authentication are discarded with their entry.
    if (auto& s = stream(channel)) s->conn->close();
    stream(channel).reset();
    awaitingAuth_[slot(channel)].reset();
    const auto delay = reopenDelay(n);
    VXQuic::log([&] {
        return fmt::format("cliente: reabrindo stream {} em {} s (tentativa {}): {}", name(channel),
                           secondsText(delay), n + 1, reason);
    });
    // When the delay is over, nothing is done if the client has ended or the slot was filled
    // again. A reopen needs a ready rpc stream; otherwise the client fails with the reason that
    // caused the reopen.
    clock_->after(delay, [weak = weak_from_this(), channel, reason] {
        auto self = weak.lock();
        if (!self || self->finished_ || self->stream(channel)) return;
        if (self->isReady(self->stream(VXChannel::rpc))) {
            self->openStream(channel);
        } else {
            self->fail("stream " + std::string(name(channel)) + ": " + reason);
        }
    });
}

void VXQuicClient::scheduleStableReset(std::function<bool()> isCurrent,
                                       std::function<void()> reset) {
    clock_->after(settings_.stableReset, [weak = weak_from_this(), isCurrent = std::move(isCurrent),
                                          reset = std::move(reset)] {
        auto self = weak.lock();
        if (self && !self->finished_ && isCurrent()) reset();
    });
}

void VXQuicClient::announceIfReady() {
    // Readiness takes several conditions that can be met in any order, so this may be called after
    // each one: it returns until the last holds, and announced_ keeps Ready from going out twice.
    if (announced_ || finished_ || !rpcReady_) return;
    if (!credential_.isPairing()) {
        const auto& video = tunnels_[slot(VXDatagramRole::video)];
        if (!video || !video->authed) return;
    }
    const auto& rpc = stream(VXChannel::rpc);
    if (!rpc) return;
    announced_ = true;
    connectTimer_.cancel();
    Event event = Ready{VXQuic::describe(rpc->conn->path())};
    // Calls a copy, so the function stays alive even if the owner replaces or clears onEvent from
    // inside it.
    if (auto callback = onEvent) callback(event);
}

void VXQuicClient::fail(const std::string& reason) {
    if (finished_) return;
    // Set before the callback and the closes, so that a failure arising from either returns at the
    // top and the owner gets one final event.
    finished_ = true;
    connectTimer_.cancel();
    VXQuic::log([&] { return "cliente: falhou: " + reason; });
    Event event = Failed{reason};
    if (auto callback = onEvent) callback(event);
    closeTunnels();
    // Rpc is spared here because it may still have to carry the farewell.
    cancelStreams(true);

    auto rpc = stream(VXChannel::rpc);
    if (!rpc) return;
    std::optional<Bytes> last;
    if (isReady(rpc) && farewell) last = farewell(reason);
    if (!last) {
        rpc->conn->close();
        return;
    }
    // A last word to the host, then the rpc stream closes shortly after it went out, or at the
    // deadline when it never does.
    std::weak_ptr<VXQuicClient> weak = weak_from_this();
    std::weak_ptr<StreamConn> ws = rpc;
    // Both timers may call this; holding the stream weakly makes it do nothing once the stream is
    // gone.
    auto closeRpc = [ws] {
        if (auto s = ws.lock()) s->conn->close();
    };
    const uint32_t seq = nextSeq(VXChannel::rpc);
    rpc->stream->send(VXFrame(VXChannel::rpc, seq, std::move(*last)).encode(),
                      [weak, closeRpc](const std::optional<QuicError>&) {
                          if (auto self = weak.lock())
                              self->clock_->after(self->settings_.farewellLinger, closeRpc);
                      });
    // With the defaults, a farewell that went out after 50 ms closes rpc at 350 ms. One that took
    // 800 ms would linger until 1100 ms, so the deadline closes it at 1000 ms.
    clock_->after(settings_.farewellDeadline, [weak, closeRpc] {
        if (weak.lock()) closeRpc();
    });
}

void VXQuicClient::deny(VXDenial reason) {
    // Ends like fail() but without a farewell: the host has already refused, so rpc closes
    // together with the others.
    if (finished_) return;
    finished_ = true;
    connectTimer_.cancel();
    VXQuic::log(
        [&] { return "cliente: recusado pelo computador: " + std::string(rawValue(reason)); });
    Event event = Denied{reason};
    if (auto callback = onEvent) callback(event);
    closeTunnels();
    cancelStreams(false);
}

void VXQuicClient::cancelStreams(bool keepRpc) {
    for (auto& s : streams_) {
        // Closes the connections but leaves the entries in their slots, which lets fail() still
        // find the rpc stream afterwards.
        if (s && !(keepRpc && s->channel == VXChannel::rpc)) s->conn->close();
    }
}

void VXQuicClient::sendOnQueue(VXChannel channel, Bytes bytes, uint16_t flags,
                               Completion completion) {
    // Channels without a stream of their own travel on the rpc stream, under their own header.
    const auto& own = stream(channel);
    // This also covers a channel whose stream is waiting to be reopened. With no rpc stream
    // either, the frame is dropped, but the completion still runs so that its caller does not wait
    // forever.
    auto target = own ? own : stream(VXChannel::rpc);
    if (!target) {
        if (completion) completion();
        return;
    }
    // Numbered by the frame's own channel even when it travels on rpc, so the channel's sequence
    // runs on across both routes.
    const uint32_t seq = nextSeq(channel);
    Bytes frame = VXFrame(channel, seq, std::move(bytes), flags).encode();
    // What matters is the stream that carries the frame: one routed over rpc has to wait for the
    // rpc authentication. The completion runs as soon as the frame is stored, so it does not prove
    // that the frame was sent.
    if (auto& pending = awaitingAuth_[slot(target->channel)]) {
        pending->frames.push_back(std::move(frame));
        if (completion) completion();
        return;
    }
    if (completion) {
        // The completion runs whether or not the send succeeded; the error is not passed on.
        target->stream->send(std::move(frame),
                             [completion = std::move(completion)](const std::optional<QuicError>&) {
                                 completion();
                             });
    } else {
        target->stream->send(std::move(frame));
    }
}

} // namespace vx
