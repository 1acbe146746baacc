#pragma once
// Every stream frame of the active client, routed by its channel and, on the control channel, by
// its request: critical input through the acknowledger's ledger and the session's grants, pointer
// datagrams to the injector, control requests answered, clock pings answered, agent messages
// through their gate. A frame that cannot be decoded gets no reply.
//
// Runs on the queue of the transport that carried the frame, one frame at a time; injection and
// acknowledgements go to the input queue in arrival order.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/ClientGrants.h"
#include "VXHostKit/access/HostRendezvous.h"
#include "VXHostKit/services/MetricsLog.h"
#include "VXHostKit/streaming/DeltaSession.h"
#include "VXHostKit/streaming/DomainError.h"
#include "VXHostKit/streaming/HostInputAcks.h"
#include "VXHostKit/streaming/HostLink.h"
#include "VXHostKit/streaming/InputInjector.h"
#include "VXHostKit/streaming/StageStats.h"
#include "VXWire/frame/VXFrame.h"
#include "VXWire/frame/VXRpcRequest.h"
#include "apps/vx-host-proto/daemon/DeviceSession.h"
#include "apps/vx-host-proto/layers/FocusLayer.h"
#include "apps/vx-host-proto/layers/RefinementLayer.h"
#include "apps/vx-host-proto/modes/FeatureModes.h"
#include "apps/vx-host-proto/video/KeyframeControl.h"
#include "apps/vx-host-proto/video/VideoPipeline.h"
#include "base/DispatchQueue.h"

namespace vx {

/// The grant an agents message needs, by the request it carries: listing and subscribing need
/// agents_read; starting, prompting and stopping agents_prompt; answering an approval
/// agents_approve. Nothing for a payload that holds no single request.
std::optional<HostCapability> agentsGrantNeeded(ByteSpan payload);
/// Whether an agents message may go on to the sidecar: agents_read, and the request's own grant.
bool agentsAllowed(ByteSpan payload, const HostCapabilitySet& grants);

class MessageDispatch {
public:
    struct Parts {
        std::shared_ptr<HostLink> link;
        ClientGrants& grants;
        ClientGrants& deniedInput;
        DispatchQueue& inputQueue;
        std::shared_ptr<HostInputAcks> inputAcks;
        /// Confined to the input queue.
        std::unique_ptr<InputInjector>& injector;
        std::shared_ptr<StageStats> stats;
        KeyframeControl& keyframes;
        DeviceSession& session;
        std::function<uint32_t()> capturedDisplay;
        /// (Re)starts capture on a display (none: the main one), waiting for the outcome.
        std::function<std::expected<void, DomainError>(std::optional<uint32_t>)> startStreaming;
        std::function<void(std::string_view name, nlohmann::json fields)> event;
        /// Region deltas, in mode shadow or on; none in mode off.
        std::shared_ptr<DeltaSession> delta = nullptr;
        /// The rendezvous rooms; none without --rendezvous.
        std::shared_ptr<HostRendezvous> rendezvous = nullptr;
        /// The pipeline, for the tile cache and the video layers it holds.
        VideoPipeline* pipeline = nullptr;
        /// The per-session features.
        FeatureModes* modes = nullptr;
        /// Absent without a metrics log.
        MetricsLog* metrics = nullptr;
        /// The QUIC media server; absent without the QUIC transport.
        std::shared_ptr<QuicMediaServer> quic = nullptr;
        /// Where work of no queue of its own runs (the downlink gap probe).
        DispatchQueue* utility = nullptr;
        std::shared_ptr<FocusLayer> focus = nullptr;
        /// The focus option.
        bool focusOn = false;
        /// Lossless refinement; absent unless it is on.
        std::shared_ptr<RefineMode> refine = nullptr;
    };

    explicit MessageDispatch(Parts parts) : p_(std::move(parts)) {}

    /// Where agent messages go once the sidecar bridge is there; until then they are dropped.
    std::function<void(Bytes payload)> agentsForward;

    void frame(VXFrame frame);
    /// True when the session may control; otherwise prints the refusal once per session.
    bool inputAllowed();

private:
    void request(uint64_t requestID, const VXRpcRequest& request);
    void capabilities(const VXRpcRequest::ClientCapabilities& announced);
    void tileCacheInventory(const VXTileInventory& inventory);
    void selectDisplay(uint64_t requestID, uint32_t displayID);
    void rendezvousGrant(uint64_t requestID);
    void critical(ByteSpan payload);
    void pointer(ByteSpan payload);
    void plainRpc(ByteSpan payload);
    void clipboardSet(uint64_t requestID, const std::optional<VXClipboardItem>& item);
    void semanticAction(uint64_t requestID, const std::optional<VXSemanticAction>& action);
    void gapProbe(const nlohmann::json& report);
    void agents(Bytes payload);
    void reply(Bytes payload);

    Parts p_;
};

} // namespace vx
