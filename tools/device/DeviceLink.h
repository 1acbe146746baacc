#pragma once
// The device's end of one connection to the host, whichever transport carries it: the QUIC
// client (streams and datagrams, every flow authenticated) or the plain TCP lab transport (stream
// frames only; whole media messages arrive as frames on the media channel). Everything runs on
// the queue given at creation; callbacks run there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VXLink/VXClientCredential.h"
#include "VXLink/VXDenial.h"
#include "VXLink/VXQuicClient.h"
#include "VXWire/frame/VXFrame.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/NetEndpoint.h"

namespace vx::device {

class DeviceLink {
public:
    struct Ended {
        std::string reason;
        /// The host refused this device (a wrong token, an unknown or revoked key, ...).
        bool denied = false;
    };

    virtual ~DeviceLink() = default;

    /// Set before start(); on the queue.
    std::function<void(const std::string& path)> onReady;
    /// At most once, after which nothing more arrives.
    std::function<void(const Ended&)> onEnded;
    std::function<void(const VXFrame&, uint64_t atUs)> onFrame;
    /// A media datagram (QUIC only).
    std::function<void(ByteSpan datagram, uint64_t atUs)> onMediaDatagram;
    /// A datagram on the real-time input channel: the host's cursor states (QUIC only).
    std::function<void(ByteSpan datagram, uint64_t atUs)> onRealtimeDatagram;

    virtual void start() = 0;
    virtual void send(VXChannel channel, Bytes payload, uint16_t flags) = 0;
    /// As send(); `done` runs on the queue once the host acknowledged every byte of the frame
    /// (QUIC), or at once when the transport cannot tell. Paces large transfers.
    virtual void send(VXChannel channel, Bytes payload, uint16_t flags,
                      std::function<void()> done) = 0;
    /// Feedback and pointer datagrams; over TCP a pointer event goes as a frame and feedback is
    /// not sent (the lab transport has nothing to repair).
    virtual void sendDatagram(VXChannel channel, Bytes datagram) = 0;
    /// Whether media arrives as datagrams (and feedback is wanted).
    virtual bool datagrams() const = 0;
    /// Ends the connection without an event. On the queue.
    virtual void stop() = 0;
    /// What the host's packets weighed so far (QUIC only). On the queue.
    virtual std::optional<QuicConnectionStats> connectionStats() const { return std::nullopt; }

    /// QUIC with a credential in `session`, accepting only a host key that `verify` accepts.
    static std::shared_ptr<DeviceLink> quic(NetEndpoint host, VXClientCredential credential,
                                            DispatchQueue& queue, VXSessionIdentity session,
                                            VXQuicClient::HostKeyCheck verify);
    /// The lab transport, presenting `token` in its first frame.
    static std::shared_ptr<DeviceLink> tcp(std::string host, uint16_t port, std::string token,
                                           DispatchQueue& queue);
};

} // namespace vx::device
