#pragma once
// The host's single endpoint for the device's session over QUIC. It owns the QUIC server and the
// host identity and adds what concerns media: frames cut into datagrams with XOR parity, sent by
// a token-bucket pacer and kept for retransmission; the device's feedback (retransmission
// requests, receiver reports driving the parity policy and the rate controller, reference and
// region acknowledgements); a watchdog that pauses sending while the device is silent and drops
// the stale backlog when it comes back; and diagnostic records of what was sent and heard.
//
// Everything runs on the QUIC server's serial queue "vx.quic.server": hooks, timers, callbacks.
// Senders hop onto it; getters and drains wait for it and must not be called from it. The
// counters other threads read are under one mutex, held only for the read or the update; no
// callback runs with it held. Hooks and timers hold the server weakly.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "VXHostKit/streaming/FecPolicy.h"
#include "VXHostKit/streaming/MediaRetransmitStore.h"
#include "VXHostKit/streaming/MediaTokenBucket.h"
#include "VXHostKit/streaming/OffChannelDetector.h"
#include "VXHostKit/streaming/QuicMediaLink.h"
#include "VXHostKit/streaming/RateController.h"
#include "VXHostKit/streaming/StallDetector.h"
#include "VXLink/VXAuthThrottle.h"
#include "VXLink/VXDeviceAuthPolicy.h"
#include "VXLink/VXQuicServer.h"
#include "VXLink/VXSelfSignedIdentity.h"
#include "VXLink/VXTokenPolicy.h"
#include "VXWire/delta/VXCacheMiss.h"
#include "VXWire/delta/VXDeltaFeedback.h"
#include "VXWire/frame/VXFrame.h"
#include "VXWire/media/VXMediaFeedback.h"
#include "VXWire/pairing/VXPairingQRBody.h"
#include "base/Bytes.h"
#include "base/TimerClock.h"

#include <nlohmann/json.hpp>

namespace vx {

class QuicMediaServer final : public std::enable_shared_from_this<QuicMediaServer> {
public:
    using Peer = VXQuicServer::Peer;
    using SendCompletion = VXQuicServer::SendCompletion;
    using EpochCounters = VXQuicServer::EpochCounters;

    /// How the media is sent.
    struct Settings {
        /// Base pacing rate, also the highest, in Mbit/s.
        double paceMbps = 100;
        /// Frame rate of the video; below 1 counts as 1.
        int fps = 60;
        /// Highest target bitrate in kbit/s.
        int64_t maxBitrateKbps = 20'000;
        bool rateControl = true;
        bool fec = true;
    };

    /// The listener and who it admits, with the media settings.
    struct Options {
        uint16_t port = 0;
        VXTokenPolicy tokens;
        /// Where the host key lives; in memory only when absent.
        std::optional<std::filesystem::path> keyPath;
        std::optional<std::string> bonjourName;
        Settings media;
        bool localOnly = false;
        std::optional<VXDeviceAuthPolicy> devices;
        /// Shared with the lab server; a throttle of its own when null.
        std::shared_ptr<VXAuthThrottle> authThrottle;
        /// Where a named listener is announced; the system's advertiser when null.
        std::shared_ptr<ServiceAdvertiser> advertiser;
        bool peerToPeer = false;
    };

    /// The identity's failure or the QUIC server's, unchanged.
    struct Failure {
        std::variant<VXSelfSignedIdentity::Failure, std::string> cause;
        std::string description() const;
        bool operator==(const Failure&) const = default;
    };

    /// The send-log rows the daemon's report drains.
    struct SendLog {
        static constexpr std::string_view frameFields[] = {
            "frame_id",     "flags",      "bytes",       "data_pkts",
            "parity_pkts",  "capture_us", "enqueued_us", "first_send_us",
            "last_send_us", "retx",       "dropped_us"};
        static constexpr std::string_view nackFields[] = {
            "t_us", "frame_id", "wanted", "queued", "too_old", "not_yet_sent", "already_queued"};

        std::vector<std::vector<uint64_t>> frames;
        std::vector<std::vector<uint64_t>> nacks;
        /// Retransmissions discarded by stalls since the previous drain.
        int64_t retransmitsFlushed = 0;
        bool operator==(const SendLog&) const = default;
    };

    /// Uplink silences since the last drain.
    struct UplinkGaps {
        int64_t count = 0;
        uint64_t maxUs = 0;
        std::array<int64_t, 5> histogram{};
        bool operator==(const UplinkGaps&) const = default;
    };

