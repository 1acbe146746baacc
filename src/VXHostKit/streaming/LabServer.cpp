/*
 * Listens on a TCP port, serves one client at a time and exchanges framed messages with it.
 * Connection state belongs to the server's own queue: public calls post work there, and socket
 * handlers and callbacks run there. The first frame on a connection has to carry the token on the
 * rpc channel; frames after it go to onFrame. Outgoing frames wait in the connection's list and
 * are written one by one, while a separate locked counter tells other threads how many media
 * messages are unfinished. create() binds the port, start() begins accepting and advertises the
 * service, and stop() closes everything without reporting a disconnect.
 */
#include "VXHostKit/streaming/LabServer.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/SystemErrorText.h"
#include "base/Text.h"
#include "platform/sched/ThreadPriority.h"

namespace vx {

namespace {

using asio::ip::tcp;

/// After a failed accept (out of descriptors, say) the next one waits this long, so that the
/// queue does not spin.
constexpr std::chrono::milliseconds acceptRetry{50};

// Lays out the header by hand, with multi-byte fields big-endian: magic, major version and channel
// in bytes 0 to 3, flags in 4 and 5, zeros in 6 and 7, the sequence number in 8 to 11 and the
// payload length in 12 to 15. A payload of 300 bytes ends the header with 00 00 01 2C.
std::array<uint8_t, VXFrame::headerLength> frameHeader(VXChannel channel, uint16_t flags,
                                                       uint32_t seq, size_t length) {
    std::array<uint8_t, VXFrame::headerLength> h{};
    h[0] = VXFrame::magic[0];
    h[1] = VXFrame::magic[1];
    h[2] = VXFrame::wireMajor;
    h[3] = rawValue(channel);
    storeBE16(h.data() + 4, flags);
    storeBE16(h.data() + 6, 0);
    storeBE32(h.data() + 8, seq);
    storeBE32(h.data() + 12, static_cast<uint32_t>(length));
    return h;
}

/// The peer as the token rules see it: an IPv4 client of the dual-stack socket by its IPv4
/// address.
std::optional<VXSocketAddress> socketAddress(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    Bytes bytes;
    if (address.is_v6()) {
        const auto a = address.to_v6().to_bytes();
        bytes.assign(a.begin(), a.end());
    } else {
        const auto a = address.to_v4().to_bytes();
        bytes.assign(a.begin(), a.end());
    }
    return VXSocketAddress::make(VXPeerScopes::unmapped(bytes), endpoint.port());
}

} // namespace

// Closing the acceptor aborts the waiting accept, and acceptNext's handler takes that abort as the
// end of the accept chain.
struct LabServer::Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
};

// One accepted socket with its decoder and send list. It goes from unauthenticated to authed at
// most once, and cancelled is never taken back. Handlers share ownership, so a Conn can outlive
// its place in conn_; that is why they compare it with conn_ or look at cancelled before acting.
struct LabServer::Conn {
    // A frame waiting to be written. Header and payload are stored together because the
    // asynchronous write only refers to their memory, which has to stay put until the write
    // completes.
    struct Outgoing {
        std::array<uint8_t, VXFrame::headerLength> header;
        Bytes payload;
        std::function<void()> done;
    };

    Conn(asio::io_context& io, uint64_t serial) : socket(io), serial(serial) {}

    tcp::socket socket;
    const uint64_t serial;
    /// Address bytes (4 or 16, unmapped) and port of the peer; absent when the system did not
    /// tell.
    std::optional<VXSocketAddress> remote;
    VXFrameDecoder decoder{maxFramePayload};
    Bytes receiveBuffer;
    bool authed = false;
    bool cancelled = false;
    bool endedReported = false;
    // The front element is the one being written while writing is true. A deque keeps references
    // to its elements valid when others are appended, so sends may queue up during a write.
    std::deque<Outgoing> writes;
    // Header and payload bytes of everything in writes, including the frame under way; sendOnQueue
    // holds it to maxQueuedBytes.
    size_t queuedBytes = 0;
    bool writing = false;
};

