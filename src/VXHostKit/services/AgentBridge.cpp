/*
 * Runs the socket side of the bridge as a chain of asio handlers on one serial queue. A payload
 * from the device is framed on the caller's thread and posted; on the queue it opens a connection
 * if there is none, waits in that connection's list and is written once the connect and the peer
 * check have succeeded. From then on a separate read loop hands decoded payloads to the owner's
 * callback. Socket handlers hold the core weakly and their connection strongly, and act only while
 * that connection is still the current one, so a late completion cannot disturb its successor.
 */
#include "VXHostKit/services/AgentBridge.h"

#include <cstdio>
#include <deque>
#include <exception>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "VXHostKit/services/HomeDirectory.h"
#include "VXWire/frame/VXFrame.h"

namespace vx {

namespace {

using Protocol = asio::local::stream_protocol;

// What belongs to one socket lives here rather than in Core, so a reconnect starts with an empty
// decoder and queue and no half-read frame carries over.
struct Connection {
    explicit Connection(asio::io_context& io)
        : socket(io), decoder(AgentBridge::maxPayload),
          readBuffer(std::make_unique<uint8_t[]>(AgentBridge::readChunk)) {}

    Protocol::socket socket;
    VXFrameDecoder decoder;
    // Encoded frames not yet written, the first one possibly being written.
    std::deque<Bytes> pending;
    // Sum of the encoded sizes in `pending`, including the frame being written, which is
    // subtracted only when its write completes.
    size_t pendingBytes = 0;
    bool connected = false;
    bool writing = false;
    std::unique_ptr<uint8_t[]> readBuffer;
};

using ConnectionPtr = std::shared_ptr<Connection>;

} // namespace

struct AgentBridge::Core : std::enable_shared_from_this<AgentBridge::Core> {
    Core(asio::io_context& context, AgentBridge& bridge) : io(context), owner(bridge) {}

    asio::io_context& io;
    // The bridge outlives every handler: its destructor stops the queue first.
    AgentBridge& owner;
    // Null when there is no connection. It is set as soon as a connect starts, so frames arriving
    // meanwhile queue on it instead of opening a second one.
    ConnectionPtr conn;

    void forward(Bytes frame);
    void open();
    void close();
    void failed(const ConnectionPtr& c);
    void writeNext(const ConnectionPtr& c);
    void readNext(const ConnectionPtr& c);
    void received(const ConnectionPtr& c, size_t length, const asio::error_code& ec);
};

void AgentBridge::Core::forward(Bytes frame) {
    if (!conn) open();
    if (!conn) return;
    // Drops the new frame whole and keeps the older ones: with 4,194,000 bytes waiting, a frame of
    // 304 still fits the limit of 4,194,304 and one of 305 does not.
    if (conn->pendingBytes + frame.size() > maxPendingBytes) return;
    conn->pendingBytes += frame.size();
    conn->pending.push_back(std::move(frame));
    writeNext(conn);
}

void AgentBridge::Core::open() {
    auto c = std::make_shared<Connection>(io);
    conn = c;
    Protocol::endpoint endpoint;
    try {
        endpoint = Protocol::endpoint(owner.path_);
    } catch (const std::exception&) {
        // A path too long for a socket address can never be reached: as a failed connect.
        asio::post(io, [weak = weak_from_this(), c] {
            // Posted rather than called here, so that `conn` stays set while forward() queues its
            // frame; failed() then discards that frame with the connection.
            if (auto self = weak.lock()) self->failed(c);
        });
        return;
    }
    c->socket.async_connect(endpoint, [weak = weak_from_this(), c](const asio::error_code& ec) {
        auto self = weak.lock();
        if (!self || self->conn != c) return;
        if (ec) {
            self->failed(c);
            return;
        }
        // The device's messages go only to a sidecar of this user: another user's program
        // listening on the path (a folder left open, a socket planted) gets nothing.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(c->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            self->close();
            if (self->owner.warn)
                self->owner.warn("agents: o sidecar em " + self->owner.path_ +
                                 " não é deste usuário; conexão recusada\n");
            return;
        }
        // Must be set before writeNext(), which does nothing on an unconnected socket; this call
        // sends what queued up during the connect.
        c->connected = true;
        self->writeNext(c);
        self->readNext(c);
    });
}

