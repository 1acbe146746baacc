/*
 * Sends each logical channel's messages over a QUIC client and turns that client's callbacks into
 * path events. open() builds a client, hooks up its callbacks, puts it in client_ and starts it;
 * send() and close() then pick it up from there. The mutex guards only the client_ pointer, and
 * calls into a client are made after the lock is released.
 */
#include "VXLink/VXQuicUdpTransport.h"

#include <utility>

#include "VXLink/VXDenial.h"

namespace vx {

namespace {

std::set<VXLogicalChannel> allChannels() {
    return {vxLogicalChannelAllCases.begin(), vxLogicalChannelAllCases.end()};
}

} // namespace

VXQuicUdpTransport::VXQuicUdpTransport(uint32_t id, VXPathKind kind, NetEndpoint endpoint,
                                       VXClientCredential credential, DispatchQueue& queue,
                                       VXQuicClient::HostKeyCheck verify,
                                       VXQuicClient::Settings settings)
    : VXTransportPath(id, kind, allChannels()), endpoint_(std::move(endpoint)),
      credential_(std::move(credential)), queue_(queue), verify_(std::move(verify)),
      settings_(std::move(settings)) {}

std::shared_ptr<VXQuicUdpTransport>
VXQuicUdpTransport::make(uint32_t id, VXPathKind kind, NetEndpoint endpoint,
                         VXClientCredential credential, DispatchQueue& queue,
                         VXQuicClient::HostKeyCheck verify, VXQuicClient::Settings settings) {
    // The constructor is private, so make_shared cannot reach it. The object must live in a
    // shared_ptr because open() relies on weak_from_this().
    return std::shared_ptr<VXQuicUdpTransport>(
        new VXQuicUdpTransport(id, kind, std::move(endpoint), std::move(credential), queue,
                               std::move(verify), std::move(settings)));
}

VXQuicUdpTransport::~VXQuicUdpTransport() {
    // The weak references are already expired here, so a callback fired by the cancel returns at
    // its lock() check.
    close();
}

VXLogicalChannel VXQuicUdpTransport::channelOfFrame(VXChannel channel) {
    switch (channel) {
    case VXChannel::rpc:
    case VXChannel::inputRealtime:
        return VXLogicalChannel::control;
    case VXChannel::inputCritical:
        return VXLogicalChannel::inputCritical;
    case VXChannel::media:
        return VXLogicalChannel::video;
    case VXChannel::bulk:
        return VXLogicalChannel::bulk;
    case VXChannel::agents:
        return VXLogicalChannel::agents;
    }
    // Reached only by a value outside the enumerators above, which then counts as control.
    return VXLogicalChannel::control;
}

VXLogicalChannel VXQuicUdpTransport::channelOfDatagram(VXChannel channel) {
    // Not the inverse of send(): feedback leaves as a media datagram, while an arriving media
    // datagram is video.
    return channel == VXChannel::media ? VXLogicalChannel::video : VXLogicalChannel::pointer;
}

void VXQuicUdpTransport::open(const VXSessionIdentity& session) {
    auto client =
        VXQuicClient::make(endpoint_, credential_, queue_, session, false, verify_, settings_);
    // The path owns the client and the client owns these callbacks, so a strong capture would form
    // a cycle that keeps both alive.
    std::weak_ptr<VXQuicUdpTransport> weak = weak_from_this();
    client->onEvent = [weak](const VXQuicClient::Event& event) {
        auto self = weak.lock();
        if (!self) return;
        if (auto* ready = std::get_if<VXQuicClient::Ready>(&event)) {
            self->report(VXPathEvent::up(ready->path));
        } else if (auto* failed = std::get_if<VXQuicClient::Failed>(&event)) {
            // The last argument separates the two outcomes: false for a failure, true for a
            // denial.
            self->report(VXPathEvent::failed(failed->reason, false));
        } else if (auto* denied = std::get_if<VXQuicClient::Denied>(&event)) {
            self->report(VXPathEvent::failed(std::string(message(denied->reason)), true));
        }
    };
    client->onFrame = [weak](const VXFrame& frame, uint64_t receivedUs) {
        auto self = weak.lock();
        if (!self) return;
        self->countReceived(frame.payload.size());
        self->report(VXPathEvent::received(channelOfFrame(frame.channel), frame.payload,
                                           frame.flags, receivedUs));
    };
    client->onDatagram = [weak](VXChannel channel, ByteSpan payload, uint64_t receivedUs) {
        auto self = weak.lock();
        if (!self) return;
        self->countReceived(payload.size());
        // The payload is only a view, so the event gets its own copy. The datagram callback brings
        // no flags, hence 0.
        self->report(VXPathEvent::received(channelOfDatagram(channel),
                                           Bytes(payload.begin(), payload.end()), 0, receivedUs));
    };
    std::shared_ptr<VXQuicClient> previous;
    {
        // Only the swap happens under the lock. The old client is released afterwards, so nothing
        // its cancellation triggers can meet a held, non-recursive mutex.
        std::lock_guard lock(lock_);
        previous = std::exchange(client_, client);
    }
    // Dropping the earlier client cancels it: a path opened again must not leave its first
    // attempt's connections running.
    previous.reset();
    // Started last: the callbacks are set and client_ is published, so a handler that calls send()
    // finds this client.
    client->start();
}

void VXQuicUdpTransport::send(VXLogicalChannel channel, ByteSpan message, uint16_t flags) {
    // The local shared_ptr keeps the client alive if close() or open() runs on another thread
    // meanwhile. Without a client the message is dropped and not counted.
    auto client = quic();
    if (!client) return;
    Bytes bytes(message.begin(), message.end());
    switch (channel) {
    case VXLogicalChannel::control:
    // Both share the rpc stream, and channelOfFrame() maps rpc back to control alone.
    case VXLogicalChannel::diagnostics:
        client->send(VXChannel::rpc, std::move(bytes), flags);
        break;
    case VXLogicalChannel::inputCritical:
        client->send(VXChannel::inputCritical, std::move(bytes), flags);
        break;
    case VXLogicalChannel::pointer:
        // Datagrams carry no flags, so the flags argument is ignored here and for feedback.
        client->sendDatagram(VXChannel::inputRealtime, std::move(bytes));
        break;
    case VXLogicalChannel::video:
        // The device never sends video.
        return;
    case VXLogicalChannel::bulk:
        client->send(VXChannel::bulk, std::move(bytes), flags);
        break;
    case VXLogicalChannel::agents:
        client->send(VXChannel::agents, std::move(bytes), flags);
        break;
    case VXLogicalChannel::feedback:
        client->sendDatagram(VXChannel::media, std::move(bytes));
        break;
    }
    // Uses message because bytes has been moved from.
    countSent(message.size());
}

void VXQuicUdpTransport::close() {
    std::shared_ptr<VXQuicClient> client;
    {
        std::lock_guard lock(lock_);
        // The move empties client_, so a second close() finds nothing to cancel.
        client = std::move(client_);
    }
    if (client) client->cancel();
}

std::shared_ptr<VXQuicClient> VXQuicUdpTransport::quic() const {
    std::lock_guard lock(lock_);
    return client_;
}

} // namespace vx
