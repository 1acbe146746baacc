#pragma once
// The device's WebRTC path: the session's logical channels over WebRTC data channels, one per
// channel, each message in a session envelope. The peer connection is an engine's (a
// VXWebRTCBridge) and its signals travel through a signalling channel; without an engine, which
// is the case in this build, opening the path only reports that it has none. It stays off
// unless VX_ENABLE_WEBRTC is "1".

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VXLink/VXSignalingChannel.h"
#include "VXLink/VXWebRTCBridge.h"
#include "VXProtocol/VXDataChannels.h"
#include "VXProtocol/VXPathPolicy.h"
#include "VXProtocol/VXTransportPath.h"
#include "base/DispatchQueue.h"

namespace vx {

class VXWebRTCTransport final : public VXTransportPath,
                                public std::enable_shared_from_this<VXWebRTCTransport> {
public:
    /// The channels whose data channels must be open before the path reports up.
    static constexpr std::array<VXLogicalChannel, 2> requiredForUp{VXLogicalChannel::control,
                                                                   VXLogicalChannel::inputCritical};

    /// Starts nothing. `queue` runs all of the path's work and must outlive it; `environment`
    /// decides whether the path is switched on.
    static std::shared_ptr<VXWebRTCTransport> make(uint32_t id,
                                                   std::shared_ptr<VXWebRTCBridge> bridge,
                                                   std::shared_ptr<VXSignalingChannel> signaling,
                                                   DispatchQueue& queue,
                                                   const VXPathPolicy::Environment& environment);

    DispatchQueue& queue() const { return queue_; }

    /// The data channel of each carried channel, in channel order.
    std::vector<VXDataChannelSpec> dataChannels() const;

    // Each of these only schedules its work on the queue.
    void open(const VXSessionIdentity& session) override;
    void send(VXLogicalChannel channel, ByteSpan message, uint16_t flags) override;
    using VXTransportPath::send;
    void close() override;

    /// Read on the queue, after the work handed to it so far; never call them from the queue.
    VXPathMetrics metrics() const override;
    /// Messages refused in either direction.
    int64_t refused() const;

private:
    VXWebRTCTransport(uint32_t id, std::shared_ptr<VXWebRTCBridge> bridge,
                      std::shared_ptr<VXSignalingChannel> signaling, DispatchQueue& queue,
                      bool enabled);

    void openOnQueue(const VXSessionIdentity& session);
    void sendOnQueue(VXLogicalChannel channel, Bytes payload, uint16_t flags);
    void closeOnQueue();
    void handleText(const std::string& text);
    void handleSignal(const VXWebRTCSignal& signal);
    void handleEvent(VXWebRTCBridgeEvent event);
    void handleMessage(const std::string& label, ByteSpan bytes);
    void fail(std::string reason);
    void releaseBoth();

    DispatchQueue& queue_;
    const std::shared_ptr<VXWebRTCBridge> bridge_;
    const std::shared_ptr<VXSignalingChannel> signaling_;
    const bool enabled_;

    // Touched only on the queue.
    std::optional<VXSessionIdentity> session_;
    std::set<std::string, std::less<>> openLabels_;
    bool announced_ = false;
    bool closed_ = false;
    std::array<uint32_t, vxLogicalChannelAllCases.size()> seq_{};
    int64_t refusedCount_ = 0;
};

} // namespace vx
