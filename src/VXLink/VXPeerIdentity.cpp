/*
 * Hashes a pairing device's key into the id form the registry uses, so it can be matched before it
 * is registered.
 */
#include "VXLink/VXPeerIdentity.h"

#include "base/Hex.h"
#include "platform/crypto/Sha256.h"

namespace vx {

std::optional<std::string> VXPeerIdentity::deviceID() const {
    if (auto* device = std::get_if<Device>(&value)) return device->device.id;
    if (auto* pairing = std::get_if<Pairing>(&value)) return hex(sha256(pairing->publicKey));
    return std::nullopt;
}

} // namespace vx