// -------------------------------------------------------------------------------------------
// Construction

std::expected<std::shared_ptr<LabServer>, std::string> LabServer::create(Options options) {
    std::shared_ptr<LabServer> server(new LabServer(std::move(options)));
    const uint16_t port = server->port_;
    // Binding runs on the queue, yet the caller waits, so a port that cannot be had is reported as
    // create()'s error. Clients that connect before start() wait in the system's backlog.
    auto made = server->queue_->sync([&]() -> std::expected<void, std::string> {
        auto listener = std::make_unique<Listener>(server->queue_->context());
        auto& acceptor = listener->acceptor;
        asio::error_code ec;
        // One socket for both families where the host has IPv6; IPv4 alone otherwise.
        acceptor.open(tcp::v6(), ec);
        if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
        tcp::endpoint endpoint(tcp::v6(), port);
        // Only a failure to open the IPv6 socket or to make it dual-stack leads to IPv4. A failed
        // bind or listen further down is returned as an error and not tried again with the other
        // family.
        if (ec) {
            acceptor.close();
            ec.clear();
            acceptor.open(tcp::v4(), ec);
            endpoint = tcp::endpoint(tcp::v4(), port);
        }
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected(systemErrorText(ec));
        // Reads back the port really bound: with a requested port of 0 the system picks one, and
        // start() has to advertise that one.
        server->port_ = acceptor.local_endpoint(ec).port();
        if (ec) return std::unexpected(systemErrorText(ec));
        server->listener_ = std::move(listener);
        return {};
    });
    if (!made) return std::unexpected(made.error());
    return server;
}

std::expected<std::shared_ptr<LabServer>, std::string> LabServer::create(uint16_t port,
                                                                         std::string token) {
    Options options;
    options.port = port;
    options.tokens = VXTokenPolicy::any(std::move(token));
    return create(std::move(options));
}

// Options left empty get working defaults. An authThrottle passed in is held by shared pointer, so
// its owner can let several servers count failures together; otherwise this server gets its own.
LabServer::LabServer(Options options)
    : queue_(std::make_unique<DispatchQueue>("vx.net")), tokens_(std::move(options.tokens)),
      throttle_(options.authThrottle ? std::move(options.authThrottle)
                                     : std::make_shared<VXAuthThrottle>()),
      scopeOf_(options.scopeOf ? std::move(options.scopeOf)
                               : ScopeOf([](const VXSocketAddress& remote) {
                                     return VXPeerScopes::classify(remote);
                                 })),
      advertiser_(options.advertiser ? std::move(options.advertiser) : ServiceAdvertiser::system()),
      port_(options.port) {
    ThreadPriority::raise(*queue_, ThreadRole::latency);
}

LabServer::~LabServer() {
    if (queue_->isCurrent()) {
        // The last reference went away inside a handler: close everything here, and let
        // another thread join the queue, which cannot join itself.
        stopped_ = true;
        closeAll();
        std::thread([queue = std::move(queue_)]() mutable { queue.reset(); }).detach();
        return;
    }
    stop();
}

// Needs the server to be owned by a shared_ptr already, as create() arranges, because the posted
// work reaches it through a weak reference. A second call, or one after stop(), does nothing.
void LabServer::start() {
    std::weak_ptr<LabServer> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self || self->stopped_ || self->started_) return;
        self->started_ = true;
        self->acceptNext();
        self->advertisement_ =
            self->advertiser_->publish(localHostName(), std::string(serviceType), self->port_);
    });
}

void LabServer::stop() {
    // The flag is set before anything is closed, so handlers that run from here on see it and
    // leave. Later calls return at once.
    if (stopped_.exchange(true)) return;
    // A callback may call stop() on the queue itself, where a synchronous post would wait for
    // itself for ever.
    if (queue_->isCurrent()) {
        closeAll();
    } else {
        queue_->sync([this] { closeAll(); });
    }
}

