/*
 * Builds the media server over a QUIC link and runs its life cycle: identity and listener setup,
 * hooks, client changes, timers and shutdown. Link events arrive on the link's queue, pass a
 * weak-pointer and halted_ check, and then reset or update the session state before the owner's
 * callback runs. The pacer and the watchdog share one ticker mechanism, in which a generation
 * number disarms callbacks that are already on their way. State used on the queue needs no lock;
 * counters that other threads read are copied under lock_, which is released before a callback is
 * called.
 */
#include "VXHostKit/streaming/QuicMediaServer.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "VXLink/VXPairingQR.h"

namespace vx {

namespace {

constexpr std::string_view defaultCommonName = "vx-host";

// An absent name and an empty one both give the default. create and identityFingerprint share this
// so that they load the identity under the same name.
std::string commonName(const std::optional<std::string>& bonjourName) {
    return bonjourName && !bonjourName->empty() ? *bonjourName : std::string(defaultCommonName);
}

} // namespace

std::string QuicMediaServer::Failure::description() const {
    if (auto* identity = std::get_if<VXSelfSignedIdentity::Failure>(&cause))
        return identity->description();
    // The variant has two alternatives, so with the identity failure ruled out the string is the
    // one left.
    return std::get<std::string>(cause);
}

// -------------------------------------------------------------------------------------------
// Construction

std::expected<std::shared_ptr<QuicMediaServer>, QuicMediaServer::Failure>
QuicMediaServer::create(Options options) {
    // Must come before the moves below, which empty options.bonjourName.
    auto identity = VXSelfSignedIdentity::load(options.keyPath, commonName(options.bonjourName));
    if (!identity) return std::unexpected(Failure{identity.error()});

    VXQuicServer::Options server;
    server.port = options.port;
    server.tokens = std::move(options.tokens);
    server.bonjourName = std::move(options.bonjourName);
    server.authTimeout = std::chrono::seconds(5);
    server.localOnly = options.localOnly;
    server.devices = std::move(options.devices);
    server.authThrottle = std::move(options.authThrottle);
    server.peerToPeer = options.peerToPeer;
    server.advertiser = std::move(options.advertiser);
    // The identity is passed without a move because it is needed again: the media server keeps it
    // to sign pairing QR codes.
    auto made = VXQuicServer::create(*identity, std::move(server));
    if (!made) return std::unexpected(Failure{made.error()});
    return make(QuicMediaLink::over(std::move(*made)), std::move(*identity), options.media);
}

std::expected<std::shared_ptr<QuicMediaServer>, QuicMediaServer::Failure>
QuicMediaServer::create(uint16_t port, std::string token,
                        std::optional<std::filesystem::path> keyPath,
                        std::optional<std::string> bonjourName, Settings media, bool localOnly) {
    // Fields not set here keep their defaults: no device policy, no shared throttle or advertiser,
    // and no peer-to-peer.
    Options options;
    options.port = port;
    options.tokens = VXTokenPolicy::any(std::move(token));
    options.keyPath = std::move(keyPath);
    options.bonjourName = std::move(bonjourName);
    options.media = media;
    options.localOnly = localOnly;
    return create(std::move(options));
}

std::expected<Bytes, VXSelfSignedIdentity::Failure>
QuicMediaServer::identityFingerprint(const std::optional<std::filesystem::path>& keyPath,
                                     const std::optional<std::string>& bonjourName) {
    auto identity = VXSelfSignedIdentity::load(keyPath, commonName(bonjourName));
    if (!identity) return std::unexpected(identity.error());
    return identity->fingerprint();
}

std::shared_ptr<QuicMediaServer> QuicMediaServer::make(std::unique_ptr<QuicMediaLink> link,
                                                       VXSelfSignedIdentity identity,
                                                       Settings media,
                                                       std::shared_ptr<TimerClock> clock) {
    // The queue is taken from the link while `link` still holds it; the next statement moves it
    // away.
    if (!clock) clock = TimerClock::system(link->queue());
    std::shared_ptr<QuicMediaServer> server(
        new QuicMediaServer(std::move(link), std::move(identity), media, std::move(clock)));
    // Cannot move into the constructor: weak_from_this() gives an empty pointer until a shared_ptr
    // owns the object, and each hook would then find no server and do nothing.
    server->installHooks();
    return server;
}

// The frame interval is 1,000,000 / fps in µs: 60 fps gives about 16,667, and 0 or a negative rate
// counts as 1 and gives 1,000,000, so the division never meets zero. Base and highest pace start
// from the same setting.
QuicMediaServer::QuicMediaServer(std::unique_ptr<QuicMediaLink> link, VXSelfSignedIdentity identity,
                                 Settings media, std::shared_ptr<TimerClock> clock)
    : link_(std::move(link)), identity_(std::move(identity)), clock_(std::move(clock)),
      paceMbps_(media.paceMbps), maxPaceMbps_(media.paceMbps),
      frameIntervalUs_(1'000'000.0 / double(std::max(media.fps, 1))), fecEnabled_(media.fec),
      bucket_(media.paceMbps),
      controller_(media.maxBitrateKbps, media.paceMbps, std::nullopt, media.rateControl),
      fec_(media.fec, 0.01, 32, 0.01) {
    setPace(paceMbps_);
    std::lock_guard guard(lock_);
    currentPace_ = paceMbps_;
    targetKbps_ = media.maxBitrateKbps;
}

// The server owns the link and the link holds these hooks, so a strong capture would be a cycle
// that keeps both alive. Locking the weak pointer keeps the server alive for the length of one
// call; if that turns out to be the last reference, the destructor runs on the queue, a case it
// handles.
void QuicMediaServer::installHooks() {
    std::weak_ptr<QuicMediaServer> weak = weak_from_this();
    QuicMediaLink::Hooks hooks;
    hooks.onReady = [weak](uint16_t port) {
        auto self = weak.lock();
        if (!self || self->halted_) return;
        {
            // The scope ends before onReady runs, so the callback can call boundPort(), which
            // takes the same non-recursive mutex, and already finds the port there.
            std::lock_guard guard(self->lock_);
            self->boundPort_ = port;
        }
        if (self->onReady) self->onReady(port);
    };
    hooks.onListenerFailed = [weak](const std::string& error) {
        if (auto self = weak.lock(); self && !self->halted_ && self->onListenerFailed)
            self->onListenerFailed(error);
    };
    hooks.onClientConnected = [weak](const Peer& peer) {
        if (auto self = weak.lock(); self && !self->halted_) self->clientConnected(peer);
    };
    hooks.onClientDisconnected = [weak] {
        if (auto self = weak.lock(); self && !self->halted_) self->clientDisconnected();
    };
    hooks.onFrame = [weak](VXFrame frame) {
        if (auto self = weak.lock(); self && !self->halted_) self->streamFrame(std::move(frame));
    };
    hooks.onDatagram = [weak](VXChannel channel, ByteSpan payload) {
        if (auto self = weak.lock(); self && !self->halted_) self->datagram(channel, payload);
    };
    hooks.onDatagramProcessed = [weak](uint64_t microseconds) {
        if (auto self = weak.lock(); self && !self->halted_) self->datagramProcessed(microseconds);
    };
    link_->setHooks(std::move(hooks));
}

QuicMediaServer::~QuicMediaServer() {
    if (link_->queue().isCurrent()) {
        // The last reference went away inside a hook or timer: the QUIC server can neither be
        // stopped nor destroyed on its own queue, so another thread does it.
        halt();
        // The thread takes over the link, so it outlives this object until stop() has returned.
        // link_ is null from here on, which is why the destructor returns without calling stop().
        std::thread([link = std::move(link_)]() mutable {
            link->stop();
            link.reset();
        }).detach();
        return;
    }
    stop();
}

void QuicMediaServer::start() {
    link_->start();
}

// The flag is tested and set under the lock, so only one caller does the work; a second returns at
// once, even if the first is still busy. The lock is dropped before the wait, because work on the
// queue takes it too and would deadlock. Halting on the queue means no hook or tick is halfway
// through when the link is stopped.
void QuicMediaServer::stop() {
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        stopped_ = true;
    }
    queue().sync([this] { halt(); });
    link_->stop();
}

