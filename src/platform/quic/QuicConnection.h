#pragma once
// One QUIC connection (ngtcp2 + GnuTLS) confined to a serial queue: a client connection made with
// `connect`, or a connection a `QuicServerEndpoint` accepted. It carries flows: bidirectional
// streams and the DATAGRAM channel.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "platform/quic/Ngtcp2Compat.h"
#include "platform/quic/QuicConnectionClock.h"
#include "platform/quic/QuicEarlyProbe.h"
#include "platform/quic/QuicFlow.h"
#include "platform/quic/QuicPacketBatcher.h"
#include "platform/quic/QuicPath.h"
#include "platform/quic/QuicSocket.h"
#include "platform/quic/QuicTls.h"
#include "platform/quic/QuicTypes.h"

namespace vx {

class QuicServerEndpoint;

/// Connection ids this host issues as a server: one fixed length, since short headers do not
/// carry it. Clients issue shorter ones, which shortens every packet the server sends.
inline constexpr size_t kQuicServerCidLength = 16;
inline constexpr size_t kQuicClientCidLength = 8;
/// Largest UDP payload ever sent (an IPv6 packet on a 1500-byte link); path MTU discovery finds
/// what a path carries, starting from QUIC's 1200.
inline constexpr size_t kQuicMaxUdpPayload = 1452;

/// The largest DATAGRAM payload that fits one packet of `udpPayload` bytes on a connection whose
/// peer's connection id is `dcidLength` bytes, within the peer's `maxDatagramFrame`: the short
/// header (1 byte, the connection id, a packet number of up to 4 bytes), the 16-byte AEAD tag and
/// the frame's type byte and length come off. 0 when nothing fits.
size_t quicUsableDatagramSize(size_t udpPayload, size_t dcidLength, uint64_t maxDatagramFrame);

/// A connection id as a routing key, without allocation.
struct QuicCidKey {
    uint8_t length = 0;
    std::array<uint8_t, NGTCP2_MAX_CIDLEN> bytes{};

    QuicCidKey() = default;
    QuicCidKey(const uint8_t* data, size_t size)
        : length(uint8_t(std::min<size_t>(size, NGTCP2_MAX_CIDLEN))) {
        std::copy_n(data, length, bytes.begin());
    }
    explicit QuicCidKey(const ngtcp2_cid& cid) : QuicCidKey(cid.data, cid.datalen) {}
    bool operator==(const QuicCidKey& o) const {
        return length == o.length &&
               std::equal(bytes.begin(), bytes.begin() + length, o.bytes.begin());
    }
    struct Hash {
        size_t operator()(const QuicCidKey& k) const noexcept {
            return std::hash<std::string_view>()(
                std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.length));
        }
    };
};

/// Counters of one connection, for benchmarks and diagnosis.
struct QuicConnectionStats {
    uint64_t packetsSent = 0;
    uint64_t packetsReceived = 0;
    uint64_t bytesReceived = 0; // UDP payload of the packets received
    uint64_t datagramsSent = 0; // left in a packet
    uint64_t datagramsReceived = 0;
    uint64_t datagramsRefused = 0; // failed: queue full, too large, unsupported, closed
    size_t datagramsQueued = 0;    // waiting for the congestion window now
    uint64_t congestionWindow = 0; // bytes
    uint64_t bytesInFlight = 0;
    std::chrono::microseconds smoothedRtt{0};
    std::chrono::microseconds minRtt{0}; // 0 before the first sample
    uint64_t pacingBytesPerSecond = 0;   // the window's: 1.25 windows per smoothed round trip
    size_t pathMaxUdpPayload = 0;
    size_t probeTimeouts = 0; // in a row, nothing acknowledged since: each doubled the next's wait
    uint64_t earlyProbes = 0; // probes sent as soon as the peer was heard again after an outage
    std::chrono::microseconds clockAhead{0}; // the connection's clock's lead (early probes)
};

