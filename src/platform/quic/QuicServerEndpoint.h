#pragma once
// A QUIC server endpoint: UDP sockets on one port, connections routed by connection id (never by
// address), a bounded number of them, and every peer-opened stream and DATAGRAM channel handed to
// the owner as a flow.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/DispatchQueue.h"
#include "platform/quic/QuicConnection.h"
#include "platform/quic/QuicFlow.h"
#include "platform/quic/QuicNewcomerQueue.h"
#include "platform/quic/QuicSocket.h"
#include "platform/quic/QuicTls.h"
#include "platform/quic/QuicTypes.h"

namespace vx {

/// Create it anywhere; after that call it, and release it, on its queue only. Callbacks run on
/// the queue.
class QuicServerEndpoint : public std::enable_shared_from_this<QuicServerEndpoint> {
public:
    /// Binds an IPv4 and, where the host has IPv6, an IPv6 socket on `port` (0: any free port,
    /// the same one for both), on every address or only on loopback. Fails with the reason when
    /// the identity is unusable or the port cannot be bound; then nothing is kept.
    static std::expected<std::shared_ptr<QuicServerEndpoint>, std::string>
    create(DispatchQueue& queue, uint16_t port, QuicServerParameters params);

    ~QuicServerEndpoint();
    QuicServerEndpoint(const QuicServerEndpoint&) = delete;
    QuicServerEndpoint& operator=(const QuicServerEndpoint&) = delete;

    /// The bound port, from when `create` succeeded.
    uint16_t port() const { return port_; }

    /// Called once by `start()`, from a queue task, with the bound port.
    std::function<void(uint16_t port)> onReady;
    /// Once, when a socket fails for good (its reads end; nothing is restarted): the error. The
    /// owner decides what follows.
    std::function<void(std::error_code error)> onFailed;
    /// A connection that may make way for a newcomer when the endpoint is full.
    struct EvictionCandidate {
        QuicAddress remote;         // empty when not known yet
        bool authenticated = false; // it has a flow its owner trusts: never chosen
        bool quiet = false;         // handshake done, nothing opened (`QuicConnection::isQuiet`)
    };
    /// Which of `candidates` (oldest first) makes way, by index; none refuses the newcomer. An
    /// authenticated candidate is never closed whatever the answer. Without it: the oldest quiet
    /// one, else the oldest one without an authenticated flow.
    std::function<std::optional<size_t>(std::span<const EvictionCandidate> candidates)>
        chooseEvictee;
    /// Every flow a peer opens, as it appears: set its `onReceive`/`onClosed` inside the call.
    std::function<void(const std::shared_ptr<QuicFlow>&)> onFlow;

    /// Starts reading. Once, on the queue.
    void start();
    /// Closes every connection (with `appErrorCode`), then the sockets; their flows hear of it
    /// from queue tasks that follow. Safe from inside any callback.
    void stop(uint64_t appErrorCode = 0);

    /// Live connections (not counting those in their closing period).
    size_t connectionCount() const;
    /// First datagrams of new connections waiting for their turn now, and dropped so far.
    size_t waitingNewcomers() const { return newcomers_.size(); }
    uint64_t droppedNewcomers() const { return newcomers_.dropped(); }

private:
    friend class QuicConnection;

    QuicServerEndpoint(DispatchQueue& queue, QuicServerParameters params);

    void receive(const std::shared_ptr<QuicUdpSocket>& socket, const QuicDatagramIn& datagram);
    void screenNew(const std::shared_ptr<QuicUdpSocket>& socket, const QuicDatagramIn& datagram);
    void scheduleNewcomers();
    void admitNewcomers();
    /// True when it made a connection.
    bool acceptNew(const std::shared_ptr<QuicUdpSocket>& socket, const QuicDatagramIn& datagram);
    bool makeRoom();
    bool wantsRetry() const;
    void sendRetry(const std::shared_ptr<QuicUdpSocket>& socket, const QuicDatagramIn& datagram,
                   const ngtcp2_pkt_hd& header);
    void refuse(const std::shared_ptr<QuicUdpSocket>& socket, const QuicDatagramIn& datagram,
                const ngtcp2_pkt_hd& header, uint64_t errorCode);
    void negotiateVersion(const std::shared_ptr<QuicUdpSocket>& socket,
                          const QuicDatagramIn& datagram, const ngtcp2_version_cid& vc);

    // From the connections.
    void associate(const QuicCidKey& id, const std::shared_ptr<QuicConnection>& connection);
    void dissociate(const QuicCidKey& id);
    void retire(const std::shared_ptr<QuicConnection>& connection, std::chrono::nanoseconds after);
    void flowOpened(const std::shared_ptr<QuicFlow>& flow);

    DispatchQueue& queue_;
    QuicServerParameters params_;
    std::shared_ptr<QuicTlsContext> tls_;
    /// Keys the Retry tokens of this endpoint; a token outlives no restart.
    std::array<uint8_t, 32> retrySecret_{};
    std::vector<std::shared_ptr<QuicUdpSocket>> sockets_;
    uint16_t port_ = 0;
    bool started_ = false;
    bool stopped_ = false;
    bool failed_ = false;

    std::unordered_map<QuicCidKey, std::shared_ptr<QuicConnection>, QuicCidKey::Hash> routes_;
    std::vector<std::shared_ptr<QuicConnection>> live_; // oldest first
    QuicNewcomerQueue newcomers_;
    bool admitting_ = false; // a turn of newcomers is posted
    std::vector<std::pair<std::shared_ptr<QuicConnection>, DispatchTimer>> retiring_;
};

} // namespace vx