void QuicMediaServer::halt() {
    halted_ = true;
    cancelTicker(pacer_);
    cancelTicker(watchdog_);
}

// -------------------------------------------------------------------------------------------
// Session

void QuicMediaServer::clientConnected(const Peer& peer) {
    // Nothing learned from the previous client may shape the new session, so backlog, stall state,
    // parity policy, off-channel detector, rate controller and pace all start afresh. The target
    // is read after the controller's reset, and the owner hears of the client last, when the new
    // state is complete.
    resetMedia();
    stall_.reset();
    fec_ = FecPolicy(fecEnabled_, 0.01, 32, 0.01);
    offChannel_ = OffChannelDetector(offChannelGapUs, offChannelHoldUs);
    controller_.reset();
    setPace(paceMbps_);
    const int64_t target = controller_.targetKbps();
    {
        std::lock_guard guard(lock_);
        currentPace_ = paceMbps_;
        targetKbps_ = target;
    }
    if (onRateDecision) onRateDecision({target, paceMbps_, false, "novo cliente"});
    startWatchdog();
    if (onClientConnected) onClientConnected(peer);
}

void QuicMediaServer::clientDisconnected() {
    // Cancelled first, so that the missing client is not taken for a silent one.
    cancelTicker(watchdog_);
    resetMedia();
    if (onClientDisconnected) onClientDisconnected();
}

