#pragma once
// The QUIC server as the media server sees it: the listener, the active client's streams and
// datagram flow, the pairing client, and the server's serial queue on which all of it runs.
// The real one is VXQuicServer; tests put a fake in its place to drive the media server's rules
// without a network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VXLink/VXDenial.h"
#include "VXLink/VXQuicServer.h"
#include "VXWire/frame/VXFrame.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"

namespace vx {

class QuicMediaLink {
public:
    using Peer = VXQuicServer::Peer;
    using SendCompletion = VXQuicServer::SendCompletion;
    using EpochCounters = VXQuicServer::EpochCounters;

    /// What the link reports to the media server, on its queue.
    struct Hooks {
        std::function<void(uint16_t port)> onReady;
        /// The listener failed for good and serves nobody any more.
        std::function<void(const std::string& error)> onListenerFailed;
        std::function<void(const Peer& peer)> onClientConnected;
        std::function<void()> onClientDisconnected;
        std::function<void(VXFrame frame)> onFrame;
        /// The payload after the tag; valid during the call only.
        std::function<void(VXChannel channel, ByteSpan payload)> onDatagram;
        /// Microseconds from a datagram send to its completion.
        std::function<void(uint64_t microseconds)> onDatagramProcessed;
    };

    virtual ~QuicMediaLink() = default;

    /// The serial queue "vx.quic.server".
    virtual DispatchQueue& queue() = 0;
    /// Installs the hooks; before start().
    virtual void setHooks(Hooks hooks) = 0;
    virtual void start() = 0;
    /// Closes everything without callbacks. Not on the queue.
    virtual void stop() = 0;

    virtual void send(VXChannel channel, Bytes payload, uint16_t flags,
                      SendCompletion completion) = 0;
    /// On the queue: the tagged datagram on the active client's video flow; false without one.
    virtual bool sendDatagramOnQueue(VXChannel channel, ByteSpan payload) = 0;
    /// On the queue: the largest datagram the active client's flow carries now.
    virtual std::optional<size_t> usableDatagramSizeOnQueue() = 0;
    /// On the queue: how many more datagrams the active client's flow takes before refusing one
    /// as congested; absent without a flow.
    virtual std::optional<size_t> datagramRoomOnQueue() = 0;
    /// On the queue: the client was heard again after `silence`; its video flow's connection
    /// probes now rather than when its backed-off loss timer says, if that silence covered the
    /// probes it lost.
    virtual void peerIsBackOnQueue(std::chrono::microseconds silence) = 0;
    /// Failed datagram sends since start; any thread.
    virtual int64_t datagramErrors() const = 0;

    virtual void disconnect() = 0;
    virtual void disconnect(std::string deviceID, VXDenial reason) = 0;
    /// Synchronous; not on the queue.
    virtual EpochCounters epochCounters() = 0;

    virtual void sendPairing(Bytes payload, std::optional<std::chrono::microseconds> thenCloseAfter,
                             SendCompletion completion) = 0;
    virtual void disconnectPairing() = 0;
    /// The link's own pairing callbacks, to read and assign in place.
    virtual std::function<void(const Peer&)>& onPairingConnected() = 0;
    virtual std::function<void(VXFrame)>& onPairingFrame() = 0;
    virtual std::function<void()>& onPairingDisconnected() = 0;

    /// The link over a real server, which it owns.
    static std::unique_ptr<QuicMediaLink> over(std::unique_ptr<VXQuicServer> server);
};

} // namespace vx
