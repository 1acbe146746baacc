#pragma once
// The host's routes for a paired device that is not a guest: on its announcement, the addresses
// by which it can reach this host (local network and tailnet) with the QUIC port, once that port
// is known. Stateless; the work runs on the daemon's utility queue.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VXWire/records/VXHostRouteList.h"
#include "apps/vx-host-proto/modes/FeatureMode.h"
#include "base/DispatchQueue.h"

namespace vx {

class RoutesMode {
public:
    /// The routes a device may use, as the pairing QR code lists them.
    using Routes = std::function<std::vector<std::string>()>;
    /// The QUIC listener's port; absent without the QUIC server or before it listens.
    using BoundPort = std::function<std::optional<uint16_t>()>;

    RoutesMode(ModeLink link, DispatchQueue& utility, Routes routes, BoundPort port);

    /// Sends the route list once, when the client may have it; returns at once.
    void announce();

private:
    const ModeLink link_;
    DispatchQueue& utility_;
    const Routes routes_;
    const BoundPort port_;
};

} // namespace vx
