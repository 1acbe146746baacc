// The host's routes, sent to a paired device that is not a guest.

#include "apps/vx-host-proto/modes/RoutesMode.h"

#include <utility>

namespace vx {

RoutesMode::RoutesMode(ModeLink link, DispatchQueue& utility, Routes routes, BoundPort port)
    : link_(std::move(link)), utility_(utility), routes_(std::move(routes)),
      port_(std::move(port)) {}

void RoutesMode::announce() {
    utility_.async([this] {
        if (!link_.pairedFull()) return;
        const std::optional<uint16_t> port = port_();
        if (!port) return;
        VXHostRouteList list{routes_(), *port};
        if (list.isValid()) link_.send(list.rpcResponse());
    });
}

} // namespace vx
