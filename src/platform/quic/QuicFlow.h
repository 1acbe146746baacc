#pragma once
// A flow: one bidirectional stream of a QUIC connection, or the connection's DATAGRAM channel.
// The server hands each peer-opened stream and the DATAGRAM channel to its owner as a flow, which
// the owner authenticates by its first content. Whether bytes came as stream data or as a
// DATAGRAM is the flow's kind, never a guess from the bytes.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Bytes.h"
#include "platform/quic/QuicPath.h"
#include "platform/quic/QuicSocket.h"
#include "platform/quic/QuicTypes.h"

namespace vx {

class QuicConnection;
class DispatchQueue;

/// Everything here runs on the connection's queue, callbacks included. Operations never call
/// back into the owner from inside themselves, so they may be used from any callback.
class QuicFlow : public std::enable_shared_from_this<QuicFlow> {
public:
    /// Runs once per send: with no error when the bytes were delivered (a stream send: the peer
    /// acknowledged all of them; a datagram: it left in a packet), else with why they were not.
    using Completion = std::function<void(const std::optional<QuicError>& error)>;

    enum class Kind { stream, datagram };

    Kind kind() const { return kind_; }
    bool isDatagram() const { return kind_ == Kind::datagram; }
    /// The QUIC stream id; absent for the DATAGRAM flow and for a stream this side opened
    /// before the connection allowed it.
    std::optional<int64_t> streamId() const {
        return streamId_ >= 0 ? std::optional<int64_t>(streamId_) : std::nullopt;
    }

    /// Stream data in order (`fin` set with the last bytes, possibly with none), or one whole
    /// DATAGRAM per call (`fin` false). The bytes are valid during the call only.
    std::function<void(ByteSpan bytes, bool fin)> onReceive;
    /// Runs once when the flow ends, whatever ends it: both sides finished the stream, the peer
    /// reset it, this side cancelled it, or the connection ended.
    std::function<void(const QuicError& why)> onClosed;

    /// A stream: appends the bytes, in order. A DATAGRAM flow: sends them as one DATAGRAM; a
    /// datagram larger than `usableDatagramSize()` fails with `tooLarge`, one that finds the
    /// connection's queue full fails with `congested`. A send on an ended flow fails.
    void send(Bytes bytes, Completion done = {});
    /// Ends this side of a stream after what was sent (FIN). `done` runs once the peer has
    /// acknowledged the end and every byte before it, or with why not when the flow ends first.
    /// Nothing for a DATAGRAM flow but `done`, which fails.
    void finish(Completion done = {});
    /// A stream: resets both directions with `appErrorCode`. The DATAGRAM flow: closes the whole
    /// connection with that code, as QUIC has no way to refuse a DATAGRAM channel alone.
    void cancel(uint64_t appErrorCode = 0);
    /// The owner trusts this flow now: a stream gets its full receive window, and the connection
    /// no longer counts as unauthenticated.
    void setAuthenticated();

    bool isAuthenticated() const { return authenticated_; }
    bool isClosed() const { return closed_; }

    /// The connection, or null once it is gone.
    std::shared_ptr<QuicConnection> connection() const { return connection_.lock(); }
    /// The peer's address on the connection's current path; absent when unknown.
    std::optional<QuicAddress> remoteAddress() const;
    /// The peer's address as text ("192.0.2.7:50000", "[::1]:50000"), "?" when unknown.
    std::string remoteEndpoint() const;
    /// The connection's path; absent when the connection is gone.
    std::optional<QuicPath> path() const;
    /// The connection's TLS exporter for `label` (no context, 32 bytes).
    std::optional<std::array<uint8_t, 32>> exporter(ByteSpan label) const;
    /// The largest DATAGRAM payload the connection can carry now; absent when it carries none.
    std::optional<size_t> usableDatagramSize() const;
    /// A DATAGRAM flow: how many more sends the connection takes before refusing one as
    /// `congested`; 0 once the connection is gone. A sender that keeps within it is never refused
    /// for congestion. Always 0 for a stream.
    size_t datagramRoom() const;
    /// QuicConnection::peerIsBack() of the connection the flow lives on.
    void peerIsBack(std::chrono::microseconds silence);

    QuicFlow(Kind kind, std::weak_ptr<QuicConnection> connection, bool authenticated);
    ~QuicFlow();

private:
    friend class QuicConnection;

    struct Chunk {
        Bytes data;
        uint64_t end = 0; // stream offset just past this chunk
        Completion done;
    };

    uint64_t unsentBytes() const { return queuedOffset_ - sentOffset_; }
    /// The peer acknowledged `size` bytes from `offset` (none: an end of the stream).
    void acknowledged(uint64_t offset, uint64_t size);
    bool wantsToSend() const {
        return !closed_ && !resetRequested_ && (unsentBytes() > 0 || (finRequested_ && !finSent_));
    }
    void finishAll(const QuicError& error);

    Kind kind_;
    std::weak_ptr<QuicConnection> connection_;
    DispatchQueue* queue_ = nullptr; // outlives every flow of its connections
    int64_t streamId_ = -1;
    bool authenticated_;
    bool closed_ = false;
    bool closedNotified_ = false;

    // Sending (streams): chunks stay until the peer acknowledges them, or, on a flow that ended
    // early, until the library closes the stream: it may still send them again until then.
    std::deque<Chunk> chunks_;
    uint64_t queuedOffset_ = 0; // bytes handed to send()
    uint64_t sentOffset_ = 0;   // bytes written into packets
    uint64_t ackedOffset_ = 0;  // bytes acknowledged
    bool finRequested_ = false;
    bool finSent_ = false;
    bool finWithData_ = false; // the end left in the frame of the last bytes
    bool finAcked_ = false;
    Completion finDone_;
    bool inSendQueue_ = false;
    bool blocked_ = false; // flow control said no during this write pass
    bool resetRequested_ = false;
    uint64_t resetCode_ = 0;

    // Receiving (streams): bytes delivered while unauthenticated, not yet credited back.
    uint64_t uncredited_ = 0;
    bool creditPending_ = false;
};

} // namespace vx
