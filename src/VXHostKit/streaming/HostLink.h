#pragma once
// The one front through which the daemon talks to its client, over whichever transport carries
// it: the QUIC media server, the lab TCP server, both or neither. At most one client is active
// across both; a client connecting on one transport replaces the active client on the other.
// The link takes over both servers' client callbacks, remembers which transport is active and
// who the QUIC peer is, drops frames and disconnect notices of the transport that is not active,
// and routes every send to the active transport.
//
// It has no queue of its own: its callbacks run on the queue of the server that raised them
// ("vx.net" or "vx.quic.server"). Its state has one mutex, held for reads and writes of the
// state only, never across a callback or a server call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "VXHostKit/streaming/LabServer.h"
#include "VXHostKit/streaming/QuicMediaServer.h"
#include "VXLink/VXPeerIdentity.h"
#include "VXWire/frame/VXFrame.h"
#include "base/Bytes.h"

namespace vx {

class HostLink final : public std::enable_shared_from_this<HostLink> {
public:
    enum class Transport : uint8_t { tcp, quic };
    /// Session identifier and epoch.
    using Session = std::pair<uint64_t, uint32_t>;

    static constexpr int maxMediaInFlight = 2;

    /// Takes over the servers' connect, disconnect and frame callbacks; starts nothing. Either
    /// server may be null.
    static std::shared_ptr<HostLink> make(std::shared_ptr<LabServer> tcp,
                                          std::shared_ptr<QuicMediaServer> quic);

    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    // Callbacks: assign before start(). They run on the raising server's queue.

    /// A client became active: its transport, and the QUIC peer's path description or "tcp".
    std::function<void(Transport transport, const std::string& path)> onClientConnected;
    /// The active client went away.
    std::function<void()> onClientDisconnected;
    /// A stream frame from the active client.
    std::function<void(VXFrame frame)> onFrame;

    /// Starts the servers that exist.
    void start();

    std::optional<Transport> active() const;
    /// Who the active QUIC client is; absent for a TCP client.
    std::optional<VXPeerIdentity> activeIdentity() const;
    /// The active QUIC client's session (epoch 0 when the client gave none); absent for a TCP
    /// client and for a session text that is not a session token.
    std::optional<Session> activeSession() const;

    /// One frame to the active client; dropped without one. Any thread.
    void send(VXChannel channel, Bytes payload, uint16_t flags = 0);
    /// One media message to the active client, as that transport's sendMedia. Without a client,
    /// and while a new one is being admitted (from its connection until admitted(), or until
    /// onClientConnected returns), neither callback runs. Any thread.
    void sendMedia(Bytes message, bool keyframe, std::function<void()> onDrop,
                   std::function<void()> onSent);
    /// The new client's session starts: media flows to it from now on.
    void admitted();
    /// From a client's connection until admitted() (or its connection notice returns).
    bool admitting() const;
    /// The active transport's in-flight count; 0 without a client.
    int64_t mediaInFlight() const;
    /// The lab server's dropped non-key messages; 0 without a lab server.
    int64_t droppedFrames() const;
    /// Closes the active client (a paired device on QUIC is told "closed_by_host"); false when
    /// there was none. The link's state is cleared by the transport's disconnect notice.
    bool disconnectActive();

    const std::shared_ptr<LabServer>& tcp() const { return tcp_; }
    const std::shared_ptr<QuicMediaServer>& quic() const { return quic_; }

private:
    HostLink(std::shared_ptr<LabServer> tcp, std::shared_ptr<QuicMediaServer> quic);
    void installHandlers();
    /// Tells onClientConnected; media held back since the connection flows again once it
    /// returns, if admitted() has not let it through already.
    void admit(Transport transport, const std::string& path);
    void tcpConnected();
    void quicConnected(const QuicMediaServer::Peer& peer);
    void disconnected(Transport transport);
    void frame(Transport transport, VXFrame frame);

    const std::shared_ptr<LabServer> tcp_;
    const std::shared_ptr<QuicMediaServer> quic_;

    mutable std::mutex lock_;
    std::optional<Transport> active_;
    /// The active client is being admitted: media is held back.
    bool admitting_ = false;
    std::optional<VXPeerIdentity> identity_;
    std::optional<Session> session_;
};

/// "tcp", "quic".
std::string_view rawValue(HostLink::Transport transport);

} // namespace vx
