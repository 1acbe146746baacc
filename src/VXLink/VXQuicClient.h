#pragma once
// The device's side of the QUIC link: one attempt to reach one host with one session text and one
// credential. It opens one QUIC connection per reliable stream channel (rpc, inputCritical,
// agents, bulk) and one per datagram role (video, pointer, feedback), each authenticated by its
// first content; it is ready when the rpc stream is up and the video flow was answered "ok#" and
// the session; it reopens failed flows a few times with growing delays, recognises the host's
// "denied#" refusal, and ends once, with a reason, when something essential fails.
//
// Uplink datagrams go one at a time per flow; what arrives meanwhile waits in a per-flow
// scheduler that merges pointer motion, drops what waited too long and bounds the backlog.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VXLink/VXClientCredential.h"
#include "VXLink/VXDenial.h"
#include "VXProtocol/VXScheduler.h"
#include "VXProtocol/VXSessionIdentity.h"
#include "VXWire/frame/VXFrame.h"
#include "VXWire/session/VXQuicFlow.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/NetEndpoint.h"
#include "base/TimerClock.h"
#include "base/VXLockedBox.h"
#include "platform/quic/QuicConnection.h"
#include "platform/quic/QuicPath.h"

namespace vx {

/// Times of the client. The defaults are the link's; tests shorten them or bring a clock
/// they move by hand.
struct VXQuicClientSettings {
    /// From `start()` to `ready`.
    std::chrono::milliseconds connectTimeout{8000};
    /// How long a reopened flow must stay up before its reopen allowance comes back.
    std::chrono::milliseconds stableReset{30000};
    /// The first reopen delay; each further one is 2.5 times the one before.
    std::chrono::milliseconds reopenDelay{200};
    /// Repetition of a datagram flow's authentication until the host answers.
    std::chrono::milliseconds authRepeat{100};
    /// QUIC keep-alive of every ready connection.
    std::chrono::milliseconds keepAlive{5000};
    /// The idle timeout offered to the host instead of the link's; each side then takes the
    /// shorter one, so the host also gives up on a silent device that much sooner. Keep it well
    /// above `keepAlive`.
    std::optional<std::chrono::milliseconds> idleTimeout;
    /// After a failure, the rpc stream closes this long after its farewell frame went out,
    /// and at the latest `farewellDeadline` after the failure.
    std::chrono::milliseconds farewellLinger{300};
    std::chrono::milliseconds farewellDeadline{1000};
    /// Null: the raw uptime clock, with timers on the client's queue.
    std::shared_ptr<TimerClock> clock;
};

class VXQuicClient : public std::enable_shared_from_this<VXQuicClient> {
public:
    /// The client is usable; `path` describes the rpc stream's network path.
    struct Ready {
        std::string path;
        bool operator==(const Ready&) const = default;
    };
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    /// The host refused this device.
    struct Denied {
        VXDenial reason;
        bool operator==(const Denied&) const = default;
    };
    /// `Ready` at most once; then at most one of `Failed` and `Denied`, after which nothing.
    using Event = std::variant<Ready, Failed, Denied>;

    struct UplinkStats {
        int64_t sent = 0;       ///< uplink datagrams handed to the network (pings excluded)
        int64_t coalesced = 0;  ///< merged into a waiting one
        int64_t dropped = 0;    ///< refused by a full backlog, or pushed an older one out
        int64_t viaVideo = 0;   ///< sent on the video flow because their own was not authenticated
        int64_t radioPings = 0; ///< keepalive pings handed to the network
        int64_t expired = 0;    ///< dropped from the backlog because their time to live ran out
        bool operator==(const UplinkStats&) const = default;
    };

    using Settings = VXQuicClientSettings;

    /// The owner's decision on the host key, given its SHA-256 fingerprint (32 bytes). It runs on
    /// the client's queue, inside the connection's handshake: it must not wait for that queue.
    using HostKeyCheck = std::function<bool(ByteSpan fingerprint)>;
    using Completion = std::function<void()>;

