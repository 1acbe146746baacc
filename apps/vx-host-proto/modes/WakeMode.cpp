// Wake-on-LAN for a paired device: its wakeable interfaces, and the magic packets relayed.

#include "apps/vx-host-proto/modes/WakeMode.h"

#include <utility>

#include "VXWire/frame/VXRpcResponse.h"
#include "base/MonoClock.h"

namespace vx {

// Tells a paired device what could be woken and relays its wake requests. A relay passes its
// checks on the caller's queue and only the send is queued, so each request gets one reply, either
// a refusal at once or the send's result later. Queued work holds a bare `this`, so the object
// must outlive it.
WakeMode::Network WakeMode::Network::system() {
    Network n;
    n.localTargets = [] { return WakeOnLAN::localTargets(); };
    n.wakeOnNetworkEnabled = [] { return WakeOnLAN::wakeOnNetworkEnabled(); };
    n.send = [](ByteSpan mac) { return WakeOnLAN::send(mac, {}); };
    return n;
}

WakeMode::WakeMode(ModeLink link, DispatchQueue& utility, Network network,
                   std::function<uint64_t()> nowUs)
    : link_(std::move(link)), utility_(utility), network_(std::move(network)),
      nowUs_(nowUs ? std::move(nowUs) : std::function<uint64_t()>(MonoClock::nowUs)) {}

void WakeMode::announce() {
    utility_.async([this] {
        if (!link_.pairedFull()) return;
        VXWakeInfo info;
        info.targets = network_.localTargets();
        // An unknown setting is reported as false.
        info.wakeOnNetwork = network_.wakeOnNetworkEnabled().value_or(false);
        if (info.isValid() && !info.targets.empty()) link_.send(info.rpcResponse());
    });
}

void WakeMode::relay(uint64_t requestID, const std::optional<Bytes>& mac) {
    if (!link_.pairedFull()) {
        link_.send(VXRpc::errorResponse(requestID, VXRpcErrorCode::permissionDenied,
                                        "só aparelho pareado", false));
        return;
    }
    if (!mac || !VXWake::isValidMAC(*mac)) {
        link_.send(VXRpc::errorResponse(requestID, VXRpcErrorCode::invalidArgument,
                                        "endereço inválido", false));
        return;
    }
    // Asked last, so a request from an unpaired device or with a bad address never reaches the
    // limiter that all sessions share.
    if (!limiter_.allow(nowUs_())) {
        link_.send(VXRpc::errorResponse(requestID, VXRpcErrorCode::unavailable,
                                        "espere alguns segundos", true));
        return;
    }
    // The address is copied, since the caller's reference may be gone when this runs.
    utility_.async([this, requestID, mac = *mac] {
        const size_t sent = network_.send(mac);
        link_.record("wake_relay", {{"sent", sent}});
        // One datagram sent whole is enough for success, even if others failed.
        link_.send(sent > 0 ? VXRpc::okResponse(requestID)
                            : VXRpc::errorResponse(requestID, VXRpcErrorCode::unavailable,
                                                   "não consegui mandar na rede deste computador",
                                                   false));
    });
}

} // namespace vx
