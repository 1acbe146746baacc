/*
 * Carries the owner's sends, finish and cancel to the connection and brings the outcomes back. A
 * stream send waits in chunks_ under the offset it ends at; the connection is told the flow wants
 * to send, and acknowledged() later completes chunks from the front as the acknowledged offset
 * passes them. Datagrams skip this and go straight to the connection. When the flow ends,
 * finishAll() fails what is still pending, then runs onClosed. The connection is held weakly, so
 * methods that need it lock it for the call.
 */
#include "platform/quic/QuicFlow.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "base/DispatchQueue.h"
#include "platform/quic/QuicConnection.h"

namespace vx {

QuicFlow::QuicFlow(Kind kind, std::weak_ptr<QuicConnection> connection, bool authenticated)
    : kind_(kind), connection_(std::move(connection)), authenticated_(authenticated) {}

QuicFlow::~QuicFlow() = default;

namespace {
QuicError endedError() {
    return {QuicError::Kind::cancelled, 0, "fluxo fechado"};
}
} // namespace

void QuicFlow::send(Bytes bytes, Completion done) {
    auto conn = connection_.lock();
    // Posted to the queue, not run here, so the owner's completion does not start while its own
    // send() is still on the stack.
    auto refuse = [&](QuicError error) {
        if (done && queue_) {
            asio::post(queue_->context(),
                       [done = std::move(done), error = std::move(error)] { done(error); });
        }
    };
    if (!conn || closed_) {
        refuse(endedError());
        return;
    }
    if (kind_ == Kind::datagram) {
        conn->sendDatagram(std::move(bytes), std::move(done));
        return;
    }
    if (finRequested_) {
        refuse({QuicError::Kind::cancelled, 0, "fluxo já encerrado"});
        return;
    }
    // An empty chunk would add nothing to unsentBytes(), so its completion would hang on some
    // later acknowledgement; it succeeds through the queue instead.
    if (bytes.empty()) {
        if (done) asio::post(queue_->context(), [done = std::move(done)] { done(std::nullopt); });
        return;
    }
    // The offset grows first, so `end` lies just past the chunk: sends of 100 and 50 bytes end at
    // 100 and 150, and an acknowledgement up to 120 completes the first alone.
    queuedOffset_ += bytes.size();
    chunks_.push_back({std::move(bytes), queuedOffset_, std::move(done)});
    conn->flowWantsToSend(*this);
}

void QuicFlow::finish(Completion done) {
    auto conn = connection_.lock();
    if (kind_ == Kind::datagram || closed_ || finRequested_ || !conn) {
        if (done && queue_) {
            // The already-finished error is for a flow still open; once closed, a second finish()
            // reports the end of the flow.
            QuicError error = kind_ == Kind::datagram
                                  ? QuicError{QuicError::Kind::unsupported, 0, "não é um fluxo"}
                              : finRequested_ && !closed_
                                  ? QuicError{QuicError::Kind::cancelled, 0, "fluxo já encerrado"}
                                  : endedError();
            asio::post(queue_->context(),
                       [done = std::move(done), error = std::move(error)] { done(error); });
        }
        return;
    }
    finRequested_ = true;
    finDone_ = std::move(done);
    conn->flowWantsToSend(*this);
}

void QuicFlow::acknowledged(uint64_t offset, uint64_t size) {
    ackedOffset_ = std::max(ackedOffset_, offset + size);
    // The library tells of an acknowledged end with no new bytes when the end came alone or
    // after a gap; with the last bytes when it rode with them.
    if (finSent_ && (size == 0 || (finWithData_ && offset + size == queuedOffset_)))
        finAcked_ = true;
    while (!chunks_.empty() && chunks_.front().end <= ackedOffset_) {
        // The chunk leaves the deque before its completion runs, as that may call send() and push
        // onto the same deque.
        auto done = std::move(chunks_.front().done);
        chunks_.pop_front();
        if (done) done(std::nullopt);
    }
    // The end can be acknowledged while earlier bytes are not, so both must hold.
    if (finAcked_ && ackedOffset_ >= queuedOffset_)
        if (auto done = std::exchange(finDone_, nullptr)) done(std::nullopt);
}

void QuicFlow::cancel(uint64_t appErrorCode) {
    if (closed_) return;
    auto conn = connection_.lock();
    if (kind_ == Kind::datagram) {
        // The connection's end reaches this flow like every other.
        if (conn) conn->close(appErrorCode);
        return;
    }
    // Turns away later sends at once, while finishAll() comes through the queue; closedNotified_
    // is still false, so it does its work then.
    closed_ = true;
    resetRequested_ = true;
    resetCode_ = appErrorCode;
    QuicError error{QuicError::Kind::cancelled, appErrorCode, "fluxo cancelado deste lado"};
    if (conn) {
        conn->flowCancelled(*this);
        conn->postClosed(shared_from_this(), error);
    } else if (queue_) {
        asio::post(queue_->context(),
                   [self = shared_from_this(), error] { self->finishAll(error); });
    }
}

void QuicFlow::setAuthenticated() {
    auto conn = connection_.lock();
    authenticated_ = true;
    if (conn && !closed_) conn->flowAuthenticated(*this);
}

void QuicFlow::finishAll(const QuicError& error) {
    closed_ = true;
    if (closedNotified_) return;
    closedNotified_ = true;
    // Only the completions go: the QUIC library may read a chunk it has not seen acknowledged
    // (to send it again) until the stream is closed there, which comes after a reset is applied.
    std::vector<Completion> dones;
    // Emptied before any of them runs, so a late acknowledged() pops these chunks without
    // completing them twice.
    for (auto& c : chunks_)
        if (c.done) dones.push_back(std::exchange(c.done, nullptr));
    if (finDone_) dones.push_back(std::exchange(finDone_, nullptr));
    for (auto& done : dones)
        done(error);
    // The owner's handlers may hold the owner, which may hold this flow: let them go.
    auto closed = std::move(onClosed);
    // A moved-from std::function may still hold something, so it is cleared explicitly.
    onClosed = nullptr;
    onReceive = nullptr;
    if (closed) closed(error);
}

std::optional<QuicAddress> QuicFlow::remoteAddress() const {
    auto conn = connection_.lock();
    if (!conn) return std::nullopt;
    QuicAddress a = conn->remoteAddress();
    if (a.length == 0) return std::nullopt;
    return a;
}

std::string QuicFlow::remoteEndpoint() const {
    auto conn = connection_.lock();
    return conn ? conn->remoteEndpoint() : "?";
}

std::optional<QuicPath> QuicFlow::path() const {
    auto conn = connection_.lock();
    return conn ? conn->path() : std::nullopt;
}

std::optional<std::array<uint8_t, 32>> QuicFlow::exporter(ByteSpan label) const {
    auto conn = connection_.lock();
    return conn ? conn->exporter(label) : std::nullopt;
}

std::optional<size_t> QuicFlow::usableDatagramSize() const {
    auto conn = connection_.lock();
    return conn ? conn->usableDatagramSize() : std::nullopt;
}

size_t QuicFlow::datagramRoom() const {
    // A cancelled stream or an ended flow has no room, even while its connection lives on.
    if (!isDatagram() || closed_) return 0;
    auto conn = connection_.lock();
    return conn ? conn->datagramRoom() : 0;
}

void QuicFlow::peerIsBack(std::chrono::microseconds silence) {
    if (auto conn = connection_.lock()) conn->peerIsBack(silence);
}

} // namespace vx
