/*
 * Runs a QUIC client on one dispatch queue and turns its media datagrams into frames and feedback.
 * A datagram updates the timing estimators and then the reassembler, whose finished frames go to
 * the test; a periodic tick lets the reassembler release frames and name lost packets, and a
 * slower timer sends a report built from the same state. That state is touched in queue jobs, so
 * calls from other threads enter through queue_.sync. Callbacks must be set before start(),
 * because events can arrive from then on.
 */
#include "support/MediaDevice.h"

#include <thread>

#include "base/MonoClock.h"

namespace vx::test {

MediaDevice::MediaDevice(Options options)
    : options_(std::move(options)),
      reassembler_(options_.deadlineUs, options_.tailGapUs, options_.maxNacksPerFrame,
                   options_.nackSpacingUs, options_.maxInFlight) {}

MediaDevice::~MediaDevice() {
    queue_.sync([this] {
        tickTimer_.cancel();
        reportTimer_.cancel();
        if (client_) client_->cancel();
    });
    // A separate job, so that work queued behind the cancellation runs before the client is
    // released.
    queue_.sync([this] { client_.reset(); });
    queue_.stop();
}

void MediaDevice::start() {
    client_ = VXQuicClient::make(options_.host, options_.token, queue_,
                                 [fingerprint = options_.hostFingerprint](ByteSpan seen) {
                                     return Bytes(seen.begin(), seen.end()) == fingerprint;
                                 });
    // The first event settles ready_ for good: Ready makes it true, any other event false, and
    // later events leave it as it is.
    client_->onEvent = [this](const VXQuicClient::Event& e) {
        if (!ready_) ready_ = std::holds_alternative<VXQuicClient::Ready>(e);
    };
    client_->onDatagram = [this](VXChannel channel, ByteSpan bytes, uint64_t atUs) {
        datagram(channel, bytes, atUs);
    };
    client_->start();
    queue_.sync([this] {
        tickTimer_ = queue_.every(options_.tickInterval, [this] {
            if (ticking_) tick();
        });
        reportTimer_ = queue_.every(options_.reportInterval, [this] { report(); });
    });
}

bool MediaDevice::waitReady(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // The condition tests whether an answer exists, not what it is, so a failed client returns
        // false at once instead of waiting out the timeout.
        if (auto r = queue_.sync([this] { return ready_; })) return *r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void MediaDevice::sendFeedback(Bytes datagram) {
    client_->sendDatagram(VXChannel::media, std::move(datagram));
}

void MediaDevice::setReporting(bool on) {
    queue_.sync([this, on] { reporting_ = on; });
}

void MediaDevice::setTicking(bool on) {
    queue_.sync([this, on] { ticking_ = on; });
}

std::optional<VXMediaNack> MediaDevice::tickNow() {
    return queue_.sync([this] { return tick(); });
}

MediaDevice::Counters MediaDevice::counters() {
    return queue_.sync([this] {
        Counters c = counters_;
        c.reassembly = reassembler_.stats();
        return c;
    });
}

void MediaDevice::datagram(VXChannel channel, ByteSpan bytes, uint64_t atUs) {
    if (channel != VXChannel::media) return;
    ++counters_.datagrams;
    if (onMediaDatagram) onMediaDatagram(bytes);
    // Bytes whose header does not parse skip only the timing; the reassembler still gets them.
    if (auto header = VXMediaHeader::parse(bytes)) {
        jitter_.observe(atUs, header->captureTsUs);
        queueDelay_.observe(atUs, header->captureTsUs);
    }
    frames_.clear();
    reassembler_.push(bytes, atUs, frames_);
    deliver(frames_, atUs);
}

void MediaDevice::deliver(std::vector<VXAssembledFrame>& frames, uint64_t atUs) {
    for (auto& f : frames) {
        lastFrameID_ = f.header.frameID;
        if (onFrame) onFrame(f, atUs);
        // The frame's buffer goes back to the reassembler once onFrame returns, so a callback must
        // copy what it wants to keep.
        reassembler_.recycle(std::move(f.data));
    }
    frames.clear();
}

std::optional<VXMediaNack> MediaDevice::tick() {
    const uint64_t now = MonoClock::nowUs();
    frames_.clear();
    auto nack = reassembler_.tick(now, frames_);
    deliver(frames_, now);
    if (nack) {
        ++counters_.nacks;
        if (onNack) onNack(*nack);
        client_->sendDatagram(VXChannel::media, nack->encode());
    }
    // Nothing is sent here: the request is counted and left to the callback, after the reassembler
    // is told it was made.
    if (options_.keyframeRequests && reassembler_.keyframeNeeded()) {
        reassembler_.keyframeRequested();
        ++counters_.keyframeRequests;
        if (onKeyframeRequest) onKeyframeRequest();
    }
    return nack;
}

void MediaDevice::report() {
    // Returning this early also leaves the queue delay interval undrained while reports are off.
    if (!reporting_) return;
    const auto& s = reassembler_.stats();
    const auto [standing, peak] = queueDelay_.drainInterval();
    (void)peak;
    VXReceiverReport r;
    r.framesDecoded = uint32_t(s.framesCompleted);
    r.framesDropped =
        uint32_t(s.framesDroppedDeadline + s.framesDroppedNoKeyframe + s.framesSkippedByKeyframe);
    r.packetsLost = uint32_t(s.packetsMissing);
    r.jitterUs = uint32_t(jitter_.jitterUs());
    r.lastFrameID = lastFrameID_;
    r.packetsReceived = uint32_t(s.packetsReceived);
    r.packetsRecovered = uint32_t(s.packetsRecovered);
    // A negative delay is reported as 0; cast directly, -1 would become 4294967295.
    r.queueDelayUs = uint32_t(std::max<int64_t>(standing, 0));
    r.packetsDelayed = uint32_t(s.packetsDelayed);
    counters_.queueDelayUs = r.queueDelayUs;
    ++counters_.reports;
    client_->sendDatagram(VXChannel::media, r.encode());
}

} // namespace vx::test
