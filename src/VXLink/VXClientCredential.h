#pragma once
// What a device-side client presents on each flow.

#include <string>
#include <variant>

#include "VXLink/VXDeviceKey.h"

namespace vx {

struct VXClientCredential {
    /// A shared token, sent unchanged.
    struct Token {
        std::string token;
    };
    /// A paired device proving its key with a signed "vxd1:" credential.
    struct Device {
        VXDeviceKey key;
    };
    /// A device asking to pair, proving its key and giving its name.
    struct Pairing {
        VXDeviceKey key;
        std::string name;
    };

    std::variant<Token, Device, Pairing> value;

    static VXClientCredential token(std::string token) { return {Token{std::move(token)}}; }
    static VXClientCredential device(VXDeviceKey key) { return {Device{std::move(key)}}; }
    static VXClientCredential pairing(VXDeviceKey key, std::string name) {
        return {Pairing{std::move(key), std::move(name)}};
    }

    bool isPairing() const { return std::holds_alternative<Pairing>(value); }
};

} // namespace vx
