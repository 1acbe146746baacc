// The connected client as the operator's console names it.

#include "apps/vx-host-proto/console/ClientDescription.h"

#include <type_traits>
#include <variant>

#include "VXLink/VXDeviceKey.h"
#include "base/Hex.h"

namespace vx {

std::string describeClient(const std::optional<VXPeerIdentity>& identity) {
    if (!identity) return "token de laboratório (TCP)";
    return std::visit(
        [](const auto& who) -> std::string {
            using T = std::decay_t<decltype(who)>;
            if constexpr (std::is_same_v<T, VXPeerIdentity::Token>) {
                return "token de laboratório (" + std::string(rawValue(who.scope)) + ")";
            } else if constexpr (std::is_same_v<T, VXPeerIdentity::Device>) {
                // An identifier that is not hexadecimal shows as empty brackets.
                const auto bytes = parseHex(who.device.id);
                const std::string shortID = bytes ? VXDeviceKey::shortFingerprint(*bytes) : "";
                return who.device.name + " (" + shortID + ")";
            } else {
                return "pedido de pareamento";
            }
        },
        identity->value);
}

} // namespace vx