/// Use from its queue only: create it anywhere, then call it, and release it, on the queue.
/// Callbacks run on the queue.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
public:
    /// preparing → (waiting ↔ preparing) → ready → failed | cancelled; failed and cancelled are
    /// final. `waiting` means a socket error (unreachable, refused) while the handshake keeps
    /// retrying until the handshake timeout.
    enum class State { preparing, waiting, ready, failed, cancelled };

    /// A client connection to `host` (a name or an address) and `port`, checking the server's
    /// key with `verify`. Nothing happens before `start()`.
    static std::shared_ptr<QuicConnection> connect(DispatchQueue& queue, std::string host,
                                                   uint16_t port, QuicClientParameters params,
                                                   QuicHostKeyCheck verify);

    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    /// Client: resolves the host and starts the handshake. Once.
    void start();

    /// State changes; the error is empty (`cancelled` kind, no text) for preparing, ready and
    /// cancelled.
    std::function<void(State, const QuicError&)> onStateChange;
    /// A flow the peer opened: a stream, or the DATAGRAM channel at the first DATAGRAM when this
    /// side has not asked for it with `datagrams()`. Set `onReceive`/`onClosed` inside the call.
    std::function<void(const std::shared_ptr<QuicFlow>&)> onFlow;

    State state() const { return state_; }
    bool isServer() const { return server_; }

    /// A new bidirectional stream of this side. Usable at once: what is sent before the
    /// connection allows the stream waits in order.
    std::shared_ptr<QuicFlow> openStream();
    /// The DATAGRAM channel of this connection (the same flow on every call).
    std::shared_ptr<QuicFlow> datagrams();

    /// The peer's address on the current path; empty (length 0) before the client resolved it.
    QuicAddress remoteAddress() const;
    /// The peer's address as text, "?" before the client resolved it.
    std::string remoteEndpoint() const;
    /// The path: the interface of the connection's local address and its kind.
    std::optional<QuicPath> path() const;
    /// RFC 5705 exporter of the TLS session, no context, 32 bytes; absent before the handshake
    /// completed and after the connection ended.
    std::optional<std::array<uint8_t, 32>> exporter(ByteSpan label) const;
    /// The largest DATAGRAM payload that fits one packet on the current path now; absent before
    /// the handshake, when the peer takes no DATAGRAM frames, and after the end.
    std::optional<size_t> usableDatagramSize() const;
    /// How many more datagrams the send queue takes before it refuses one as congested; 0 once
    /// the connection is closing or ended.
    size_t datagramRoom() const;
    /// The peer was heard again, on another connection or another way, after `silence` without
    /// a word from it: when it was silent through every probe of ours that went unanswered and
    /// the loss timer has backed off over them, a probe goes now instead of when the timer says.
    void peerIsBack(std::chrono::microseconds silence);
    /// Sends a PING after `interval` without traffic (0 turns it off).
    void setKeepAlive(std::chrono::milliseconds interval);
    /// Closes the connection with an application error code; state `cancelled`.
    void close(uint64_t appErrorCode = 0);

    bool hasAuthenticatedFlow() const { return authenticatedFlow_; }
    /// Server: the handshake is done and the peer has opened nothing, no stream and no
    /// datagram. A device opens its flows in the flight that completes its handshake.
    bool isQuiet() const;
    QuicConnectionStats stats() const;