    static constexpr std::array<VXChannel, 4> reliableChannels{
        VXChannel::rpc, VXChannel::inputCritical, VXChannel::agents, VXChannel::bulk};
    static constexpr int maxReopen = 3;
    static constexpr int connectTimeoutSeconds = 8;
    static constexpr int uplinkBacklogMax = 32;
    /// The largest frame payload accepted from the host.
    static constexpr uint32_t maxFramePayload = 4 * 1024 * 1024;

    /// A client that presents `credential` with the session text of `session` (a random
    /// 32-digit hexadecimal text without one). Nothing happens before `start()`. `queue` runs
    /// everything of the client and must outlive it.
    static std::shared_ptr<VXQuicClient> make(NetEndpoint endpoint, VXClientCredential credential,
                                              DispatchQueue& queue,
                                              std::optional<VXSessionIdentity> session,
                                              bool peerToPeer, HostKeyCheck verify,
                                              Settings settings = {});
    /// A client with a shared token, a random session text and no peer-to-peer links.
    static std::shared_ptr<VXQuicClient> make(NetEndpoint endpoint, std::string token,
                                              DispatchQueue& queue, HostKeyCheck verify,
                                              Settings settings = {});

    /// Cancels every connection of the client (on its queue) and every timer.
    ~VXQuicClient();
    VXQuicClient(const VXQuicClient&) = delete;
    VXQuicClient& operator=(const VXQuicClient&) = delete;

    /// Set before `start()`; they run on the queue.
    std::function<void(const Event&)> onEvent;
    /// Every frame from any stream, with its receive time (microseconds of the clock).
    std::function<void(const VXFrame&, uint64_t receivedUs)> onFrame;
    /// Every data datagram from the host, without its tag; the bytes live during the call.
    std::function<void(VXChannel, ByteSpan, uint64_t receivedUs)> onDatagram;
    /// A socket error (unreachable, refused) reported while a handshake keeps trying; the client
    /// itself keeps trying until its connect timeout.
    std::function<void(const QuicError&)> onWaiting;
    /// The payload of a last rpc frame to send when the client fails; absent by default.
    std::function<std::optional<Bytes>(const std::string& reason)> farewell;

    /// These return at once and act on the queue.
    void start();
    void send(VXChannel channel, Bytes bytes, uint16_t flags, Completion completion = {});
    void sendDatagram(VXChannel channel, Bytes bytes);
    void startRadioKeepalive(int intervalMs, VXChannel channel, Bytes payload);
    void stopRadioKeepalive();
    /// Ends the client without an event and without a farewell frame.
    void cancel();

    /// The counters of every connection open now, added up; on the queue.
    QuicConnectionStats connectionStats() const;

    /// The fingerprint last accepted by the host-key check; from any thread.
    std::optional<Bytes> serverFingerprint() const { return seenServerKey_->get(); }
    const std::string& session() const { return session_; }
    const NetEndpoint& endpoint() const { return endpoint_; }

    /// These wait for the queue: never call them from it.
    std::string pathDescription();
    int64_t reopenCount();
    UplinkStats uplinkStats();

private:
    struct PendingAuth {
        uint32_t seq = 0;
        std::vector<Bytes> frames; // encoded, in send order
    };
    struct StreamConn {
        VXChannel channel;
        std::shared_ptr<QuicConnection> conn;
        std::shared_ptr<QuicFlow> stream;
        std::unique_ptr<VXFrameDecoder> reader;
        bool reading = true;
    };
    using UplinkItem = std::pair<VXChannel, Bytes>;
    struct DatagramTunnel {
        explicit DatagramTunnel(VXDatagramRole role) : role(role) {}
        VXDatagramRole role;
        std::shared_ptr<QuicConnection> conn;
        std::shared_ptr<QuicFlow> flow;
        bool authed = false;
        int reopens = 0;
        TimerClock::Timer authTimer;
        bool inFlight = false;
        VXScheduler<UplinkItem> backlog;
        uint64_t lastSendUs = 0;
    };

    VXQuicClient(NetEndpoint endpoint, VXClientCredential credential, DispatchQueue& queue,
                 std::string session, bool peerToPeer, HostKeyCheck verify, Settings settings);