void QuicMediaServer::streamFrame(VXFrame frame) {
    // A stream frame is a sign of life as well, so a running stall ends before the frame is passed
    // on.
    if (stall_.feedback(now())) endStall();
    if (onFrame) onFrame(std::move(frame));
}

void QuicMediaServer::datagramProcessed(uint64_t microseconds) {
    ++processedCount_;
    // Samples one completion in eight: the 8th, the 16th and so on. The count runs on across
    // clients.
    if (processedCount_ % 8 == 0) stage("datagram_in_stack", microseconds);
}

// Packets of waiting jobs are shared with the retransmission store, so they are handed back to it
// before both are emptied. The in-flight count returns to zero here because the dropped jobs will
// not report back.
void QuicMediaServer::resetMedia() {
    lastUplinkUs_ = 0;
    // The discarded frames' callbacks are not called: the client they were for is gone.
    for (auto& job : jobs_)
        store_.release(std::move(job.packets));
    jobs_.clear();
    retransmit_.clear();
    queued_.clear();
    store_.clear();
    std::lock_guard guard(lock_);
    inFlight_ = 0;
}

void QuicMediaServer::stage(const char* name, uint64_t value) {
    if (onStage) onStage(name, value);
}

// -------------------------------------------------------------------------------------------
// Timers

void QuicMediaServer::armTicker(Ticker QuicMediaServer::*which, std::chrono::microseconds first,
                                std::chrono::microseconds interval,
                                void (QuicMediaServer::*tick)()) {
    // Cancelling first retires the earlier arming, so a ticker has one live chain of timers
    // however often it is armed. Armed at 10,000 with first 500 and interval 1,000, it is due at
    // 10,500, 11,500 and so on.
    Ticker& ticker = this->*which;
    cancelTicker(ticker);
    ticker.running = true;
    // Must be above zero, as scheduleTicker divides by it.
    ticker.intervalUs = uint64_t(interval.count());
    ticker.deadlineUs = now() + uint64_t(first.count());
    scheduleTicker(which, tick);
}

void QuicMediaServer::scheduleTicker(Ticker QuicMediaServer::*which,
                                     void (QuicMediaServer::*tick)()) {
    Ticker& ticker = this->*which;
    const uint64_t t = now();
    // The times are unsigned: without the test, a deadline already past would wrap round to an
    // enormous delay instead of running at once.
    const uint64_t delay = ticker.deadlineUs > t ? ticker.deadlineUs - t : 0;
    const uint64_t generation = ticker.generation;
    std::weak_ptr<QuicMediaServer> weak = weak_from_this();
    ticker.timer = clock_->after(std::chrono::microseconds(delay), [weak, which, tick, generation] {
        auto self = weak.lock();
        if (!self || self->halted_) return;
        Ticker& ticker = (*self).*which;
        // Cancelling cannot be relied on to catch a callback already under way to the queue.
        // `running` stops one whose ticker was cancelled, and the generation stops one whose
        // ticker was armed again since.
        if (!ticker.running || ticker.generation != generation) return;
        // The next run keeps to the grid of deadlines; runs a late queue missed are skipped
        // rather than made up in a burst.
        const uint64_t t = self->now();
        ticker.deadlineUs += ticker.intervalUs;
        // With interval 1,000, a run due at 10,500 that happens at 13,700 first moves to 11,500,
        // then adds (2,200 / 1,000 + 1) * 1,000 = 3,000 and lands on 14,500. The + 1 keeps the
        // deadline strictly ahead even when it equals t.
        if (ticker.deadlineUs <= t)
            ticker.deadlineUs +=
                ((t - ticker.deadlineUs) / ticker.intervalUs + 1) * ticker.intervalUs;
        ((*self).*tick)();
        // The tick may have cancelled or re-armed its own ticker; scheduling again then would
        // revive it or start a second chain.
        if (ticker.running && ticker.generation == generation) self->scheduleTicker(which, tick);
    });
}

void QuicMediaServer::cancelTicker(Ticker& ticker) {
    ticker.running = false;
    ++ticker.generation;
    ticker.timer.cancel();
}

