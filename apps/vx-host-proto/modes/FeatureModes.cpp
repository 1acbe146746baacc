// The per-session features switched together: a new client, an announcement, a disconnect.

#include "apps/vx-host-proto/modes/FeatureModes.h"

#include <algorithm>

#include "VXWire/session/VXCapabilities.h"

namespace vx {

void FeatureModes::connected() {
    if (cursor) cursor->set(false);
    // A client that took over from the other transport arrives without the disconnect of the
    // one it replaced: what that client read of the screen and of the agents must not reach
    // this one. After an ordinary disconnect both are off already.
    if (semantic) semantic->set(false);
    if (agents) agents->reset();
    if (clipboard) clipboard->set(false);
    if (files) files->set(false);
    if (audio) audio->set(false);
    if (thermal) thermal->sessionStarted();
}

void FeatureModes::disconnected() {
    if (cursor) cursor->set(false);
    if (agents) agents->reset();
    if (semantic) semantic->set(false);
    if (clipboard) clipboard->set(false);
    if (files) files->set(false);
    if (audio) audio->set(false);
}

std::function<void(Bytes)> FeatureModes::agentsToClient(ModeLink link,
                                                        std::function<void(Bytes)> sendAgents) {
    return [link = std::move(link), send = std::move(sendAgents)](Bytes payload) {
        if (link.allows(HostCapability::agentsRead)) send(std::move(payload));
    };
}

void FeatureModes::announced(std::span<const std::string> capabilities) {
    auto holds = [&](std::string_view name) {
        return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
    };
    if (cursor)
        cursor->set(cursorOverlayOption && link.quic() && holds(VXCapabilities::cursorOverlayV1));
    if (semantic)
        semantic->set(link.quic() && holds(VXCapabilities::semanticV1) &&
                      link.allows(HostCapability::semanticRead));
    if (clipboard) clipboard->set(holds(VXCapabilities::clipboardV1) && clipboard->allowed());
    if (files) files->set(holds(VXCapabilities::filesV1));
    if (audio) audio->set(holds(VXCapabilities::mediaAudioV1) && audio->allowed());
    if (wake && holds(VXCapabilities::wakeV1)) wake->announce();
    if (routes && holds(VXCapabilities::routesV1)) routes->announce();
    if (gestures && holds(VXCapabilities::gesturesV1) && link.allows(HostCapability::controlInput))
        gestures->announce();
}

} // namespace vx