void AgentBridge::Core::failed(const ConnectionPtr& c) {
    if (conn != c) return;
    close();
    if (owner.warn) owner.warn("agents: sidecar indisponível em " + owner.path_ + "\n");
}

void AgentBridge::Core::close() {
    if (!conn) return;
    asio::error_code ignored;
    // Operations still outstanding complete later with an error; by then `conn` no longer matches
    // theirs, so their handlers return without effect.
    conn->socket.close(ignored);
    conn.reset();
}

void AgentBridge::Core::writeNext(const ConnectionPtr& c) {
    if (!c->connected || c->writing || c->pending.empty()) return;
    c->writing = true;
    // One write at a time, as async_write may take several partial writes and two at once could
    // mix their bytes. The buffer points into the front element, which stays in place when
    // push_back adds more and is kept alive by the captured `c`.
    asio::async_write(c->socket, asio::buffer(c->pending.front()),
                      [weak = weak_from_this(), c](const asio::error_code& ec, size_t) {
                          auto self = weak.lock();
                          if (!self || self->conn != c) return;
                          c->writing = false;
                          c->pendingBytes -= c->pending.front().size();
                          c->pending.pop_front();
                          // A broken stream also ends the read, which closes the connection;
                          // what waits behind the failed write would not arrive either.
                          if (ec) {
                              c->pending.clear();
                              c->pendingBytes = 0;
                              return;
                          }
                          self->writeNext(c);
                      });
}

void AgentBridge::Core::readNext(const ConnectionPtr& c) {
    c->socket.async_read_some(
        asio::buffer(c->readBuffer.get(), readChunk),
        [weak = weak_from_this(), c](const asio::error_code& ec, size_t length) {
            if (auto self = weak.lock()) self->received(c, length, ec);
        });
}

void AgentBridge::Core::received(const ConnectionPtr& c, size_t length,
                                 const asio::error_code& ec) {
    if (conn != c) return;
    // Bytes are decoded before `ec` is looked at, so whatever came along with an error is still
    // delivered.
    if (length > 0) c->decoder.append(ByteSpan(c->readBuffer.get(), length));
    for (;;) {
        auto next = c->decoder.next();
        if (!next) {
            close();
            return;
        }
        // An empty inner value means no complete frame is left; the decoder keeps the partial one
        // for the next read.
        if (!*next) break;
        if (owner.toClient) owner.toClient(std::move((*next)->payload));
        // The callback may have led to this connection being closed; its remaining frames are then
        // not delivered.
        if (conn != c) return;
    }
    if (ec) {
        close();
        return;
    }
    readNext(c);
}

std::string AgentBridge::defaultPath() {
    return (homeDirectory() / ".vextor" / "agents.sock").string();
}

AgentBridge::AgentBridge(std::string socketPath)
    : warn([](const std::string& line) {
          std::fputs(line.c_str(), stderr);
          std::fflush(stderr);
      }),
      path_(std::move(socketPath)), core_(std::make_shared<Core>(queue_.context(), *this)) {}

AgentBridge::~AgentBridge() {
    if (!queue_.isCurrent()) {
        try {
            // Run on the queue because the core's state is confined to it, and waited for, so the
            // close is done before the queue stops.
            queue_.sync([this] { core_->close(); });
        } catch (const std::exception&) {
        }
    }
    // No handler may run once the members go.
    queue_.stop();
}

void AgentBridge::forward(ByteSpan fromClient) {
    VXFrame frame(VXChannel::agents, 0, Bytes(fromClient.begin(), fromClient.end()),
                  VXFrameFlags::protobuf);
    // The frame is encoded while the lambda is built, before this call returns, so the caller's
    // span need not outlive it.
    queue_.async(
        [core = core_, wire = frame.encode()]() mutable { core->forward(std::move(wire)); });
}

void AgentBridge::reset() {
    queue_.async([core = core_] { core->close(); });
}

} // namespace vx
