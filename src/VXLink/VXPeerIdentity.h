#pragma once
// Who is on the other end of an authenticated flow.

#include <optional>
#include <set>
#include <string>
#include <variant>

#include "VXLink/VXPeerScope.h"
#include "base/Bytes.h"

namespace vx {

/// A paired device that the device-access policy let in.
struct VXAuthorizedDevice {
    /// The registry's identifier: lower-case hexadecimal SHA-256 fingerprint of the public key.
    std::string id;
    /// The name stored in the registry.
    std::string name;
    /// The capability names the registry grants ("view_screen", "control_input", ...).
    std::set<std::string> capabilities;

    bool operator==(const VXAuthorizedDevice&) const = default;
};

struct VXPeerIdentity {
    /// A holder of a shared token, with the scope its flow came from.
    struct Token {
        VXPeerScope scope;
        bool operator==(const Token&) const = default;
    };
    /// A paired device.
    struct Device {
        VXAuthorizedDevice device;
        bool operator==(const Device&) const = default;
    };
    /// A device that presented a pairing credential while pairing was open.
    struct Pairing {
        Bytes publicKey; // 65 bytes: 0x04, X, Y
        std::string name;
        bool operator==(const Pairing&) const = default;
    };

    std::variant<Token, Device, Pairing> value;

    static VXPeerIdentity token(VXPeerScope scope) { return {Token{scope}}; }
    static VXPeerIdentity device(VXAuthorizedDevice device) { return {Device{std::move(device)}}; }
    static VXPeerIdentity pairing(Bytes publicKey, std::string name) {
        return {Pairing{std::move(publicKey), std::move(name)}};
    }

    /// Nothing for a token holder; the registry id for a device; for a pairing device the id the
    /// registry will give it (lower-case hexadecimal SHA-256 of its public key).
    std::optional<std::string> deviceID() const;

    bool operator==(const VXPeerIdentity&) const = default;
};

} // namespace vx
