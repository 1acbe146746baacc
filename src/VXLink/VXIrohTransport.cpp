/*
 * Moves session envelopes between this path and an iroh endpoint, with its changing state confined
 * to one queue. Public calls post their work there, and the endpoint's events hop onto it before
 * they are handled. Opening stores the session and connects; sending works only once the endpoint
 * has reported the connection. Messages in both directions pass the same channel check, and those
 * that fail it are dropped and counted. Closing is final: later opens, sends and events do
 * nothing.
 */
#include "VXLink/VXIrohTransport.h"

#include "VXWire/session/VXEnvelope.h"
#include "base/MonoClock.h"
#include "base/Text.h"

namespace vx {

namespace {

template <class... Cases> struct Overloaded : Cases... { using Cases::operator()...; };

// How much of the endpoint's name for the peer goes into the path's description.
constexpr size_t kRemoteCharacters = 16;

} // namespace

std::shared_ptr<VXIrohTransport>
VXIrohTransport::make(uint32_t id, std::string ticket, std::shared_ptr<VXIrohBridge> bridge,
                      DispatchQueue& queue, const VXPathPolicy::Environment& environment) {
    // The switch is read once, here; a later change of the environment does not affect an existing
    // path.
    const bool enabled = VXPathPolicy::isEnabled(VXPathKind::iroh, environment);
    return std::shared_ptr<VXIrohTransport>(
        new VXIrohTransport(id, std::move(ticket), std::move(bridge), queue, enabled));
}

VXIrohTransport::VXIrohTransport(uint32_t id, std::string ticket,
                                 std::shared_ptr<VXIrohBridge> bridge, DispatchQueue& queue,
                                 bool enabled)
    : VXTransportPath(id, VXPathKind::iroh, VXPathPolicy::carries(VXPathKind::iroh)), queue_(queue),
      ticket_(std::move(ticket)), bridge_(std::move(bridge)), enabled_(enabled) {}

void VXIrohTransport::open(const VXSessionIdentity& session) {
    // The strong reference keeps the path alive until the work has run. It needs a shared_ptr
    // owner, which make guarantees because the constructor is private.
    queue_.async([self = shared_from_this(), session] { self->openOnQueue(session); });
}

void VXIrohTransport::send(VXLogicalChannel channel, ByteSpan message, uint16_t flags) {
    // The span only views the caller's buffer, which may be gone when the queue gets to this work,
    // so the bytes are copied now.
    queue_.async([self = shared_from_this(), channel,
                  payload = Bytes(message.begin(), message.end()),
                  flags]() mutable { self->sendOnQueue(channel, std::move(payload), flags); });
}

void VXIrohTransport::close() {
    queue_.async([self = shared_from_this()] { self->closeOnQueue(); });
}

VXPathMetrics VXIrohTransport::metrics() const {
    return queue_.sync([this] { return VXTransportPath::metrics(); });
}

int64_t VXIrohTransport::refused() const {
    return queue_.sync([this] { return refusedCount_; });
}

// Outside control the channel alone decides and the payload is not looked at. On control, a
// message that is not protobuf, such as a clock message, is refused before its content is
// examined.
bool VXIrohTransport::allows(VXLogicalChannel channel, ByteSpan payload, bool protobuf) const {
    if (!carries().contains(channel)) return false;
    if (channel != VXLogicalChannel::control) return true;
    return protobuf && VXPathPolicy::controlAllows(VXPathKind::iroh, payload);
}

void VXIrohTransport::openOnQueue(const VXSessionIdentity& session) {
    if (closed_) return;
    if (!enabled_) {
        report(VXPathEvent::failed("iroh desligado (VX_ENABLE_IROH=0)", false));
        return;
    }
    if (!bridge_) {
        report(VXPathEvent::failed("iroh não está neste build", false));
        return;
    }
    // Stored before connecting, because handleIncoming refuses every message that arrives while no
    // session is set.
    session_ = session;
    // The endpoint calls from its own threads and may outlive the path: each call finds the path
    // again, or is dropped.
    const std::weak_ptr<VXIrohTransport> weak = weak_from_this();
    bridge_->connect(ticket_, alpn, [weak](VXIrohBridgeEvent event) {
        if (auto self = weak.lock()) {
            // The strong reference held here only serves to reach the queue. The queued work
            // captures the weak one, so a waiting event does not keep the path alive.
            self->queue_.async([weak, event = std::move(event)]() mutable {
                if (auto path = weak.lock()) path->handleEvent(std::move(event));
            });
        }
    });
}

void VXIrohTransport::handleEvent(VXIrohBridgeEvent event) {
    if (closed_) return;
    std::visit(Overloaded{
                   [this](const VXIrohBridgeEvent::Connected& e) {
                       // From here on sendOnQueue lets messages out; those sent earlier were
                       // dropped without counting as refused.
                       connected_ = true;
                       report(VXPathEvent::up("iroh · " + std::string(text::prefixCharacters(
                                                              e.remote, kRemoteCharacters))));
                   },
                   [this](const VXIrohBridgeEvent::Failed& e) {
                       // This stops sending but does not close the path, so a later Connected
                       // event would start it again.
                       connected_ = false;
                       report(VXPathEvent::failed("iroh: " + e.reason, false));
                   },
                   [this](const VXIrohBridgeEvent::Stream& e) { handleIncoming(e.bytes); },
                   [this](const VXIrohBridgeEvent::Datagram& e) { handleIncoming(e.bytes); },
               },
               event.value);
}

void VXIrohTransport::handleIncoming(ByteSpan bytes) {
    if (!session_) {
        ++refusedCount_;
        return;
    }
    auto envelope = VXEnvelope::parse(bytes);
    // An envelope of another session or of an older epoch is refused, while a newer epoch passes:
    // with the session at epoch 3, epoch 2 is dropped and 3 or 4 go on.
    if (!envelope || envelope->sessionID != session_->sessionID ||
        envelope->sessionEpoch < session_->epoch) {
        ++refusedCount_;
        return;
    }
    const bool protobuf = envelope->payloadType != VXPayloadType::controlClock;
    if (!allows(envelope->channel, envelope->payload, protobuf)) {
        ++refusedCount_;
        return;
    }
    // Outside control the protobuf flag is set whatever the payload type says.
    const uint16_t flags = envelope->channel == VXLogicalChannel::control && !protobuf
                               ? uint16_t{0}
                               : VXFrameFlags::protobuf;
    // Must come before the report, which moves the payload away. Only payload bytes count, not the
    // envelope around them.
    countReceived(envelope->payload.size());
    report(VXPathEvent::received(envelope->channel, std::move(envelope->payload), flags,
                                 MonoClock::nowUs()));
}

void VXIrohTransport::sendOnQueue(VXLogicalChannel channel, Bytes payload, uint16_t flags) {
    if (!connected_ || closed_ || !session_ || !bridge_) return;
    const bool protobuf = (flags & VXFrameFlags::protobuf) != 0;
    if (!allows(channel, payload, protobuf)) {
        ++refusedCount_;
        return;
    }
    // Each channel numbers its own messages; raw value 1 uses slot 0. A refused message has
    // already returned, so it leaves no gap. After 4294967295 the count wraps to 0.
    const uint32_t sequence = seq_[rawValue(channel) - 1u]++;
    const uint16_t payloadType = channel == VXLogicalChannel::control && !protobuf
                                     ? VXPayloadType::controlClock
                                     : VXPayloadType::controlRpc;
    // Taken now because the payload is moved into the envelope below.
    const size_t length = payload.size();
    const VXEnvelope envelope(session_->sessionID, session_->epoch, channel, payloadType, sequence,
                              MonoClock::nowUs(), std::move(payload), 0);
    const Bytes bytes = envelope.encode();
    if (isReliable(envelope.delivery)) {
        bridge_->sendStream(bytes);
    } else {
        bridge_->sendDatagram(bytes);
    }
    countSent(length);
}

void VXIrohTransport::closeOnQueue() {
    if (closed_) return;
    // Both flags change before the bridge closes, so whatever the endpoint still reports about the
    // ending is ignored in handleEvent. A second close returns above and does not reach the bridge
    // again.
    connected_ = false;
    closed_ = true;
    if (bridge_) bridge_->close();
}

} // namespace vx
