#pragma once
// vx-device: a device made only of the project's device-side libraries. It pairs with a host (by
// code or by QR), or connects to it over QUIC (a token or its stored key, the host key pinned)
// or the lab TCP transport; keeps the host's clock, rebuilds the video from its datagrams, asks
// for what was lost, reports what it received, asks for keyframes at the pace of the recovery
// requester, decodes with libavcodec, saves the newest picture and the stream, and types what it
// is told to. A paired device can ask for the host's rendezvous grant first and then reach the
// host through its room. One run does one job and ends with whether it got what was asked.
//
// Everything of the session runs on the device's queue "vx.device"; `run` waits on the caller's
// thread, which also asks the user to compare pairing codes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VXLink/VXPairingClient.h"
#include "VXLink/VXQRPairing.h"
#include "VXLink/VXRendezvousEndpoint.h"
#include "VXMedia/VXFocusCanvas.h"
#include "VXMedia/VXRegionRefreshRequester.h"
#include "VXMedia/VXScrollPredictor.h"
#include "VXMedia/VXSemanticModel.h"
#include "VXMedia/VXTileStore.h"
#include "VXProtocol/VXSessionTraceWriter.h"
#include "VXWire/delta/VXDeltaApplier.h"
#include "VXWire/delta/VXDeltaFrame.h"
#include "VXWire/media/VXFocusFrame.h"
#include "VXWire/media/VXFocusHint.h"
#include "VXWire/media/VXMediaFeedback.h"
#include "VXWire/media/VXMediaHeader.h"
#include "VXWire/media/VXMediaReassembler.h"
#include "VXWire/media/VXReceiverTiming.h"
#include "VXWire/rendezvous/VXRendezvousGrant.h"
#include "VXWire/session/VXClockSync.h"
#include "VXWire/session/VXDisplay.h"
#include "base/DispatchQueue.h"
#include "device/AudioSink.h"
#include "device/DeviceLink.h"
#include "device/DeviceOptions.h"
#include "device/DeviceState.h"
#include "device/DeviceTransfers.h"
#include "device/FocusReceiver.h"
#include "device/InputCommand.h"
#include "device/InputSender.h"
#include "device/LinkLoss.h"
#include "device/OutputFile.h"
#include "device/PresentationQueue.h"
#include "device/TerminalQuestion.h"
#include "device/VideoDecoder.h"

namespace vx::device {

class Device {
public:
    struct Outcome {
        bool ok = false;
        /// Why it did not get what was asked; empty when it did.
        std::string reason;
        /// The reason was printed when it happened (a refusal of the host): it need not be
        /// said again at the end.
        bool told = false;
    };

    struct Counters {
        int64_t framesAssembled = 0;
        int64_t framesDecoded = 0;
        int64_t decodeErrors = 0;
        int64_t nacks = 0;
        int64_t reports = 0;
        int64_t keyframeRequests = 0;
        int64_t keyframesDecoded = 0;
        /// Recovery frames (not keyframes) decoded: repairs against a reference held here.
        int64_t recoveriesDecoded = 0;
        /// Resync frames that answered a recovery request of this device: keyframes, and
        /// refreshes against a reference it held.
        int64_t repairsByKeyframe = 0;
        int64_t repairsByReference = 0;
        /// Frame identifiers acknowledged as long-term references held.
        int64_t ltrAcked = 0;
        int64_t ltrAckDatagrams = 0;
        /// Complete frames given up on purpose (--give-up-every).
        int64_t framesGivenUp = 0;
        /// Complete frames skipped because the decoder was that far behind.
        int64_t framesOverrun = 0;
        /// Frames decoded but not shown for their age (--hide-stale), or while waiting for the
        /// recovery frame after one.
        int64_t framesHidden = 0;
        int64_t clockSamples = 0;
        int64_t inputApplied = 0;
        /// Delta frames received, applied, dropped on purpose, and region NACKs sent.
        int64_t deltasReceived = 0;
        int64_t deltasApplied = 0;
        int64_t deltasDropped = 0;
        int64_t regionNacks = 0;
        /// Delta frames with tile references the store could not resolve, and the references
        /// it resolved.
        int64_t cacheMisses = 0;
        int64_t tileRefsResolved = 0;
        /// Tile inventories sent to the host.
        int64_t inventories = 0;
        /// Scroll events sent, and copy regions applied.
        int64_t scrollsSent = 0;
        int64_t copiesApplied = 0;
        /// Focus images received whole and readable.
        int64_t focusImages = 0;
        /// The delta judge's and the refresh requester's own counts.
        VXDeltaApplier::Stats deltaStats;
        VXRegionRefreshRequester::Stats refreshStats;
        /// Sound packets received, and those that could not be read or decoded.
        int64_t audioPackets = 0;
        int64_t audioUndecodable = 0;
        /// A media datagram or frame arrived.
        bool mediaSeen = false;
        /// The QUIC handshake met a host key other than the pinned one.
        bool hostKeyRefused = false;
        bool denied = false;
        std::optional<VXClockSync::Sample> clock;
        /// UDP payload and packets received from the host on the connections open now (QUIC).
        uint64_t bytesReceived = 0;
        uint64_t packetsReceived = 0;
    };