private:
    friend class QuicFlow;
    friend class QuicServerEndpoint;
    struct Callbacks;

    QuicConnection(DispatchQueue& queue, bool server, QuicTransport transport);

    // Server side: made by the endpoint for an acceptable first Initial packet; `retried` is
    // the client's first destination id when this Initial answers a Retry (its token valid).
    static std::expected<std::shared_ptr<QuicConnection>, std::string>
    accept(DispatchQueue& queue, const std::shared_ptr<QuicServerEndpoint>& endpoint,
           const std::shared_ptr<QuicUdpSocket>& socket, const QuicServerParameters& params,
           const std::shared_ptr<QuicTlsContext>& tls, const QuicDatagramIn& first,
           const ngtcp2_pkt_hd& header, const ngtcp2_cid* retried);

    void beginClient(const QuicAddress& remote);
    std::expected<void, std::string> setUp(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                           const ngtcp2_path& path, uint32_t version,
                                           const ngtcp2_transport_params& params,
                                           std::span<const uint8_t> token = {});

    // Packets in, packets out, timers.
    void receive(const QuicDatagramIn& datagram);
    void scheduleFlush();
    void flush();
    void applyRequests();
    void writePackets();
    /// Adds the packet just written at the end of the open batch; false when sending blocked.
    bool queuePacket(const ngtcp2_path& path, size_t size, size_t accepted);
    /// Hands the open batch to the socket; false when the socket's buffer is full and it waits.
    bool sendBatch();
    void waitWritable();
    void retryBlocked();
    /// The `count` datagrams at the front of the queue, which went into the newest packet: their
    /// completions go `into` the batch that holds it.
    void takeAccepted(size_t count, std::vector<QuicFlow::Completion>& into);
    void anchorDatagramFlight(size_t datagramSize, size_t usable);
    void armTimer();
    void onTimer();
    /// The library's timers at `ts`; false when that ended the connection.
    bool handleExpiry(ngtcp2_tstamp ts);
    /// When the library's loss timer fires; UINT64_MAX when it does not run.
    ngtcp2_tstamp lossTimer(const ngcompat::Recovery& recovery) const;
    /// A probe now if the loss timer is backed off and the peer was silent for `silence` until
    /// now (peerIsBack()); false when that ended the connection.
    bool probeEarly(ngtcp2_duration silence);
    /// The smaller of the two sides' idle timeouts; UINT64_MAX for none.
    ngtcp2_duration idleTimeout() const;
    /// The time every call into the library takes (clock_).
    ngtcp2_tstamp clock();
    /// Nothing in flight and no acknowledgement owed since the last clock(): the clock may give
    /// back its lead.
    bool quiet() const;

    // Ending.
    void fail(const QuicError& error, const ngcompat::CloseError* close);
    void failWithLibraryError(int error);
    void handleReadError(int rv);
    void finish(State state, const QuicError& error);
    void setState(State state, const QuicError& error);

    // From the flows.
    void flowWantsToSend(QuicFlow& flow);
    void flowCancelled(QuicFlow& flow);
    void flowAuthenticated(QuicFlow& flow);
    void sendDatagram(Bytes bytes, QuicFlow::Completion done);
    void postClosed(const std::shared_ptr<QuicFlow>& flow, const QuicError& error);

    // From ngtcp2.
    std::shared_ptr<QuicFlow> streamFlow(int64_t id);
    void onStreamOpen(int64_t id);
    void onStreamData(int64_t id, uint32_t flags, const uint8_t* data, size_t size);
    void onStreamAcked(int64_t id, uint64_t offset, uint64_t size);
    void onStreamClose(int64_t id, bool hasCode, uint64_t code);
    void onStreamReset(int64_t id, uint64_t code);
    void onDatagram(const uint8_t* data, size_t size);
    void onHandshakeCompleted();
    void addConnectionId(const ngtcp2_cid& cid);
    void removeConnectionId(const ngtcp2_cid& cid);

    DispatchQueue& queue_;
    const bool server_;
    QuicTransport transport_;
    State state_ = State::preparing;
    bool started_ = false;
    bool ended_ = false;
    bool peerOpened_ = false; // server: the peer opened a stream or sent a datagram

    // Client only.
    std::string host_;
    uint16_t port_ = 0;
    bool loopbackOnly_ = false;
    std::string localAddress_;
    std::chrono::milliseconds keepAlive_{0};
    QuicHostKeyCheck verify_;
    std::unique_ptr<asio::ip::udp::resolver> resolver_;
    std::string lastWaiting_;
    std::string waitingText_;

    // Server only.
    std::weak_ptr<QuicServerEndpoint> endpoint_;
    uint64_t unauthenticatedStreamWindow_ = 0;
    std::chrono::milliseconds authenticationTimeout_{0};
    std::vector<QuicCidKey> connectionIds_; // every id routed to this connection
    DispatchTimer authTimer_;

    std::shared_ptr<QuicTlsContext> tls_;
    QuicTlsBinding binding_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    std::shared_ptr<QuicUdpSocket> socket_;
    QuicAddress local_;
    QuicAddress remote_;

    // Flows.
    std::unordered_map<int64_t, std::shared_ptr<QuicFlow>> streams_;
    std::vector<std::shared_ptr<QuicFlow>> unopened_; // opened here, waiting for a stream id
    std::shared_ptr<QuicFlow> datagramFlow_;
    std::deque<std::shared_ptr<QuicFlow>> sendQueue_;
    std::vector<std::pair<int64_t, uint64_t>> resets_; // streams to reset at the next flush
    std::vector<std::shared_ptr<QuicFlow>> credits_;   // flows whose window to open
    bool authenticatedFlow_ = false;
    bool closeRequested_ = false;
    uint64_t closeCode_ = 0;

    // Datagrams waiting for the congestion window; the first `accepted_` are in the packet
    // being built.
    struct OutDatagram {
        Bytes data;
        QuicFlow::Completion done;
    };
    std::deque<OutDatagram> datagramQueue_;

    QuicPacketBatcher batches_;
    bool flushScheduled_ = false;
    bool preferDatagram_ = true;
    bool anchorQueued_ = false; // a NEW_TOKEN waits for the next packet (anchorDatagramFlight)
    std::vector<uint8_t> closePacket_;
    uint64_t packetsWhileClosing_ = 0;

    asio::steady_timer timer_;
    ngtcp2_tstamp armedAt_ = 0; // monotonic
    QuicConnectionClock clock_;
    QuicEarlyProbe probe_;
    DispatchTimer earlyProbeTimer_;

    QuicConnectionStats stats_;
};

} // namespace vx