// Runs on the queue with stopped_ already set. It can run again harmlessly, since each resource is
// taken out of its member as it is closed. Completions of unsent frames are dropped without being
// called.
void LabServer::closeAll() {
    if (advertisement_) advertiser_->withdraw(*std::exchange(advertisement_, std::nullopt));
    if (listener_) {
        asio::error_code ec;
        listener_->acceptor.close(ec);
        listener_.reset();
    }
    if (auto conn = std::exchange(conn_, nullptr)) {
        conn->cancelled = true;
        asio::error_code ec;
        conn->socket.close(ec);
        conn->writes.clear();
    }
    std::lock_guard guard(inFlightLock_);
    mediaInFlight_ = 0;
    inFlightConn_ = 0;
}

// -------------------------------------------------------------------------------------------
// Connections

void LabServer::acceptNext() {
    if (stopped_ || !listener_) return;
    auto conn = std::make_shared<Conn>(queue_->context(), ++connSerial_);
    std::weak_ptr<LabServer> weak = weak_from_this();
    // The handler holds the new Conn, because the socket being accepted into must live until the
    // accept ends, but holds the server weakly so that a waiting accept does not keep it alive.
    listener_->acceptor.async_accept(conn->socket, [weak, conn](const asio::error_code& ec) {
        auto self = weak.lock();
        if (!self || self->stopped_ || ec == asio::error::operation_aborted) return;
        if (ec) {
            self->queue_->after(acceptRetry, [weak] {
                if (auto self = weak.lock()) self->acceptNext();
            });
            return;
        }
        self->accepted(conn);
        self->acceptNext();
    });
}

void LabServer::accepted(std::shared_ptr<Conn> conn) {
    if (auto old = conn_) {
        // cancel() posts ended() for the old connection, but by then conn_ is the new one and
        // ended() returns early. The disconnect is therefore reported here, before the new client
        // is installed.
        cancel(old);
        if (onClientDisconnected) onClientDisconnected();
        if (stopped_) return;
    }
    asio::error_code ec;
    conn->socket.set_option(tcp::no_delay(true), ec);
    const auto remote = conn->socket.remote_endpoint(ec);
    if (!ec) conn->remote = socketAddress(remote);
    conn->receiveBuffer.resize(receiveSize);
    conn_ = conn;
    {
        // The count starts afresh under the new serial, so a late completion from connection 4
        // cannot lower the count of connection 5.
        std::lock_guard guard(inFlightLock_);
        mediaInFlight_ = 0;
        inFlightConn_ = conn->serial;
    }
    receiveNext(conn);
}

void LabServer::receiveNext(const std::shared_ptr<Conn>& conn) {
    std::weak_ptr<LabServer> weak = weak_from_this();
    std::weak_ptr<Conn> weakConn = conn;
    conn->socket.async_read_some(
        asio::buffer(conn->receiveBuffer),
        [weak, weakConn](const asio::error_code& ec, size_t bytes) {
            auto self = weak.lock();
            auto conn = weakConn.lock();
            // A read that completes after its connection was replaced or cancelled is discarded
            // here, and no further read is started for it.
            if (!self || !conn || self->stopped_ || conn != self->conn_ || conn->cancelled) return;
            self->received(conn, bytes, ec == asio::error::eof, ec && ec != asio::error::eof);
        });
}

void LabServer::received(const std::shared_ptr<Conn>& conn, size_t bytes, bool complete,
                         bool failed) {
    // Bytes that arrive together with the end of the stream are decoded before the connection is
    // closed.
    if (bytes > 0) conn->decoder.append(ByteSpan(conn->receiveBuffer.data(), bytes));
    for (;;) {
        // Three outcomes: an error means the stream cannot be decoded any further and ends the
        // connection, an empty result means more bytes are needed, and otherwise there is a frame.
        // One read may hold several frames, hence the loop.
        auto next = conn->decoder.next();
        if (!next) {
            cancel(conn);
            return;
        }
        if (!*next) break;
        VXFrame& frame = **next;
        if (conn->authed) {
            if (onFrame) onFrame(std::move(frame));
        } else if (!checkToken(conn, frame)) {
            return;
        }
        // A callback may have stopped the server; a replaced connection reads no further.
        if (stopped_ || conn != conn_ || conn->cancelled) return;
    }
    if (complete || failed) {
        cancel(conn);
        return;
    }
    receiveNext(conn);
}