    /// When and how one decoded picture (or delta) arrived, on the device's clock (the capture
    /// time as the host stamped it); `decodedUs` is when a delta was applied.
    struct Arrival {
        uint32_t frameID = 0;
        uint64_t captureTsUs = 0;
        uint64_t firstPacketUs = 0;
        uint64_t completedUs = 0;
        uint64_t decodedUs = 0;
        size_t bytes = 0;
        /// A delta changed the picture (not a decoded frame).
        bool delta = false;
        /// The media header's flags (keyframe, recovery, ...).
        uint8_t flags = 0;
    };

    /// One image of the focus stream as it arrived, and what the canvas made of it.
    struct FocusImage {
        uint32_t frameID = 0;
        bool key = false;
        VXFocusFrame::Codec codec = VXFocusFrame::Codec::jpeg;
        VXUnitRect rect;
        /// On the host's clock.
        uint64_t captureTsUs = 0;
        VXFocusCanvas::Action action;
        /// Kept only for the newest `focusImagesKept` images.
        Bytes image;
    };
    static constexpr size_t focusImagesKept = 64;

    /// Lines for standard output; warnings go to `warn`.
    using Line = std::function<void(const std::string&)>;

    Device(DeviceOptions options, Line out, Line warn);
    /// Ends the session (on the queue) and stops the queue.
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    /// Asks whether two pairing codes match (the terminal by default); runs on run()'s thread.
    /// Nothing when no answer came by `until` or the run was interrupted meanwhile: the device
    /// then leaves rather than tell the host the codes differ.
    std::function<std::optional<bool>(const std::string& code,
                                      std::chrono::steady_clock::time_point until)>
        askConfirm;

    /// Every decoded picture and every picture a delta changed, on the device's queue, before it
    /// counts toward the job (benchmarks watch the picture change). Set before run().
    std::function<void(const Picture&, const Arrival&)> onPicture;

    /// Does the job and returns how it went; bounded by the options' timeout.
    Outcome run();
    /// Ends the run now as done; from any thread but the queue.
    void stop();
    /// Ends the run now as failed with `why` (the user's Ctrl-C): a pairing under way is
    /// cancelled, which tells the host at once. From any thread but the queue, a signal
    /// handler's excluded.
    void interrupt(std::string why);
    /// Carries out one command (not a wait) now, beside the script; from any thread but the
    /// queue. Nothing before the link is ready.
    void command(InputCommand c);
    Counters counters();
    /// The picture on screen now, deltas applied.
    Picture picture();
    /// Every focus image so far, in arrival order.
    std::vector<FocusImage> focusImages();
    /// Sends a focus hint with the next sequence number; from any thread but the queue.
    void focusHint(VXFocusHint::Reason reason, VXUnitRect rect);

