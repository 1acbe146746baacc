#pragma once
// The host's plain TCP transport, kept to compare against the QUIC path in the lab: no
// encryption, no device credentials, one client at a time. A client proves itself with a shared
// token as the payload of its first frame, on the rpc channel; everything on the wire is a
// stream frame. The host sends nothing back to a refused client: it only sees the connection
// close. A new connection always replaces the current one.
//
// Everything (accepting, receiving, sending, callbacks) runs on the serial queue "vx.net"; the
// public send operations hop onto it. The in-flight count of media messages is also read from
// other threads and has a mutex of its own.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "VXLink/VXAuthThrottle.h"
#include "VXLink/VXPeerScope.h"
#include "VXLink/VXTokenPolicy.h"
#include "VXWire/frame/VXFrame.h"
#include "VXWire/rendezvous/VXSocketAddress.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "platform/discovery/ServiceAdvertiser.h"

namespace vx {

class LabServer final : public std::enable_shared_from_this<LabServer> {
public:
    /// Largest frame payload a client may send.
    static constexpr uint32_t maxFramePayload = 4 * 1024 * 1024;
    /// Bytes asked for per receive.
    static constexpr size_t receiveSize = 262'144;
    static constexpr int maxMediaInFlight = 2;
    /// A client that stops reading is dropped once this much waits to be written to it.
    static constexpr size_t maxQueuedBytes = 32 * 1024 * 1024;
    static constexpr std::string_view serviceType = "_vxlab._tcp";

    using ScopeOf = std::function<VXPeerScope(const VXSocketAddress& remote)>;

    struct Options {
        /// TCP port; 0 takes any free one.
        uint16_t port = 0;
        VXTokenPolicy tokens;
        /// Shared with the QUIC server; default: a throttle of its own with the default settings.
        std::shared_ptr<VXAuthThrottle> authThrottle;
        /// Default: VXPeerScopes::classify with this host's own networks.
        ScopeOf scopeOf;
        /// Where the listener is announced as "_vxlab._tcp"; default: the system's advertiser.
        std::shared_ptr<ServiceAdvertiser> advertiser;
    };

    /// Binds and listens (dual-stack where the host has IPv6); nothing is accepted before
    /// start(). Fails with the system's reason, for example when the port is taken.
    static std::expected<std::shared_ptr<LabServer>, std::string> create(Options options);
    /// One remote token accepted from every scope, a throttle of its own.
    static std::expected<std::shared_ptr<LabServer>, std::string> create(uint16_t port,
                                                                         std::string token);

    /// Stops (see stop()).
    ~LabServer();
    LabServer(const LabServer&) = delete;
    LabServer& operator=(const LabServer&) = delete;

    // Callbacks: assign before start(). They run on the queue and must not block it.

    /// The current connection presented an accepted token.
    std::function<void()> onClientConnected;
    /// An authenticated connection ended, or a current connection (authenticated or not) was
    /// replaced by a new one.
    std::function<void()> onClientDisconnected;
    /// Every frame after the token frame.
    std::function<void(VXFrame frame)> onFrame;

    /// Starts accepting, and announces the listener named after this host.
    void start();
    /// Withdraws the announcement and closes the listener and the connection without callbacks;
    /// afterwards nothing is sent and no callback runs. Idempotent.
    void stop();
    /// Closes the current connection, if any; asynchronous.
    void disconnect();

    /// One frame to the authenticated client, with the channel's next sequence number; dropped
    /// without a client. Any thread.
    void send(VXChannel channel, Bytes payload, uint16_t flags = 0);
    /// A whole media message as one media frame. Without an authenticated client neither
    /// callback runs. A non-key message while two are in flight is dropped (`onDrop`);
    /// otherwise `onSent` runs on the queue once the system took the bytes or the connection
    /// failed. Keyframes are never dropped here. Any thread.
    void sendMedia(Bytes message, bool keyframe, std::function<void()> onDrop,
                   std::function<void()> onSent);

    /// Media messages of the current connection handed over and not yet processed; any thread.
    int64_t mediaInFlight() const;
    /// Non-key media messages dropped because two were in flight; any thread.
    int64_t droppedFrames() const { return droppedFrames_.load(); }
    /// The port the listener is bound to.
    uint16_t port() const { return port_; }
    DispatchQueue& queue() { return *queue_; }

private:
    struct Conn;
    struct Listener;

    explicit LabServer(Options options);

    void acceptNext();
    void accepted(std::shared_ptr<Conn> conn);
    void receiveNext(const std::shared_ptr<Conn>& conn);
    void received(const std::shared_ptr<Conn>& conn, size_t bytes, bool complete, bool failed);
    /// False when the connection was closed.
    bool checkToken(const std::shared_ptr<Conn>& conn, const VXFrame& frame);
    void cancel(const std::shared_ptr<Conn>& conn);
    void ended(const std::shared_ptr<Conn>& conn);
    void sendOnQueue(VXChannel channel, Bytes payload, uint16_t flags,
                     std::function<void()> completion);
    void sendMediaOnQueue(Bytes message, bool keyframe, std::function<void()> onDrop,
                          std::function<void()> onSent);
    void writeNext(const std::shared_ptr<Conn>& conn);
    void failWrites(const std::shared_ptr<Conn>& conn);
    void closeAll();

    std::unique_ptr<DispatchQueue> queue_;
    VXTokenPolicy tokens_;
    std::shared_ptr<VXAuthThrottle> throttle_;
    ScopeOf scopeOf_;
    std::shared_ptr<ServiceAdvertiser> advertiser_;
    uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
    std::atomic<int64_t> droppedFrames_{0};

    mutable std::mutex inFlightLock_;
    int64_t mediaInFlight_ = 0;
    /// The connection the count belongs to; 0 without one.
    uint64_t inFlightConn_ = 0;

    // The queue only.
    std::unique_ptr<Listener> listener_;
    std::shared_ptr<Conn> conn_;
    uint64_t connSerial_ = 0;
    std::optional<ServiceAdvertiser::ID> advertisement_;
    std::array<uint32_t, 7> seq_{};
    bool started_ = false;
};

} // namespace vx