// Judges the first frame; false means the connection has been cancelled. The token frame is
// consumed here and does not reach onFrame.
bool LabServer::checkToken(const std::shared_ptr<Conn>& conn, const VXFrame& frame) {
    if (frame.channel != VXChannel::rpc) {
        cancel(conn);
        return false;
    }
    std::optional<Bytes> key;
    if (conn->remote) key = VXAuthThrottle::key(conn->remote->ip());
    // The throttle is asked before the token is looked at, so during a wait even a correct token
    // is refused, and the attempt is not recorded as a failure.
    if (key && throttle_->check(*key).isWait()) {
        cancel(conn);
        return false;
    }
    const std::string token = text::decodeLossy(frame.payload);
    const VXPeerScope scope = conn->remote ? scopeOf_(*conn->remote) : VXPeerScope::other;
    if (!tokens_.accepts(token, scope)) {
        if (key) throttle_->recordFailure(*key, token);
        cancel(conn);
        return false;
    }
    if (key) throttle_->recordSuccess(*key);
    conn->authed = true;
    if (onClientConnected) onClientConnected();
    return true;
}

// Ends a connection once; repeated calls do nothing. conn_ stays set until the posted ended()
// runs, so in between sendOnQueue can still meet a cancelled connection.
void LabServer::cancel(const std::shared_ptr<Conn>& conn) {
    if (conn->cancelled) return;
    conn->cancelled = true;
    asio::error_code ec;
    conn->socket.shutdown(tcp::socket::shutdown_both, ec);
    conn->socket.close(ec);
    // A write under way completes with an error and fails the rest itself.
    if (!conn->writing) failWrites(conn);
    // As a connection's state change would, the end is reported after the current work.
    std::weak_ptr<LabServer> weak = weak_from_this();
    queue_->async([weak, conn] {
        if (auto self = weak.lock()) self->ended(conn);
    });
}

void LabServer::ended(const std::shared_ptr<Conn>& conn) {
    // A connection replaced in the meantime is no longer conn_; its end was reported by
    // accepted().
    if (stopped_ || conn != conn_ || conn->endedReported) return;
    conn->endedReported = true;
    conn_.reset();
    {
        std::lock_guard guard(inFlightLock_);
        mediaInFlight_ = 0;
        inFlightConn_ = 0;
    }
    if (conn->authed && onClientDisconnected) onClientDisconnected();
}

void LabServer::disconnect() {
    std::weak_ptr<LabServer> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (self && !self->stopped_ && self->conn_) self->cancel(self->conn_);
    });
}

// -------------------------------------------------------------------------------------------
// Sending

void LabServer::send(VXChannel channel, Bytes payload, uint16_t flags) {
    std::weak_ptr<LabServer> weak = weak_from_this();
    queue_->async([weak, channel, payload = std::move(payload), flags]() mutable {
        if (auto self = weak.lock(); self && !self->stopped_)
            self->sendOnQueue(channel, std::move(payload), flags, {});
    });
}

void LabServer::sendMedia(Bytes message, bool keyframe, std::function<void()> onDrop,
                          std::function<void()> onSent) {
    std::weak_ptr<LabServer> weak = weak_from_this();
    queue_->async([weak, message = std::move(message), keyframe, onDrop = std::move(onDrop),
                   onSent = std::move(onSent)]() mutable {
        if (auto self = weak.lock(); self && !self->stopped_)
            self->sendMediaOnQueue(std::move(message), keyframe, std::move(onDrop),
                                   std::move(onSent));
    });
}

int64_t LabServer::mediaInFlight() const {
    std::lock_guard guard(inFlightLock_);
    return mediaInFlight_;
}

