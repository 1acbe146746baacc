#pragma once
// The host's QUIC endpoint for the device. The device opens one stream per reliable channel and
// one DATAGRAM flow per datagram role; each flow proves itself with its first content (a shared
// token, a device credential bound to its TLS connection, or a pairing credential) before
// anything on it is trusted. Authenticated flows are grouped by the session text they presented
// into at most one active client (the device being served) and one pairing client. A new session
// replaces the active client, which is told why; a newer epoch of the same session from the same
// peer takes over silently; flows of an older epoch or of a replaced session are refused.
//
// The rules of admission are VXQuicAdmission's; the server owns the listener, the flows and the
// timers, and carries out what those rules decide.
//
// Everything runs on the server's queue "vx.quic.server": every handler, timer and callback. The
// asynchronous operations hop onto it, the synchronous getters wait for it (and refuse to run on
// it), and the two "OnQueue" operations must be called on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "VXLink/VXAuthThrottle.h"
#include "VXLink/VXDenial.h"
#include "VXLink/VXDeviceAuthPolicy.h"
#include "VXLink/VXPeerIdentity.h"
#include "VXLink/VXPeerScope.h"
#include "VXLink/VXQuicAdmission.h"
#include "VXLink/VXSelfSignedIdentity.h"
#include "VXLink/VXTokenPolicy.h"
#include "VXWire/frame/VXFrame.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/TimerClock.h"
#include "platform/discovery/ServiceAdvertiser.h"
#include "platform/quic/QuicTypes.h"

namespace vx {

class VXQuicServer {
public:
    /// The most flows that wait for their first content at once; the next one closes one of
    /// them (VXQuicAdmission::victim says which).
    static constexpr size_t maxPending = VXQuicAdmission::maxPending;
    /// Replaced sessions remembered so that their late flows are refused.
    static constexpr size_t maxReplacedSessions = VXQuicAdmission::maxReplacedSessions;
    /// Session identifiers whose newest epoch is remembered.
    static constexpr size_t maxEpochRecords = VXQuicAdmission::maxEpochRecords;
    /// Largest frame payload on a stream.
    static constexpr uint32_t maxFramePayload = 4 * 1024 * 1024;

    /// What the connect callbacks are told about a client.
    struct Peer {
        /// The remote address of the client's rpc stream ("127.0.0.1:50000", "[::1]:50000"), "?"
        /// when unknown.
        std::string remote;
        /// VXQuic::describe of that stream's path ("loopback:lo", "cabo:eth0", "?").
        std::string path;
        VXPeerIdentity identity;
        /// From the session text when it is a session token; both absent otherwise.
        std::optional<uint64_t> sessionID;
        std::optional<uint32_t> epoch;

        bool operator==(const Peer&) const = default;
    };

    using EpochCounters = VXQuicAdmission::EpochCounters;

    /// The scope of a flow's peer.
    using ScopeOf = VXQuicAdmission::ScopeOf;
    /// Runs once per frame sent: with no error when the device acknowledged all of it.
    using SendCompletion = std::function<void(const std::optional<QuicError>& error)>;

    struct Options {
        /// UDP port; 0 takes any free one.
        uint16_t port = 0;
        VXTokenPolicy tokens;
        /// Name under which the listener is announced as "_vxlab._udp" while it runs; not
        /// announced without one.
        std::optional<std::string> bonjourName;
        /// Default: the system's advertiser.
        std::shared_ptr<ServiceAdvertiser> advertiser;
        /// How long a flow may stay without authentication; also how long a connection may go
        /// without any authenticated flow.
        std::chrono::microseconds authTimeout = std::chrono::seconds(5);
        /// Listen on loopback only.
        bool localOnly = false;
        /// Without it, device and pairing credentials are always invalid.
        std::optional<VXDeviceAuthPolicy> devices;
        /// Default: VXPeerScopes::classify with this host's own networks.
        ScopeOf scopeOf;
        /// Shared with the lab server; default: a throttle of its own with the default settings.
        std::shared_ptr<VXAuthThrottle> authThrottle;
        /// Linux has no peer-to-peer links of its own; kept for the owner's configuration.
        bool peerToPeer = false;
        /// Time and timers; default: MonoClock with timers on the server's queue. A test's clock
        /// runs its timers where the test moves it, on the server's queue.
        std::shared_ptr<TimerClock> clock;
    };

    /// Binds the listener (not yet reading). Fails with the reason when the port cannot be bound
    /// or the identity is unusable; nothing is kept then.
    static std::expected<std::unique_ptr<VXQuicServer>, std::string>
    create(const VXSelfSignedIdentity& identity, Options options);

    /// A server of one shared token accepted from every scope, no device policy, the default
    /// scope function and a throttle of its own.
    static std::expected<std::unique_ptr<VXQuicServer>, std::string>
    create(uint16_t port, std::string token, const VXSelfSignedIdentity& identity,
           std::optional<std::string> bonjourName, std::chrono::microseconds authTimeout,
           bool localOnly);

