#pragma once
// The daemon's per-session features, made once at start-up, together: what the device's
// capability announcement switches on, and what every new client and every disconnect switches
// off. The connect and disconnect handlers and the announcement each make one call here.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "VXHostKit/services/AgentBridge.h"
#include "apps/vx-host-proto/modes/AudioMode.h"
#include "apps/vx-host-proto/modes/ClipboardMode.h"
#include "apps/vx-host-proto/modes/CursorOverlay.h"
#include "apps/vx-host-proto/modes/FeatureMode.h"
#include "apps/vx-host-proto/modes/FilesMode.h"
#include "apps/vx-host-proto/modes/GestureMode.h"
#include "apps/vx-host-proto/modes/RoutesMode.h"
#include "apps/vx-host-proto/modes/SemanticMode.h"
#include "apps/vx-host-proto/modes/ThermalMode.h"
#include "apps/vx-host-proto/modes/WakeMode.h"

namespace vx {

struct FeatureModes {
    /// The live session, for the checks made when a feature is switched on.
    ModeLink link;
    /// The cursor-overlay option.
    bool cursorOverlayOption = false;
    std::shared_ptr<CursorOverlay> cursor;
    std::shared_ptr<ClipboardMode> clipboard;
    std::shared_ptr<FilesMode> files;
    std::shared_ptr<AudioMode> audio;
    /// Only with the semantic option on.
    std::shared_ptr<SemanticMode> semantic;
    std::unique_ptr<WakeMode> wake;
    std::unique_ptr<RoutesMode> routes;
    std::unique_ptr<GestureMode> gestures;
    std::unique_ptr<ThermalMode> thermal;
    /// The agents sidecar's link; its replies go to the client when it may read agents.
    std::unique_ptr<AgentBridge> agents;

    /// A new client: every feature off, the agents link dropped, the thermal policy fresh.
    void connected();
    /// The client went away: every feature off, the agents link dropped.
    void disconnected();
    /// What the bridge hands over from the sidecar, for the client: sent on the agents channel
    /// while the client may read agents, dropped otherwise.
    static std::function<void(Bytes)> agentsToClient(ModeLink link,
                                                     std::function<void(Bytes)> sendAgents);
    /// The client's capability announcement switches each feature on or off.
    void announced(std::span<const std::string> capabilities);
};

} // namespace vx
