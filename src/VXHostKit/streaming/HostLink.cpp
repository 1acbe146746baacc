/*
 * Merges the callbacks of two servers into the view of a single client and routes sends back to
 * the active server. A connect records the new transport, closes the client on the other one and
 * then tells the owner; a disconnect or a frame passes only if its transport is the active one.
 * Media is held back from the connect until admission ends, while plain sends go through. State is
 * copied or changed under the lock, and callbacks and server calls come after its release, so they
 * may call back into the link without deadlock.
 */
#include "VXHostKit/streaming/HostLink.h"

namespace vx {

std::string_view rawValue(HostLink::Transport transport) {
    return transport == HostLink::Transport::tcp ? "tcp" : "quic";
}

std::shared_ptr<HostLink> HostLink::make(std::shared_ptr<LabServer> tcp,
                                         std::shared_ptr<QuicMediaServer> quic) {
    std::shared_ptr<HostLink> link(new HostLink(std::move(tcp), std::move(quic)));
    // Cannot move into the constructor: `weak_from_this` gives an empty pointer until a shared_ptr
    // owns the link, and each handler would then do nothing.
    link->installHandlers();
    return link;
}

HostLink::HostLink(std::shared_ptr<LabServer> tcp, std::shared_ptr<QuicMediaServer> quic)
    : tcp_(std::move(tcp)), quic_(std::move(quic)) {}

void HostLink::installHandlers() {
    // The link owns the servers and the servers hold these handlers, so a strong reference would
    // be a cycle that keeps all of them alive.
    std::weak_ptr<HostLink> weak = weak_from_this();
    if (tcp_) {
        tcp_->onClientConnected = [weak] {
            if (auto self = weak.lock()) self->tcpConnected();
        };
        tcp_->onClientDisconnected = [weak] {
            if (auto self = weak.lock()) self->disconnected(Transport::tcp);
        };
        tcp_->onFrame = [weak](VXFrame f) {
            if (auto self = weak.lock()) self->frame(Transport::tcp, std::move(f));
        };
    }
    if (quic_) {
        quic_->onClientConnected = [weak](const QuicMediaServer::Peer& peer) {
            if (auto self = weak.lock()) self->quicConnected(peer);
        };
        quic_->onClientDisconnected = [weak] {
            if (auto self = weak.lock()) self->disconnected(Transport::quic);
        };
        quic_->onFrame = [weak](VXFrame f) {
            if (auto self = weak.lock()) self->frame(Transport::quic, std::move(f));
        };
    }
}

void HostLink::start() {
    if (tcp_) tcp_->start();
    if (quic_) quic_->start();
}

// -------------------------------------------------------------------------------------------
// Client changes

void HostLink::tcpConnected() {
    std::optional<Transport> previous;
    {
        std::lock_guard guard(lock_);
        previous = active_;
        // Must be set before the other server is told to disconnect. The old client's notice then
        // no longer matches in `disconnected` and cannot clear the state of the new client.
        active_ = Transport::tcp;
        admitting_ = true;
        // A TCP client brings neither identity nor session; without the reset, those of a replaced
        // QUIC client would appear to be its own.
        identity_.reset();
        session_.reset();
    }
    // The QUIC client goes without a refusal notice; its disconnect notice is swallowed below.
    if (previous == Transport::quic && quic_) quic_->disconnect();
    admit(Transport::tcp, "tcp");
}

void HostLink::admit(Transport transport, const std::string& path) {
    // Media coded before the new client's session started (its rights checked, its first
    // keyframe arranged) would reach it as a keyframe that its session then makes again.
    if (onClientConnected) onClientConnected(transport, path);
    // Ends the hold even if the callback never called `admitted`; if it did, clearing the flag
    // again is harmless. With no callback set, the hold ends right away.
    admitted();
}

void HostLink::admitted() {
    std::lock_guard guard(lock_);
    admitting_ = false;
}

bool HostLink::admitting() const {
    std::lock_guard guard(lock_);
    return admitting_;
}

void HostLink::quicConnected(const QuicMediaServer::Peer& peer) {
    std::optional<Session> session;
    if (peer.sessionID) session = Session{*peer.sessionID, peer.epoch.value_or(0)};
    std::optional<Transport> previous;
    {
        std::lock_guard guard(lock_);
        previous = active_;
        active_ = Transport::quic;
        admitting_ = true;
        // Written in the same locked section as the transport, so `disconnectActive` cannot pair
        // the new transport with the previous client's identity.
        identity_ = peer.identity;
        session_ = session;
    }
    // A previous QUIC client was already replaced by the QUIC server itself.
    if (previous == Transport::tcp && tcp_) tcp_->disconnect();
    admit(Transport::quic, peer.path);
}

void HostLink::disconnected(Transport transport) {
    {
        std::lock_guard guard(lock_);
        // The late notice of a client just replaced by the other transport.
        if (active_ != transport) return;
        active_.reset();
        identity_.reset();
        session_.reset();
    }
    if (onClientDisconnected) onClientDisconnected();
}

void HostLink::frame(Transport transport, VXFrame f) {
    {
        std::lock_guard guard(lock_);
        // Frames still arriving from a replaced client stop here, so its input does not mix with
        // that of the new one.
        if (active_ != transport) return;
    }
    if (onFrame) onFrame(std::move(f));
}

// -------------------------------------------------------------------------------------------
// State

std::optional<HostLink::Transport> HostLink::active() const {
    std::lock_guard guard(lock_);
    return active_;
}

std::optional<VXPeerIdentity> HostLink::activeIdentity() const {
    std::lock_guard guard(lock_);
    return identity_;
}

std::optional<HostLink::Session> HostLink::activeSession() const {
    std::lock_guard guard(lock_);
    return session_;
}

// -------------------------------------------------------------------------------------------
// Sending

void HostLink::send(VXChannel channel, Bytes payload, uint16_t flags) {
    // Read once, so both tests below judge the same transport. `admitting_` is not consulted: the
    // owner can send control messages to a client while its session is still being set up.
    const auto transport = active();
    if (transport == Transport::quic && quic_) {
        quic_->send(channel, std::move(payload), flags);
    } else if (transport == Transport::tcp && tcp_) {
        tcp_->send(channel, std::move(payload), flags);
    }
}

void HostLink::sendMedia(Bytes message, bool keyframe, std::function<void()> onDrop,
                         std::function<void()> onSent) {
    std::optional<Transport> transport;
    {
        std::lock_guard guard(lock_);
        // Flag and transport are read under one lock, so a client that is just connecting is not
        // seen as active without also being seen as held back. While the hold lasts the transport
        // stays empty, and both branches below are skipped.
        if (!admitting_) transport = active_;
    }
    if (transport == Transport::quic && quic_) {
        quic_->sendMedia(std::move(message), keyframe, std::move(onDrop), std::move(onSent));
    } else if (transport == Transport::tcp && tcp_) {
        tcp_->sendMedia(std::move(message), keyframe, std::move(onDrop), std::move(onSent));
    }
}

int64_t HostLink::mediaInFlight() const {
    // Asks the active server even during admission, when `sendMedia` passes nothing on to it.
    const auto transport = active();
    if (transport == Transport::quic && quic_) return quic_->mediaInFlight();
    if (transport == Transport::tcp && tcp_) return tcp_->mediaInFlight();
    return 0;
}

int64_t HostLink::droppedFrames() const {
    // Comes from the lab server whichever transport is active, so it does not describe a QUIC
    // client.
    return tcp_ ? tcp_->droppedFrames() : 0;
}

bool HostLink::disconnectActive() {
    std::optional<Transport> transport;
    std::optional<VXPeerIdentity> identity;
    {
        std::lock_guard guard(lock_);
        transport = active_;
        identity = identity_;
    }
    // `active_` is not cleared here, so a second call made before the server's disconnect notice
    // arrives also returns true.
    if (!transport) return false;
    if (*transport == Transport::tcp) {
        if (tcp_) tcp_->disconnect();
        return true;
    }
    if (!quic_) return true;
    if (identity) {
        // Only a device identity has an identifier to close by and a reason to send with it; a
        // client with another identity, or none, gets the plain disconnect below.
        if (auto* device = std::get_if<VXPeerIdentity::Device>(&identity->value)) {
            quic_->disconnect(device->device.id, VXDenial::closedByHost);
            return true;
        }
    }
    quic_->disconnect();
    return true;
}

} // namespace vx
