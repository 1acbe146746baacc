// System gestures for a device that may control: those on offer, and performing one.

#include "apps/vx-host-proto/modes/GestureMode.h"

#include <memory>
#include <utility>

#include "VXWire/frame/VXRpcResponse.h"

namespace vx {

// Handles gesture traffic in two stages: refusals are sent straight from the caller's queue, while
// whatever calls the runner is queued on the utility queue. Queued work holds a bare `this`, so
// the object has to outlive it. The system runner's two functions share one SystemGestureRunner,
// which lives as long as either of them holds its pointer.
GestureMode::Runner GestureMode::Runner::system() {
    auto runner = std::make_shared<const SystemGestureRunner>();
    Runner r;
    r.supported = [runner] { return runner->supported(); };
    r.perform = [runner](VXSystemGesture g) { return runner->perform(g); };
    return r;
}

GestureMode::GestureMode(ModeLink link, DispatchQueue& utility, Runner runner)
    : link_(std::move(link)), utility_(utility), runner_(std::move(runner)) {}

void GestureMode::announce() {
    utility_.async([this] {
        // The grants may have changed while the announcement waited for the queue.
        if (!link_.allows(HostCapability::controlInput)) return;
        const std::vector<VXSystemGesture> supported = runner_.supported();
        link_.send(vx::announce(supported));
    });
}

void GestureMode::request(uint64_t requestID, std::optional<VXSystemGesture> gesture,
                          bool allowed) {
    // Permission is tested before the gesture, so a device that may not control gets
    // permissionDenied even for an unknown one.
    if (!allowed) {
        link_.send(VXRpc::errorResponse(requestID, VXRpcErrorCode::permissionDenied,
                                        "sem permissão para controlar", false));
        return;
    }
    if (!gesture) {
        link_.send(VXRpc::errorResponse(requestID, VXRpcErrorCode::invalidArgument,
                                        "gesto desconhecido", false));
        return;
    }
    utility_.async([this, requestID, g = *gesture] {
        const SystemGestureRunner::Outcome outcome = runner_.perform(g);
        link_.record("system_gesture", {{"kind", rawValue(g)}, {"ok", outcome.isOK()}});
        // `unavailable` is dereferenced only when the outcome is not OK, and becomes the error's
        // text.
        link_.send(outcome.isOK() ? VXRpc::okResponse(requestID)
                                  : VXRpc::errorResponse(requestID, VXRpcErrorCode::unavailable,
                                                         *outcome.unavailable, false));
    });
}

} // namespace vx
