/*
 * Carries the session's logical channels over an engine's data channels. Public calls and the
 * callbacks of the engine and the signalling channel all hop onto one queue, where the session,
 * open labels, sequence numbers and flags are used without a lock. Opening connects signalling,
 * then starts the engine; signals pass between the two until the required data channels are open
 * and the path reports up. After that, outgoing messages are wrapped in envelopes and incoming
 * ones checked against the session. A close, farewell or failure sets closed_, which is not
 * cleared again.
 */
#include "VXLink/VXWebRTCTransport.h"

#include <algorithm>

#include "VXWire/session/VXEnvelope.h"
#include "base/MonoClock.h"

namespace vx {

namespace {

template <class... Cases> struct Overloaded : Cases... { using Cases::operator()...; };

// Index into seq_: raw value 1 takes slot 0. Raw values must therefore run from 1 up to the number
// of channels.
size_t slot(VXLogicalChannel channel) {
    return rawValue(channel) - 1u;
}

} // namespace

std::shared_ptr<VXWebRTCTransport>
VXWebRTCTransport::make(uint32_t id, std::shared_ptr<VXWebRTCBridge> bridge,
                        std::shared_ptr<VXSignalingChannel> signaling, DispatchQueue& queue,
                        const VXPathPolicy::Environment& environment) {
    // The switch is read once here, so a later change of the environment does not affect a path
    // already made.
    const bool enabled = VXPathPolicy::isEnabled(VXPathKind::webrtc, environment);
    // The constructor is private, which std::make_shared could not reach, hence the plain new.
    return std::shared_ptr<VXWebRTCTransport>(
        new VXWebRTCTransport(id, std::move(bridge), std::move(signaling), queue, enabled));
}

VXWebRTCTransport::VXWebRTCTransport(uint32_t id, std::shared_ptr<VXWebRTCBridge> bridge,
                                     std::shared_ptr<VXSignalingChannel> signaling,
                                     DispatchQueue& queue, bool enabled)
    : VXTransportPath(id, VXPathKind::webrtc, VXPathPolicy::carries(VXPathKind::webrtc)),
      queue_(queue), bridge_(std::move(bridge)), signaling_(std::move(signaling)),
      enabled_(enabled) {}

std::vector<VXDataChannelSpec> VXWebRTCTransport::dataChannels() const {
    std::vector<VXDataChannelSpec> specs;
    for (VXLogicalChannel channel : vxLogicalChannelAllCases) {
        if (carries().contains(channel)) specs.push_back(VXDataChannelSpec::of(channel));
    }
    return specs;
}

// The captured shared pointer keeps the path alive until the work has run, and the session is
// copied because the caller's reference may be gone by then.
void VXWebRTCTransport::open(const VXSessionIdentity& session) {
    queue_.async([self = shared_from_this(), session] { self->openOnQueue(session); });
}

// The bytes behind the span belong to the caller and may be gone when the queue runs this, so they
// are copied first and moved on from there.
void VXWebRTCTransport::send(VXLogicalChannel channel, ByteSpan message, uint16_t flags) {
    queue_.async([self = shared_from_this(), channel,
                  payload = Bytes(message.begin(), message.end()),
                  flags]() mutable { self->sendOnQueue(channel, std::move(payload), flags); });
}

void VXWebRTCTransport::close() {
    queue_.async([self = shared_from_this()] { self->closeOnQueue(); });
}

// countSent and countReceived run on the queue, so the counters are read there too; the caller
// blocks until its turn comes.
VXPathMetrics VXWebRTCTransport::metrics() const {
    return queue_.sync([this] { return VXTransportPath::metrics(); });
}

int64_t VXWebRTCTransport::refused() const {
    return queue_.sync([this] { return refusedCount_; });
}

void VXWebRTCTransport::openOnQueue(const VXSessionIdentity& session) {
    if (closed_) return;
    // Tested before the engine, so a path that is switched off says so even when it has no engine
    // either.
    if (!enabled_) {
        report(VXPathEvent::failed("WebRTC desligado (VX_ENABLE_WEBRTC=0)", false));
        return;
    }
    if (!bridge_ || !signaling_) {
        report(VXPathEvent::failed("WebRTC não está neste build", false));
        return;
    }
    session_ = session;

    // The channel and the engine call from their own threads, and may outlive the path: each
    // call finds the path again, or is dropped.
    const std::weak_ptr<VXWebRTCTransport> weak = weak_from_this();
    signaling_->connect(
        [weak](std::string text) {
            // The path is locked here just to reach its queue. The queued work holds a weak
            // pointer again, so pending callbacks do not prolong the path's life, and it is
            // dropped if the path has gone meanwhile.
            if (auto self = weak.lock()) {
                self->queue_.async([weak, text = std::move(text)] {
                    if (auto path = weak.lock()) path->handleText(text);
                });
            }
        },
        [weak](const std::string& reason) {
            if (auto self = weak.lock()) {
                self->queue_.async([weak, reason] {
                    if (auto path = weak.lock()) path->fail("signaling: " + reason);
                });
            }
        });
    // Started after signalling has been asked to connect, because the engine's local signals leave
    // through that channel.
    bridge_->start(true, dataChannels(), [weak](VXWebRTCBridgeEvent event) {
        if (auto self = weak.lock()) {
            self->queue_.async([weak, event = std::move(event)]() mutable {
                if (auto path = weak.lock()) path->handleEvent(std::move(event));
            });
        }
    });
}

void VXWebRTCTransport::handleText(const std::string& text) {
    // Text that does not parse is dropped without ending the path or counting as refused.
    if (auto signal = VXWebRTCSignal::parse(text)) handleSignal(*signal);
}

void VXWebRTCTransport::handleSignal(const VXWebRTCSignal& signal) {
    if (closed_) return;
    // The far end has already left, so no farewell goes back, unlike in closeOnQueue. closed_ is
    // set before the release and the report, so whatever is still queued finds the path finished.
    if (std::holds_alternative<VXWebRTCSignal::Bye>(signal.value)) {
        closed_ = true;
        releaseBoth();
        report(VXPathEvent::failed("o computador encerrou", false));
        return;
    }
    // No null check is needed: signals arrive through the callback that openOnQueue installs after
    // checking that there is an engine.
    bridge_->apply(signal);
}

// The first failure wins. If signalling fails and closing the engine then makes it report a
// failure too, that second event finds closed_ set and is ignored, so the owner hears of one
// failure.
void VXWebRTCTransport::fail(std::string reason) {
    if (closed_) return;
    closed_ = true;
    releaseBoth();
    report(VXPathEvent::failed(std::move(reason), false));
}

void VXWebRTCTransport::releaseBoth() {
    if (bridge_) bridge_->close();
    if (signaling_) signaling_->close();
}

void VXWebRTCTransport::handleEvent(VXWebRTCBridgeEvent event) {
    if (closed_) return;
    std::visit(
        Overloaded{
            [this](const VXWebRTCBridgeEvent::LocalSignal& e) {
                if (signaling_) signaling_->send(e.signal.json());
            },
            [this](const VXWebRTCBridgeEvent::ChannelOpen& e) {
                // Recorded even after the path is up, because sendOnQueue refuses a channel whose
                // label is not in this set. A repeated event for the same label changes nothing.
                openLabels_.insert(e.label);
                if (announced_) return;
                // With control alone open this is false; once inputCritical opens as well, the
                // path reports up, and announced_ keeps later channels from reporting it again.
                const bool ready = std::ranges::all_of(requiredForUp, [this](VXLogicalChannel c) {
                    return openLabels_.contains(VXDataChannelSpec::of(c).label);
                });
                if (!ready) return;
                announced_ = true;
                report(VXPathEvent::up("WebRTC · " + std::to_string(openLabels_.size()) +
                                       " DataChannels"));
            },
            [this](const VXWebRTCBridgeEvent::Message& e) { handleMessage(e.label, e.bytes); },
            [this](const VXWebRTCBridgeEvent::Failed& e) { fail("WebRTC: " + e.reason); },
        },
        event.value);
}

// The label says which channel the message came on, and the envelope must agree with it and with
// the session. An older epoch is refused while an equal or newer one passes: at epoch 3, a message
// of epoch 2 is counted as refused and one of epoch 4 is delivered.
void VXWebRTCTransport::handleMessage(const std::string& label, ByteSpan bytes) {
    const auto channel = VXDataChannelSpec::channel(label);
    if (!session_ || !channel) {
        ++refusedCount_;
        return;
    }
    auto envelope = VXEnvelope::parse(bytes);
    if (!envelope || envelope->channel != *channel || envelope->sessionID != session_->sessionID ||
        envelope->sessionEpoch < session_->epoch) {
        ++refusedCount_;
        return;
    }
    // The receiver's flags are derived from the payload type: clock messages on control get 0,
    // everything else protobuf. This mirrors the choice of type in sendOnQueue.
    const uint16_t flags = envelope->channel == VXLogicalChannel::control &&
                                   envelope->payloadType == VXPayloadType::controlClock
                               ? uint16_t{0}
                               : VXFrameFlags::protobuf;
    // The size is read before the payload is moved into the event.
    countReceived(envelope->payload.size());
    report(VXPathEvent::received(envelope->channel, std::move(envelope->payload), flags,
                                 MonoClock::nowUs()));
}

void VXWebRTCTransport::sendOnQueue(VXLogicalChannel channel, Bytes payload, uint16_t flags) {
    // Before the path is up or after it closed, a message is dropped without counting as refused;
    // the count below is for channels that are not carried or not open yet.
    if (!announced_ || closed_ || !session_ || !bridge_) return;
    const std::string_view label = VXDataChannelSpec::of(channel).label;
    if (!carries().contains(channel) || !openLabels_.contains(label)) {
        ++refusedCount_;
        return;
    }
    // Each channel numbers its own messages from 0. The number is taken after the checks, so a
    // refused message leaves no gap.
    const uint32_t sequence = seq_[slot(channel)]++;
    const uint16_t payloadType =
        channel == VXLogicalChannel::control && !(flags & VXFrameFlags::protobuf)
            ? VXPayloadType::controlClock
            : VXPayloadType::controlRpc;
    // Taken before the move empties the payload; the sent count thus covers the payload without
    // its envelope, as the received count does.
    const size_t length = payload.size();
    const VXEnvelope envelope(session_->sessionID, session_->epoch, channel, payloadType, sequence,
                              MonoClock::nowUs(), std::move(payload), 0);
    bridge_->send(label, envelope.encode());
    countSent(length);
}

void VXWebRTCTransport::closeOnQueue() {
    if (closed_) return;
    closed_ = true;
    // The farewell must go out before the channel closes. Either pointer may be null here, since a
    // path without an engine can be closed too.
    if (signaling_) {
        signaling_->send(VXWebRTCSignal::bye().json());
        signaling_->close();
    }
    if (bridge_) bridge_->close();
}

} // namespace vx
