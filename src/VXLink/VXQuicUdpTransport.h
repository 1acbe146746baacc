#pragma once
// The device's transport path over the QUIC link: one VXQuicClient per attempt, reached over
// the local network, the tailnet, a punched path or a relay (the last two through the rendezvous
// endpoint's loopback port). The path translates between logical channels and the client's
// stream channels and datagrams, and turns the client's outcome into path events.

#include <memory>
#include <mutex>

#include "VXLink/VXClientCredential.h"
#include "VXLink/VXQuicClient.h"
#include "VXProtocol/VXPathKind.h"
#include "VXProtocol/VXTransportPath.h"
#include "base/DispatchQueue.h"
#include "base/NetEndpoint.h"

namespace vx {

class VXQuicUdpTransport final : public VXTransportPath,
                                 public std::enable_shared_from_this<VXQuicUdpTransport> {
public:
    /// Starts nothing. `queue` runs the QUIC clients and must outlive the path; `verify` decides
    /// on the host key fingerprint.
    static std::shared_ptr<VXQuicUdpTransport>
    make(uint32_t id, VXPathKind kind, NetEndpoint endpoint, VXClientCredential credential,
         DispatchQueue& queue, VXQuicClient::HostKeyCheck verify,
         VXQuicClient::Settings settings = {});

    /// Drops the current client, which cancels it.
    ~VXQuicUdpTransport() override;

    /// A new client for the session; one held before is dropped, which cancels it.
    void open(const VXSessionIdentity& session) override;
    void send(VXLogicalChannel channel, ByteSpan message, uint16_t flags) override;
    using VXTransportPath::send;
    /// Cancels the current client; no event of its own.
    void close() override;

    /// The client of the current attempt, or none.
    std::shared_ptr<VXQuicClient> quic() const;
    const NetEndpoint& endpoint() const { return endpoint_; }

    /// The logical channel of a frame from the given stream channel.
    static VXLogicalChannel channelOfFrame(VXChannel channel);
    /// The logical channel of a datagram on the given channel.
    static VXLogicalChannel channelOfDatagram(VXChannel channel);

private:
    VXQuicUdpTransport(uint32_t id, VXPathKind kind, NetEndpoint endpoint,
                       VXClientCredential credential, DispatchQueue& queue,
                       VXQuicClient::HostKeyCheck verify, VXQuicClient::Settings settings);

    const NetEndpoint endpoint_;
    const VXClientCredential credential_;
    DispatchQueue& queue_;
    const VXQuicClient::HostKeyCheck verify_;
    const VXQuicClient::Settings settings_;

    mutable std::mutex lock_;
    std::shared_ptr<VXQuicClient> client_;
};

} // namespace vx
