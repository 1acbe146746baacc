#pragma once
// One device at a time: what the daemon does when a client becomes active (its grants, the
// operator's line, the per-session resets and its first keyframe), when it goes away (held keys
// and buttons let go) and when the host's displays change under the stream.
//
// The connect and disconnect handlers run on the queue of the transport that raised them; they
// enter the input queue and the state queue synchronously, never both at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/ClientGrants.h"
#include "VXHostKit/access/DeviceRegistry.h"
#include "VXHostKit/access/HostPairingService.h"
#include "VXHostKit/services/SleepGuard.h"
#include "VXHostKit/streaming/HostInputAcks.h"
#include "VXHostKit/streaming/HostLink.h"
#include "VXHostKit/streaming/InputInjector.h"
#include "apps/vx-host-proto/layers/FocusLayer.h"
#include "apps/vx-host-proto/layers/RefinementLayer.h"
#include "apps/vx-host-proto/modes/FeatureModes.h"
#include "apps/vx-host-proto/video/KeyframeControl.h"
#include "apps/vx-host-proto/video/VideoPipeline.h"
#include "base/DispatchQueue.h"

namespace vx {

/// The daemon's objects a session touches; the daemon owns them and outlives every session.
struct SessionParts {
    std::shared_ptr<HostLink> link;
    std::shared_ptr<DeviceRegistry> registry;
    /// Absent without the QUIC transport.
    std::shared_ptr<HostPairingService> pairingService;
    ClientGrants& grants;
    /// Holds control_input once the refusal line of this session was printed.
    ClientGrants& deniedInput;
    DispatchQueue& inputQueue;
    std::shared_ptr<HostInputAcks> inputAcks;
    /// Confined to the input queue; absent when the X server takes no synthetic input.
    std::unique_ptr<InputInjector>& injector;
    /// Absent unless the display is to be kept awake.
    SleepGuard* sleepGuard = nullptr;
    VideoPipeline& pipeline;
    KeyframeControl& keyframes;
    /// The display being captured.
    std::function<uint32_t()> capturedDisplay;
    /// Starts capture on a display (none: the main one) on a task of its own.
    std::function<void(std::optional<uint32_t>)> startStreaming;
    std::function<void(std::string_view name, nlohmann::json fields)> event;
    /// Seconds since the epoch.
    std::function<double()> wallClock;
    /// The per-session features; none in tests of the handlers alone.
    FeatureModes* modes = nullptr;
    std::shared_ptr<FocusLayer> focus = nullptr;
    /// Lossless refinement; absent unless it is on.
    std::shared_ptr<RefineMode> refine = nullptr;
};

class DeviceSession {
public:
    explicit DeviceSession(SessionParts parts) : p_(std::move(parts)) {}

    void connected(HostLink::Transport transport, const std::string& path);
    void disconnected();
    /// On the display observer's queue, once per burst of changes.
    void displaysChanged();

    /// The displays, the captured one marked, as the answer to `requestID` (0 unasked).
    void sendDisplayList(uint64_t requestID = 0);

private:
    SessionParts p_;
};

} // namespace vx