    /// Sends one scroll of `dy` pixels of the device's scroll input (positive: towards the top
    /// of the content) at the middle of the display.
    void scroll(double dy);
    /// Asks the host for an IDR frame now.
    void requestIDR();
    /// Forgets every tile the store holds (as a device short of memory would).
    void forgetTiles();
    /// Tiles held in the store.
    size_t tilesHeld();
    /// The shift the scroll predictor expects for a scroll of `dy`, in rows (positive: the
    /// content moves up); nothing until it has learnt enough.
    std::optional<double> predictedShift(double dy);

    /// What the file and clipboard commands moved so far.
    DeviceTransfers::Stats transferStats();

    /// Where the tile store is saved between runs.
    static constexpr const char* tileStoreFile = "tiles.bin";

private:
    // Pairing (DevicePairing.cpp).
    Outcome pair();
    void pairingEvent(const VXPairingClient::Event& e);
    void qrEvent(const VXQRPairing::Event& e);

    // Streaming (everything below runs on the queue).
    std::optional<std::string> connect();
    /// A QUIC link to `host` with this run's credential and host-key check, its events wired.
    void openLink(NetEndpoint host);
    /// Wires the link's events to the device and starts it.
    void startLink();
    void ready(const std::string& path);
    /// The grant arrived: leave the direct connection and meet the host in its room.
    void meet(const VXRendezvousGrant& grant);
    void roomState(const VXRendezvousSession::State& state);
    void ended(const DeviceLink::Ended& e);
    void frame(const VXFrame& frame, uint64_t atUs);
    void mediaDatagram(ByteSpan datagram, uint64_t atUs);
    void realtimeDatagram(ByteSpan datagram, uint64_t atUs);
    /// "input.ack.v2" and `extra`, as the client's capabilities.
    void announce(const std::vector<std::string>& extra);
    void assembled(VXAssembledFrame& frame, uint64_t atUs);
    /// What the decoder finished, and the deltas behind it, onto the screen.
    void present();
    void presentDecoded(PresentationQueue::Unit& p);
    void deltaFrame(const VXAssembledFrame& frame, uint64_t atUs);
    void focusDatagram(ByteSpan datagram);
    void sendFocusHint(VXFocusHint::Reason reason, VXUnitRect rect);
    /// The store's inventory to the host, when it changed (or `force`).
    void sendInventory(bool force);
    void saveTiles();
    void restoreTiles();
    void tick();
    void report();
    void sendLtrAcks();
    /// How long a recovery request waits for its answer before it is repeated.
    uint64_t repeatRttUs(int64_t queueDelayUs) const;
    /// Whether this complete frame is given up on purpose (--give-up-every).
    bool giveUp(const VXAssembledFrame& frame, uint64_t atUs);
    void pingClock();
    void requestKeyframe(uint64_t nowUs);
    /// One record of the session trace, when it is kept.
    void trace(VXTraceEvent event);

    // The commands (DeviceScript.cpp, DeviceSemantic.cpp).
    /// The script's next commands, up to a wait or a file or clipboard command.
    void runCommands();
    /// The file or clipboard command in progress ended.
    void transferDone(std::optional<std::string> failure);
    void execute(const InputCommand& c);
    /// Asks the host to stream another display; the display list that follows answers it.
    void selectDisplay(uint32_t displayID);
    /// A display list from the host, as an answer to the display asked for.
    void displayListed(uint64_t requestID, const std::vector<VXDisplay>& displays);
    /// A snapshot or a gesture announcement from the host, printed (and the snapshot kept);
    /// false for any other message.
    bool semanticMessage(const VXFrame& frame);
    /// Sends a gesture, press or focus command and waits for its reply.
    void executeSemantic(const InputCommand& c);
    /// The reply to request `requestID` arrived.
    void replied(uint64_t requestID);

    void checkDone();
    void finish(bool ok, std::string reason);
    /// Cancels every timer of the session.
    void stopTimers();
    std::string missing() const;
    /// The run announced the element list: it waits for the first one, as for a picture.
    bool wantsSemantic() const;

