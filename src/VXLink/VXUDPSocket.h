#pragma once
// A small non-blocking UDP socket confined to its owner's queue: bound to a port (any address or
// loopback), read whenever the kernel reports it readable, each wake-up draining every waiting
// datagram through one 64 KiB buffer. The rendezvous endpoint is built from these: one towards
// the rendezvous service and the peer, and loopback ones towards the QUIC client or server.

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VXWire/rendezvous/VXSocketAddress.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"

namespace vx {

class VXUDPSocket : public std::enable_shared_from_this<VXUDPSocket> {
public:
    /// Why a socket could not be made, with the errno of the failed call.
    struct Failure {
        enum class Case : uint8_t { socket, bind };
        Case kind = Case::socket;
        int error = 0;

        /// "socket: ..." or "bind: ..." with the system's text of the error.
        std::string description() const;
        bool operator==(const Failure&) const = default;
    };

    /// A datagram and where it came from; the bytes live during the call only.
    using Receive = std::function<void(const VXSocketAddress& from, ByteSpan bytes)>;

    /// Creates and binds the socket on `queue` (which must outlive it). Port 0 takes a free one.
    /// With `receive` it starts reading at once; without, datagrams wait in the system's buffer
    /// until `startReceiving`, so that an owner still being built is never called.
    static std::expected<std::shared_ptr<VXUDPSocket>, Failure>
    make(bool ipv6, bool loopback, uint16_t port, DispatchQueue& queue, Receive receive = {});
    /// Closes the socket if still open.
    ~VXUDPSocket();
    VXUDPSocket(const VXUDPSocket&) = delete;
    VXUDPSocket& operator=(const VXUDPSocket&) = delete;

    /// One datagram; true only when all of it was handed to the system. False on a closed
    /// socket or for a destination of the other family.
    bool send(ByteSpan bytes, const VXSocketAddress& to);
    /// Stops reading and closes the descriptor; idempotent. On the queue.
    void close();
    /// Refuses to fragment outgoing datagrams (path MTU discovery "do"); the result is only
    /// informative.
    bool setDontFragment();

    /// Installs the callback and starts reading, once, for a socket made without one. Call it
    /// before the socket is reachable from the queue's work, or on the queue.
    void startReceiving(Receive receive);
    /// Set on the queue; runs on the queue for every datagram read.
    void setOnReceive(Receive receive) { onReceive_ = std::move(receive); }

    uint16_t localPort() const { return localPort_; }
    bool isIPv6() const { return isIPv6_; }
    bool isClosed() const { return closed_; }
    DispatchQueue& queue() const { return queue_; }

private:
    VXUDPSocket(DispatchQueue& queue, bool ipv6);
    void wait();
    void drain();

    DispatchQueue& queue_;
    const bool isIPv6_;
    uint16_t localPort_ = 0;
    Receive onReceive_;
    asio::ip::udp::socket socket_;
    std::vector<uint8_t> buffer_;
    bool closed_ = false;
    bool reading_ = false;
};

} // namespace vx