    static size_t slot(VXChannel c) { return rawValue(c); }
    static size_t slot(VXDatagramRole r) { return size_t(r); }
    std::shared_ptr<StreamConn>& stream(VXChannel c) { return streams_[slot(c)]; }
    bool isReady(const std::shared_ptr<StreamConn>& s) const;
    uint32_t nextSeq(VXChannel c) { return seq_[slot(c)]++; }
    std::shared_ptr<QuicConnection> makeConnection(bool datagram);

    // Streams.
    void startOnQueue();
    void openStream(VXChannel channel);
    void streamState(const std::shared_ptr<StreamConn>& s, QuicConnection::State state,
                     const QuicError& error);
    void read(const std::shared_ptr<StreamConn>& s, ByteSpan data, bool fin,
              const QuicError* error);
    std::optional<Bytes> authPayload(const QuicConnection& connection,
                                     std::optional<VXDatagramRole> role);
    void reopenOrFail(VXChannel channel, const std::string& reason);
    void fail(const std::string& reason);
    void deny(VXDenial reason);
    void announceIfReady();
    void scheduleStableReset(std::function<bool()> isCurrent, std::function<void()> reset);
    void sendOnQueue(VXChannel channel, Bytes bytes, uint16_t flags, Completion completion);
    void cancelStreams(bool keepRpc);

    // Datagram flows and the uplink.
    void openDatagrams(VXDatagramRole role);
    void datagramState(const std::shared_ptr<DatagramTunnel>& tunnel, const QuicConnection* conn,
                       QuicConnection::State state, const QuicError& error);
    void startDatagramAuth(const std::shared_ptr<DatagramTunnel>& tunnel);
    void readDatagram(const std::shared_ptr<DatagramTunnel>& tunnel, const QuicConnection* conn,
                      ByteSpan datagram);
    void reopenDatagramsOrFail(const std::shared_ptr<DatagramTunnel>& tunnel,
                               const std::string& reason);
    void closeTunnels();
    void sendDatagramOnQueue(VXChannel channel, Bytes bytes);
    void enqueue(DatagramTunnel& tunnel, VXChannel channel, Bytes bytes);
    void transmit(const std::shared_ptr<DatagramTunnel>& tunnel, VXChannel channel, Bytes bytes,
                  bool ping);
    void transmitted(const std::shared_ptr<DatagramTunnel>& tunnel);
    void startRadioKeepaliveOnQueue(int intervalMs, VXChannel channel, Bytes payload);
    void radioTick(VXChannel channel, const Bytes& payload, uint64_t idleUs);

    std::chrono::microseconds reopenDelay(int attempt) const;
    static std::string stateText(QuicConnection::State state, const QuicError& error);
    /// Seconds as the shortest decimal text ("0.2", "1.25", "8").
    static std::string secondsText(std::chrono::microseconds d);

    const VXClientCredential credential_;
    const NetEndpoint endpoint_;
    DispatchQueue& queue_;
    const std::string session_;
    const bool peerToPeer_;
    const std::optional<QuicLinkKind> requiredInterface_;
    const Settings settings_;
    const std::shared_ptr<TimerClock> clock_;
    const std::shared_ptr<VXLockedBox<std::optional<Bytes>>> seenServerKey_;
    /// The owner's check, wrapped so that an accepted fingerprint is remembered.
    HostKeyCheck verify_;

    // Indexed by the channel's raw value (1...6), slot 0 unused.
    std::array<std::shared_ptr<StreamConn>, 7> streams_{};
    std::array<std::optional<PendingAuth>, 7> awaitingAuth_{};
    std::array<int, 7> reopens_{};
    std::array<uint32_t, 7> seq_{};
    // Indexed by the role's raw index.
    std::array<std::shared_ptr<DatagramTunnel>, 3> tunnels_{};

    UplinkStats uplink_;
    TimerClock::Timer radioTimer_;
    TimerClock::Timer connectTimer_;
    int64_t reopenTotal_ = 0;
    bool rpcReady_ = false;
    bool started_ = false;
    bool finished_ = false;
    bool announced_ = false;
    std::optional<std::string> lastWaiting_;
};

} // namespace vx