void LabServer::sendMediaOnQueue(Bytes message, bool keyframe, std::function<void()> onDrop,
                                 std::function<void()> onSent) {
    // Without an authenticated client the message is discarded and neither callback is called.
    if (!conn_ || !conn_->authed) return;
    const uint64_t serial = conn_->serial;
    {
        // The limit is tested and the count raised under one lock. A keyframe is admitted even at
        // the limit, so the count can exceed maxMediaInFlight.
        std::lock_guard guard(inFlightLock_);
        if (!keyframe && mediaInFlight_ >= maxMediaInFlight) {
            ++droppedFrames_;
        } else {
            ++mediaInFlight_;
            onDrop = nullptr;
        }
    }
    if (onDrop) {
        onDrop();
        return;
    }
    std::weak_ptr<LabServer> weak = weak_from_this();
    sendOnQueue(VXChannel::media, std::move(message), 0,
                [weak, serial, onSent = std::move(onSent)] {
                    auto self = weak.lock();
                    if (!self) return;
                    {
                        // Only the connection the message went to counts it down: a new
                        // connection starts again from 0.
                        std::lock_guard guard(self->inFlightLock_);
                        if (self->inFlightConn_ == serial && self->mediaInFlight_ > 0)
                            --self->mediaInFlight_;
                    }
                    // Called when the message is finished with, which includes a failed write and
                    // a cancelled connection; it is no proof of delivery.
                    if (onSent) onSent();
                });
}

void LabServer::sendOnQueue(VXChannel channel, Bytes payload, uint16_t flags,
                            std::function<void()> completion) {
    auto conn = conn_;
    if (!conn || !conn->authed) return;
    // Each channel has its own numbering, kept by the server and not by the connection. The number
    // is used up even if the frame is then refused below.
    uint32_t& next = seq_[rawValue(channel)];
    const uint32_t seq = next++;
    const size_t size = VXFrame::headerLength + payload.size();
    if (conn->cancelled) {
        if (completion) completion();
        return;
    }
    if (conn->queuedBytes + size > maxQueuedBytes) {
        // The client stopped reading; keeping everything for it would grow without end.
        if (completion) completion();
        cancel(conn);
        return;
    }
    conn->writes.push_back({frameHeader(channel, flags, seq, payload.size()), std::move(payload),
                            std::move(completion)});
    conn->queuedBytes += size;
    if (!conn->writing) writeNext(conn);
}

// Writes the front frame and, from its completion, the next one. A single write at a time keeps
// the bytes of two frames from mixing on the stream.
void LabServer::writeNext(const std::shared_ptr<Conn>& conn) {
    if (conn->writes.empty()) return;
    conn->writing = true;
    auto& out = conn->writes.front();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(out.header),
                                                    asio::buffer(out.payload)};
    std::weak_ptr<LabServer> weak = weak_from_this();
    asio::async_write(conn->socket, buffers, [weak, conn](const asio::error_code& ec, size_t) {
        conn->writing = false;
        auto self = weak.lock();
        // This has to come before writes.front() is touched: closeAll() sets no store by a write
        // under way and empties the list, after which there is no front element.
        if (!self || self->stopped_) return;
        // The callback is moved out and the list and byte count are brought up to date before it
        // runs, so that whatever it calls finds a consistent state.
        auto done = std::move(conn->writes.front().done);
        conn->queuedBytes -= VXFrame::headerLength + conn->writes.front().payload.size();
        conn->writes.pop_front();
        if (done) done();
        if (self->stopped_) return;
        // If the connection was cancelled during the write, cancel() returns at once, having left
        // the remaining frames to this handler; failWrites() then completes them.
        if (ec || conn->cancelled) {
            self->cancel(conn);
            self->failWrites(conn);
            return;
        }
        self->writeNext(conn);
    });
}

void LabServer::failWrites(const std::shared_ptr<Conn>& conn) {
    // The list is moved aside first because a completion may call stop(), which clears
    // conn->writes during the loop. After such a stop the remaining completions are not called.
    auto writes = std::move(conn->writes);
    conn->writes.clear();
    conn->queuedBytes = 0;
    for (auto& out : writes) {
        if (stopped_) return;
        if (out.done) out.done();
    }
}

} // namespace vx
