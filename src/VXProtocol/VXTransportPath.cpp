/*
 * Keeps the state common to all paths, the owner's callback and the traffic counters, under one
 * mutex.
 */
#include "VXProtocol/VXTransportPath.h"

namespace vx {

VXTransportPath::EventHandler VXTransportPath::onEvent() const {
    std::lock_guard guard(lock_);
    return handler_ ? *handler_ : EventHandler{};
}

void VXTransportPath::setOnEvent(EventHandler handler) {
    // An empty function is stored as null, so report needs only one test.
    auto shared = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
    std::lock_guard guard(lock_);
    handler_ = std::move(shared);
}

// The local pointer keeps the handler alive if setOnEvent replaces it meanwhile, so the old one
// may still run after the replacement. Calling it unlocked lets a handler use setOnEvent or
// onEvent, which would otherwise lock the same non-recursive mutex twice.
void VXTransportPath::report(const VXPathEvent& event) const {
    std::shared_ptr<const EventHandler> handler;
    {
        std::lock_guard guard(lock_);
        handler = handler_;
    }
    if (handler) (*handler)(event);
}

void VXTransportPath::countSent(size_t payloadBytes) {
    std::lock_guard guard(lock_);
    ++metrics_.sentMessages;
    metrics_.sentBytes += static_cast<int64_t>(payloadBytes);
}

void VXTransportPath::countReceived(size_t payloadBytes) {
    std::lock_guard guard(lock_);
    ++metrics_.receivedMessages;
    metrics_.receivedBytes += static_cast<int64_t>(payloadBytes);
}

VXPathMetrics VXTransportPath::metrics() const {
    std::lock_guard guard(lock_);
    return metrics_;
}

bool VXTransportPath::carriesDesktopSession() const {
    for (VXLogicalChannel c :
         {VXLogicalChannel::control, VXLogicalChannel::inputCritical, VXLogicalChannel::pointer,
          VXLogicalChannel::video, VXLogicalChannel::feedback}) {
        if (!carries_.contains(c)) return false;
    }
    return true;
}

} // namespace vx
