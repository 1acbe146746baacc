#pragma once
// System gestures for a device that may control: on its announcement the host tells it which
// gestures the desktop can perform, and on request performs one. Both ask the window manager over
// a connection of their own, so they run on the daemon's utility queue and the transport's queue
// never waits on the display.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "VXHostKit/services/SystemGestureRunner.h"
#include "VXWire/input/VXSystemGesture.h"
#include "apps/vx-host-proto/modes/FeatureMode.h"
#include "base/DispatchQueue.h"

namespace vx {

class GestureMode {
public:
    /// What the feature needs of the desktop; `system()` is the real runner.
    struct Runner {
        std::function<std::vector<VXSystemGesture>()> supported;
        std::function<SystemGestureRunner::Outcome(VXSystemGesture)> perform;
        static Runner system();
    };

    GestureMode(ModeLink link, DispatchQueue& utility, Runner runner);

    /// Sends the supported gestures once, when the client may control; returns at once.
    void announce();
    /// Answers a gesture request on the rpc channel: refused on the caller's queue (`allowed` is
    /// whether the session may control; `gesture` is absent when unknown), performed on the
    /// utility queue.
    void request(uint64_t requestID, std::optional<VXSystemGesture> gesture, bool allowed);

private:
    const ModeLink link_;
    DispatchQueue& utility_;
    const Runner runner_;
};

} // namespace vx