    /// A downlink gap the device reported.
    struct DownGap {
        uint64_t startUs = 0;
        uint64_t durUs = 0;
        uint32_t frameID = 0;
    };

    static constexpr int maxMediaInFlight = 2;
    static constexpr int retransmitFrames = 64;
    static constexpr int perPacketOverhead = MediaTokenBucket::perPacketOverhead;
    /// Datagram sizes for media packets, the tag byte included.
    static constexpr int defaultDatagramSize = 1200;
    static constexpr int minDatagramSize = 84;
    /// Silence from the device that stalls the link.
    static constexpr uint64_t stallThresholdUs = 300'000;
    static constexpr uint64_t offChannelGapUs = 60'000;
    static constexpr uint64_t offChannelHoldUs = 600'000;
    static constexpr std::chrono::microseconds pacerInterval{1'000};
    static constexpr std::chrono::microseconds pacerFirstFire{500};
    static constexpr std::chrono::microseconds watchdogInterval{50'000};
    /// An uplink silence longer than this is recorded.
    static constexpr uint64_t uplinkGapUs = 30'000;
    static constexpr std::array<uint64_t, 5> uplinkGapEdgesMs{30, 50, 80, 120, 200};
    static constexpr size_t maxFocusQueued = 256;
    static constexpr size_t maxFrameSends = 1'024;
    static constexpr size_t maxFrameLog = 4'096;
    static constexpr size_t maxNackLog = 4'096;
    static constexpr size_t maxUplinkGaps = 2'048;

    /// Loads or creates the host identity (common name `bonjourName`, "vx-host" without one) and
    /// binds the QUIC server; either failure comes back unchanged. Nothing listens before start().
    static std::expected<std::shared_ptr<QuicMediaServer>, Failure> create(Options options);
    /// One shared token accepted from every scope, a throttle of its own, no device policy.
    static std::expected<std::shared_ptr<QuicMediaServer>, Failure>
    create(uint16_t port, std::string token, std::optional<std::filesystem::path> keyPath,
           std::optional<std::string> bonjourName, Settings media, bool localOnly);
    /// Over any link, with the time and timers of `clock` (the system clock on the link's queue
    /// when null).
    static std::shared_ptr<QuicMediaServer> make(std::unique_ptr<QuicMediaLink> link,
                                                 VXSelfSignedIdentity identity, Settings media,
                                                 std::shared_ptr<TimerClock> clock = nullptr);
    /// The fingerprint of the identity `create` would load or create.
    static std::expected<Bytes, VXSelfSignedIdentity::Failure>
    identityFingerprint(const std::optional<std::filesystem::path>& keyPath,
                        const std::optional<std::string>& bonjourName);

    /// Stops (see stop()).
    ~QuicMediaServer();
    QuicMediaServer(const QuicMediaServer&) = delete;
    QuicMediaServer& operator=(const QuicMediaServer&) = delete;

    // Callbacks: assign once, before start(). They run on the server's queue and must not block.

    std::function<void(uint16_t port)> onReady;
    /// The listener failed for good (the QUIC server printed why); nothing restarts it.
    std::function<void(const std::string& error)> onListenerFailed;
    std::function<void(const Peer& peer)> onClientConnected;
    std::function<void()> onClientDisconnected;
    /// A stream frame, or a realtime-input datagram wrapped as a frame.
    std::function<void(VXFrame frame)> onFrame;
    /// A named timing sample in µs: "datagram_in_stack", "server_queue_lag", "pacer_queue".
    std::function<void(const std::string& stage, uint64_t value)> onStage;
    std::function<void(const RateController::Decision& decision)> onRateDecision;
    std::function<void(const std::vector<uint32_t>& frameIDs)> onLtrAck;
    std::function<void(const VXDeltaAck& ack)> onDeltaAck;
    std::function<void(const VXRegionNack& nack)> onRegionNack;
    std::function<void(const VXCacheMiss& miss)> onCacheMiss;
    /// True when a link stall begins, false when it ends.
    std::function<void(bool stalled)> onStall;

    // Pairing callbacks: the QUIC server's own, read and assigned in place.
    std::function<void(const Peer&)>& onPairingConnected() { return link_->onPairingConnected(); }
    std::function<void(VXFrame)>& onPairingFrame() { return link_->onPairingFrame(); }
    std::function<void()>& onPairingDisconnected() { return link_->onPairingDisconnected(); }

    /// Starts the listener; onReady follows.
    void start();
    /// Cancels the pacer and the watchdog and stops the QUIC server; afterwards nothing is sent
    /// and no callback runs. Idempotent. Not on the server's queue.
    void stop();

    void disconnect();
    void disconnect(std::string deviceID, VXDenial reason);
    /// One reliable frame on `channel`, no completion.
    void send(VXChannel channel, Bytes payload, uint16_t flags = 0);
    /// One protobuf frame on the bulk channel.
    void sendBulk(Bytes payload, SendCompletion completion = {});
    /// One datagram at once, outside the pacer: on inputRealtime, and on the media channel.
    void sendCursor(Bytes datagram);
    void sendAudio(Bytes datagram);

    /// A 20-byte media header and the encoded frame. Exactly one of the callbacks runs later on
    /// the server's queue, unless a client change discards the frame first; a message whose
    /// header does not parse is ignored (neither runs). `keyframe` has no effect: the header's
    /// flags tell.
    void sendMedia(Bytes message, bool keyframe, std::function<void()> onDrop,
                   std::function<void()> onSent);
    /// Complete focus-layer datagrams for the pacer; the newest 256 wait.
    void sendFocus(std::vector<Bytes> datagrams);

    void sendPairing(Bytes payload,
                     std::optional<std::chrono::microseconds> thenCloseAfter = std::nullopt,
                     SendCompletion completion = {});
    void disconnectPairing();

    /// The QR text of `body` with the host key put in and signed by it; nothing when signing
    /// fails.
    std::optional<std::string> pairingQR(VXPairingQRBody body) const;
    const Bytes& publicKeyX963() const { return identity_.publicKeyX963(); }
    const Bytes& fingerprint() const { return identity_.fingerprint(); }
    std::string fingerprintShort() const;
    std::optional<uint16_t> boundPort() const;

    // Counters for the periodic report; any thread.

    int64_t targetKbps() const;
    double currentPaceMbps() const;
    int64_t mediaInFlight() const;
    int64_t retransmittedPackets() const;
    int64_t nacksReceived() const;
    int64_t radioPingsReceived() const;
    int64_t stallsTotal() const;
    int64_t staleFramesDropped() const;
    int64_t paritySent() const;
    int64_t lastStallMs() const;
    int64_t datagramSize() const;
    int64_t datagramErrors() const { return link_->datagramErrors(); }
    EpochCounters epochCounters() { return link_->epochCounters(); }
    // These wait for the queue.
    double fecLoss();
    bool fecActive();
    int64_t offChannelGaps();

    double paceMbps() const { return paceMbps_; }
    double maxPaceMbps() const { return maxPaceMbps_; }
    double frameIntervalUs() const { return frameIntervalUs_; }

    // Diagnostics; they wait for the queue.

    /// Rows of frames that settled at least `settleUs` ago, the NACK rows, and the flushed
    /// retransmissions; the latter two start again from empty.
    SendLog drainSendLog(uint64_t settleUs);
    UplinkGaps drainUplinkGaps();
    RateController::Window drainRateWindow();
    /// Lines up the device's downlink gaps with the recorded uplink silences and the affected
    /// frames' send times: one row per gap.
    std::vector<nlohmann::json> probe(const std::vector<DownGap>& downGaps);

    /// The queue everything runs on.
    DispatchQueue& queue() { return link_->queue(); }

private:
    struct Job {
        uint32_t frameID = 0;
        /// Data packets first, then parity; shared with the retransmission store.
        std::shared_ptr<VXMediaPackets> packets;
        size_t next = 0;
        uint64_t enqueuedUs = 0;
        std::function<void()> onSent;
        std::function<void()> onDrop;
        /// Σ (length + overhead).
        double bytes = 0;
    };

    struct FrameSend {
        uint64_t captureUs = 0;
        uint64_t firstSendUs = 0;
        uint64_t lastSendUs = 0;
        uint8_t flags = 0;
        int64_t bytes = 0;
        int64_t dataPackets = 0;
        int64_t parityPackets = 0;
        uint64_t enqueuedUs = 0;
        int64_t retransmits = 0;
        uint64_t droppedUs = 0;
    };

    struct UplinkGap {
        uint64_t startUs = 0;
        uint64_t durUs = 0;
    };

    /// A timer re-armed from its previous deadline, so that a late run does not push the later
    /// ones back.
    struct Ticker {
        TimerClock::Timer timer;
        uint64_t deadlineUs = 0;
        uint64_t intervalUs = 1;
        uint64_t generation = 0;
        bool running = false;
    };

    QuicMediaServer(std::unique_ptr<QuicMediaLink> link, VXSelfSignedIdentity identity,
                    Settings media, std::shared_ptr<TimerClock> clock);
    void installHooks();

    // Session (QuicMediaServer.cpp).
    void clientConnected(const Peer& peer);
    void clientDisconnected();
    void streamFrame(VXFrame frame);
    void datagramProcessed(uint64_t microseconds);
    void resetMedia();
    void stage(const char* name, uint64_t value);

    // Sending (QuicMediaServerSend.cpp).
    void enqueue(Bytes message, uint64_t enqueuedUs, std::function<void()> onDrop,
                 std::function<void()> onSent);
    void setPace(double mbps);
    void kick();
    void pace();
    void stopPacer() { cancelTicker(pacer_); }
    bool idle() const { return jobs_.empty() && retransmit_.empty() && focusQueue_.empty(); }

    // Timers.
    void armTicker(Ticker QuicMediaServer::*which, std::chrono::microseconds first,
                   std::chrono::microseconds interval, void (QuicMediaServer::*tick)());
    void scheduleTicker(Ticker QuicMediaServer::*which, void (QuicMediaServer::*tick)());
    void cancelTicker(Ticker& ticker);
    /// Stops the timers and every later hook or queued send from doing anything; on the queue.
    void halt();

    // Feedback (QuicMediaServerFeedback.cpp).
    void datagram(VXChannel channel, ByteSpan bytes);
    void handleNack(const VXMediaNack& nack);
    void startWatchdog();
    void watchdogTick();
    void beginStall();
    void endStall();
    void applyDecision(const RateController::Decision& decision);

    // Diagnostics (QuicMediaServerDiagnostics.cpp).
    void noteUplink(uint64_t atUs);

    uint64_t now() { return clock_->nowUs(); }
    /// Runs `work` on the queue and waits for it; at once when already there.
    template <typename F> auto onQueue(F work) {
        return queue().isCurrent() ? work() : queue().sync(work);
    }

    std::unique_ptr<QuicMediaLink> link_;
    const VXSelfSignedIdentity identity_;
    const std::shared_ptr<TimerClock> clock_;
    const double paceMbps_;
    const double maxPaceMbps_;
    const double frameIntervalUs_;
    const bool fecEnabled_;

    mutable std::mutex lock_;
    std::optional<uint16_t> boundPort_;
    int64_t inFlight_ = 0;
    int64_t retransmitted_ = 0;
    int64_t nacks_ = 0;
    int64_t radioPings_ = 0;
    int64_t stalls_ = 0;
    int64_t staleDropped_ = 0;
    uint64_t lastStallUs_ = 0;
    int64_t paritySent_ = 0;
    int64_t datagramSize_ = defaultDatagramSize;
    int64_t targetKbps_ = 0;
    double currentPace_ = 0;
    bool stopped_ = false;

    // The server's queue only.
    bool halted_ = false;
    std::deque<Job> jobs_;
    std::deque<std::pair<uint32_t, uint16_t>> retransmit_;
    std::unordered_set<uint64_t> queued_;
    MediaRetransmitStore store_{retransmitFrames};
    MediaTokenBucket bucket_;
    int64_t processedCount_ = 0;
    Ticker pacer_;
    int64_t sentPackets_ = 0;
    RateController controller_;
    Ticker watchdog_;
    uint64_t lastWatchdogUs_ = 0;
    StallDetector stall_{stallThresholdUs};
    FecPolicy fec_;
    OffChannelDetector offChannel_{offChannelGapUs, offChannelHoldUs};
    std::deque<uint32_t> frameLogOrder_;
    std::deque<std::vector<uint64_t>> nackLog_;
    int64_t retransmitsFlushed_ = 0;
    std::unordered_map<uint32_t, FrameSend> frameSends_;
    std::deque<uint32_t> frameSendOrder_;
    uint64_t lastUplinkUs_ = 0;
    std::deque<UplinkGap> uplinkGaps_;
    UplinkGaps upWindow_;
    std::deque<Bytes> focusQueue_;
};

} // namespace vx