// -------------------------------------------------------------------------------------------
// Forwarding, identity and counters

void QuicMediaServer::disconnect() {
    link_->disconnect();
}

void QuicMediaServer::disconnect(std::string deviceID, VXDenial reason) {
    link_->disconnect(std::move(deviceID), reason);
}

void QuicMediaServer::send(VXChannel channel, Bytes payload, uint16_t flags) {
    link_->send(channel, std::move(payload), flags, {});
}

void QuicMediaServer::sendBulk(Bytes payload, SendCompletion completion) {
    link_->send(VXChannel::bulk, std::move(payload), VXFrameFlags::protobuf, std::move(completion));
}

// Callable from other threads: the bytes travel inside the closure to the queue. The result of the
// send is ignored, so a cursor datagram with no client to take it is simply lost.
void QuicMediaServer::sendCursor(Bytes datagram) {
    std::weak_ptr<QuicMediaServer> weak = weak_from_this();
    queue().async([weak, datagram = std::move(datagram)] {
        if (auto self = weak.lock(); self && !self->halted_)
            self->link_->sendDatagramOnQueue(VXChannel::inputRealtime, datagram);
    });
}

// Shares the media channel with the video packets but enters neither the job list nor the
// retransmission store, so it is sent once.
void QuicMediaServer::sendAudio(Bytes datagram) {
    std::weak_ptr<QuicMediaServer> weak = weak_from_this();
    queue().async([weak, datagram = std::move(datagram)] {
        if (auto self = weak.lock(); self && !self->halted_)
            self->link_->sendDatagramOnQueue(VXChannel::media, datagram);
    });
}

void QuicMediaServer::sendPairing(Bytes payload,
                                  std::optional<std::chrono::microseconds> thenCloseAfter,
                                  SendCompletion completion) {
    link_->sendPairing(std::move(payload), thenCloseAfter, std::move(completion));
}

void QuicMediaServer::disconnectPairing() {
    link_->disconnectPairing();
}

// Works on its own copy of the body. Whatever host key the caller filled in is replaced, so that
// the key shown and the signature come from the same identity.
std::optional<std::string> QuicMediaServer::pairingQR(VXPairingQRBody body) const {
    body.hostPublicKey = identity_.publicKeyX963();
    return VXPairingQR::make(body, [this](ByteSpan message) { return identity_.sign(message); });
}

std::string QuicMediaServer::fingerprintShort() const {
    return VXSelfSignedIdentity::shortForm(identity_.fingerprint());
}

std::optional<uint16_t> QuicMediaServer::boundPort() const {
    std::lock_guard guard(lock_);
    return boundPort_;
}

// Each getter locks for its own read, so two values read in a row may come from different moments.
// lastStallMs rounds down: 1,999 µs reads as 1.
#define VX_LOCKED_GETTER(type, name, expression)                                                   \
    type QuicMediaServer::name() const {                                                           \
        std::lock_guard guard(lock_);                                                              \
        return expression;                                                                         \
    }
VX_LOCKED_GETTER(int64_t, targetKbps, targetKbps_)
VX_LOCKED_GETTER(double, currentPaceMbps, currentPace_)
VX_LOCKED_GETTER(int64_t, mediaInFlight, inFlight_)
VX_LOCKED_GETTER(int64_t, retransmittedPackets, retransmitted_)
VX_LOCKED_GETTER(int64_t, nacksReceived, nacks_)
VX_LOCKED_GETTER(int64_t, radioPingsReceived, radioPings_)
VX_LOCKED_GETTER(int64_t, stallsTotal, stalls_)
VX_LOCKED_GETTER(int64_t, staleFramesDropped, staleDropped_)
VX_LOCKED_GETTER(int64_t, paritySent, paritySent_)
VX_LOCKED_GETTER(int64_t, lastStallMs, int64_t(lastStallUs_ / 1000))
VX_LOCKED_GETTER(int64_t, datagramSize, datagramSize_)
#undef VX_LOCKED_GETTER

double QuicMediaServer::fecLoss() {
    // fec_ has no lock and is replaced whole when a client connects, so it is read on the queue,
    // between other work.
    return onQueue([this] { return fec_.loss(); });
}

bool QuicMediaServer::fecActive() {
    return onQueue([this] { return fec_.active(); });
}

// The detector is rebuilt for each client, so the count starts again with a new one.
int64_t QuicMediaServer::offChannelGaps() {
    return onQueue([this] { return offChannel_.gaps(); });
}

} // namespace vx
