#pragma once
// The device's iroh path: control (only pairing and the fields allowed to it), critical input,
// pointer and feedback in session envelopes, over a connection an iroh endpoint makes (a
// VXIrohBridge). Without an endpoint, which is the case in this build, opening the path only
// reports that it has none. It stays off unless VX_ENABLE_IROH is "1".

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VXLink/VXIrohBridge.h"
#include "VXProtocol/VXPathPolicy.h"
#include "VXProtocol/VXTransportPath.h"
#include "base/DispatchQueue.h"

namespace vx {

class VXIrohTransport final : public VXTransportPath,
                              public std::enable_shared_from_this<VXIrohTransport> {
public:
    /// The application protocol name given to the endpoint.
    static constexpr std::string_view alpn = "vx/iroh/1";

    /// Starts nothing. `queue` runs all of the path's work and must outlive it; `environment`
    /// decides whether the path is switched on.
    static std::shared_ptr<VXIrohTransport> make(uint32_t id, std::string ticket,
                                                 std::shared_ptr<VXIrohBridge> bridge,
                                                 DispatchQueue& queue,
                                                 const VXPathPolicy::Environment& environment);

    DispatchQueue& queue() const { return queue_; }
    const std::string& ticket() const { return ticket_; }

    // Each of these only schedules its work on the queue.
    void open(const VXSessionIdentity& session) override;
    void send(VXLogicalChannel channel, ByteSpan message, uint16_t flags) override;
    using VXTransportPath::send;
    void close() override;

    /// Read on the queue, after the work handed to it so far; never call them from the queue.
    VXPathMetrics metrics() const override;
    /// Messages refused in either direction.
    int64_t refused() const;

    /// Whether a message may travel on this path: a carried channel and, on control, only a
    /// protobuf message holding one of the allowed control fields.
    bool allows(VXLogicalChannel channel, ByteSpan payload, bool protobuf) const;

private:
    VXIrohTransport(uint32_t id, std::string ticket, std::shared_ptr<VXIrohBridge> bridge,
                    DispatchQueue& queue, bool enabled);

    void openOnQueue(const VXSessionIdentity& session);
    void sendOnQueue(VXLogicalChannel channel, Bytes payload, uint16_t flags);
    void closeOnQueue();
    void handleEvent(VXIrohBridgeEvent event);
    void handleIncoming(ByteSpan bytes);

    DispatchQueue& queue_;
    const std::string ticket_;
    const std::shared_ptr<VXIrohBridge> bridge_;
    const bool enabled_;

    // Touched only on the queue.
    std::optional<VXSessionIdentity> session_;
    bool connected_ = false;
    bool closed_ = false;
    std::array<uint32_t, vxLogicalChannelAllCases.size()> seq_{};
    int64_t refusedCount_ = 0;
};

} // namespace vx