    const DeviceOptions options_;
    const Line out_;
    const Line warn_;
    const DeviceState state_;
    DispatchQueue queue_{"vx.device"};

    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<Outcome> outcome_;           // under lock_
    std::optional<std::string> codeToConfirm_; // under lock_
    std::optional<std::string> interrupted_;   // under lock_
    /// The terminal's answer to the pairing code, given up on an interrupt.
    TerminalQuestion question_;
    Counters counters_; // the queue's; copied under sync
    /// Set inside a handshake.
    std::atomic<bool> hostKeyRefused_{false};

    // The queue's.
    std::shared_ptr<DeviceLink> link_;
    std::shared_ptr<VXPairingClient> pairing_;
    std::shared_ptr<VXQRPairing> qrPairing_;
    std::optional<Bytes> pin_;
    std::optional<VXClientCredential> credential_;
    VXQuicClient::HostKeyCheck verify_;
    /// The request of the grant while it is awaited.
    std::optional<uint64_t> grantRequest_;
    std::shared_ptr<VXRendezvousEndpoint> room_;
    /// The link runs through the room.
    bool viaRoom_ = false;
    bool pinIsFullFingerprint_ = false;
    VXMediaReassembler reassembler_;
    VXJitterEstimator jitter_;
    VXQueueDelayTracker queueDelay_;
    VXRecoveryRequester recovery_{100'000};
    std::optional<VXStaleFrameGuard> stale_;
    VXClockSync clock_{8};
    InputSender input_;
    VXDeltaApplier deltas_;
    VXRegionRefreshRequester refresh_;
    /// Present when the device announced the tile cache.
    std::unique_ptr<VXTileStore> tiles_;
    /// The store changed since the last inventory was sent.
    bool tilesChanged_ = false;
    VXScrollPredictor scrollPredictor_;
    FocusReceiver focusReceiver_;
    VXFocusCanvas focusCanvas_;
    std::vector<FocusImage> focusImages_;
    uint16_t focusSeq_ = 0;
    Picture picture_;
    bool havePicture_ = false;
    OutputFile annexB_;
    std::optional<VXSessionTraceWriter> trace_;
    LinkLoss linkLoss_;
    AudioSink audio_;
    std::vector<VXAssembledFrame> scratch_;
    /// Decoded long-term references not yet acknowledged.
    std::vector<uint32_t> ltrPending_;
    VXLtrAck ltrAck_;
    uint64_t nextGiveUpUs_ = 0;
    /// The decoder has no references to repair against: ask for an IDR, not a refresh.
    bool needIDR_ = true;
    /// A frame was given up: nothing is decoded before a frame that restarts decoding.
    bool waitResync_ = false;
    std::vector<InputCommand> commands_;
    size_t nextCommand_ = 0;
    bool commandsStarted_ = false;
    std::unique_ptr<DeviceTransfers> transfers_;
    /// The script waits for the file or clipboard command in progress.
    bool scriptOnTransfer_ = false;
    bool waiting_ = false;
    uint64_t nextRequestID_ = 1;
    /// The host's newest semantic snapshot.
    VXSemanticModel semantic_;
    /// Gesture and semantic requests not answered yet: the run waits for them.
    /// The requests whose answer the run waits for, with what each asked (as a person reads it).
    std::map<uint64_t, std::string> awaitedReplies_;
    /// The display asked for, and the request that asked; the run waits for the host to stream
    /// it.
    std::optional<std::pair<uint64_t, uint32_t>> displayAsked_;
    /// The first request the host refused: the run goes on with its commands and ends with it.
    std::optional<std::string> refusal_;
    /// A lab connection's path until the host's first frame shows the token was taken.
    std::optional<std::string> unheardPath_;
    uint32_t lastFrameID_ = 0;
    bool connected_ = false;
    bool finished_ = false;
    DispatchTimer tickTimer_, reportTimer_, clockTimer_, waitTimer_, inventoryTimer_;
    /// Frames handed to the decoder and the deltas that wait for them.
    PresentationQueue presentation_;
};

} // namespace vx::device