    /// Stops the server (see stop()). Must not run on the server's queue.
    ~VXQuicServer();
    VXQuicServer(const VXQuicServer&) = delete;
    VXQuicServer& operator=(const VXQuicServer&) = delete;

    // Callbacks. Set them before start(); they run on the server's queue, synchronously inside
    // the operation that fires them, and must neither block the queue nor wait on it.

    /// The listener is reading, with its port.
    std::function<void(uint16_t port)> onReady;
    /// The listener failed for good, with the error (also printed as "⚠️  QUIC: listener
    /// falhou: ..."); it is neither stopped nor restarted: the owner decides.
    std::function<void(const std::string& error)> onListenerFailed;
    /// Once per active client, when its rpc stream has authenticated.
    std::function<void(const Peer& peer)> onClientConnected;
    /// An announced active client was torn down.
    std::function<void()> onClientDisconnected;
    /// Every frame after the authentication frame on an authenticated stream of the active
    /// client, with the channel of its own header.
    std::function<void(VXFrame frame)> onFrame;
    /// Every datagram tagged 2 to 6 on an authenticated datagram flow of the active client:
    /// the tag's channel and the payload after the tag (valid during the call only).
    std::function<void(VXChannel channel, ByteSpan payload)> onDatagram;
    /// Once per pairing client, when its rpc stream has authenticated.
    std::function<void(const Peer& peer)> onPairingConnected;
    /// Every frame after the authentication frame on the pairing client's streams.
    std::function<void(VXFrame frame)> onPairingFrame;
    /// An announced pairing client was torn down.
    std::function<void()> onPairingDisconnected;
    /// Every datagram send, when it left in a packet or failed: microseconds since the send.
    std::function<void(uint64_t microseconds)> onDatagramProcessed;

    /// Starts reading; onReady follows. Once, after the callbacks are set.
    void start();
    /// Closes every flow and the listener, without callbacks, and returns once every connection's
    /// application close has been sent; afterwards the server does nothing. Idempotent. Must not
    /// run on the server's queue.
    void stop();

    /// The server's serial queue; the media server runs its own work on it too.
    DispatchQueue& queue() { return *queue_; }
    /// The bound UDP port.
    uint16_t port() const { return port_; }
    /// The name to advertise the listener under, as configured.
    const std::optional<std::string>& bonjourName() const { return bonjourName_; }

    /// Sends one frame (version 1, `channel`, `flags`, the active client's next sequence number
    /// of that channel) on the client's stream of that channel, or on its rpc stream when it has
    /// none. Without an active client or any such stream nothing is sent and the completion never
    /// runs. Any thread; returns at once.
    void send(VXChannel channel, Bytes payload, uint16_t flags = 0, SendCompletion completion = {});
    /// Sends one protobuf rpc frame to the pairing client. After the device acknowledged it the
    /// completion runs; with `thenCloseAfter`, that same pairing client is torn down (without
    /// notice) that long afterwards. Without a pairing client with an rpc stream nothing is sent.
    void sendPairing(Bytes payload,
                     std::optional<std::chrono::microseconds> thenCloseAfter = std::nullopt,
                     SendCompletion completion = {});
    /// Sends the tagged datagram on the active client's video flow; false without one. Every
    /// datagram, whatever its channel, goes on that flow. On the server's queue only (anything
    /// else stops the process).
    bool sendDatagramOnQueue(VXChannel channel, ByteSpan payload);
    /// The largest datagram payload the active client's video flow carries now; absent without
    /// one. On the server's queue only.
    std::optional<size_t> usableDatagramSizeOnQueue();
    /// How many more datagrams the active client's video flow takes now before it fails one as
    /// congested; absent without that flow. On the server's queue only.
    std::optional<size_t> datagramRoomOnQueue();
    /// The active client was heard again after `silence`: QuicConnection::peerIsBack() of its
    /// video connection. On the server's queue only.
    void peerIsBackOnQueue(std::chrono::microseconds silence);
    /// Datagram sends that failed since the server was made. Any thread.
    int64_t datagramErrors() const;

    /// Tears the active client down without notice. Asynchronous.
    void disconnect();
    /// Tears the active client down with `reason` as notice when its identity carries
    /// `deviceID`; nothing otherwise. Asynchronous.
    void disconnect(std::string deviceID, VXDenial reason);
    /// Tears the pairing client down without notice. Asynchronous.
    void disconnectPairing();

    // Synchronous reads: they wait for the queue and throw std::logic_error on it.

    /// An active client exists and has been announced.
    bool isAuthenticated();
    EpochCounters epochCounters();
    /// Flows refused because their session had been replaced.
    int64_t replacedTunnelsRejected();
    /// Flows waiting for their first content.
    size_t pendingFlows();

private:
    class Core;

    VXQuicServer() = default;
    void withdraw();

    std::unique_ptr<DispatchQueue> queue_;
    std::shared_ptr<Core> core_;
    uint16_t port_ = 0;
    std::optional<std::string> bonjourName_;
    std::shared_ptr<ServiceAdvertiser> advertiser_;
    std::mutex advertisementLock_;
    std::optional<ServiceAdvertiser::ID> advertisement_;
};

} // namespace vx
