#pragma once
// Wake-on-LAN: the rules for MAC addresses, the magic packet and the directed broadcast of a
// subnet; the host's wakeable interfaces (sent unasked as field 26 of a host message, and kept
// as JSON); and the device's request (method 25) that asks an awake host to wake another machine
// on its network.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VXWire/frame/Proto.h"
#include "base/Bytes.h"

namespace vx {

namespace VXWake {

/// UDP destination ports of the magic packet, in the order they are tried.
inline constexpr std::array<uint16_t, 2> ports = {9, 7};
inline constexpr size_t magicPacketLength = 102;

/// Exactly 6 bytes, not all 0x00, not all 0xFF, not a group address (bit 0 of the first byte)
/// and not 02:00:00:00:00:00, the placeholder some systems report for a hidden address.
bool isValidMAC(ByteSpan mac);

/// Six 0xFF bytes, then the MAC 16 times; nothing for an invalid MAC.
std::optional<Bytes> magicPacket(ByteSpan mac);

/// The address with every host bit set, in network order; nothing unless the address has 4
/// bytes and 8 <= prefixLen <= 30 (a /31 or /32 has no broadcast to aim at).
std::optional<std::array<uint8_t, 4>> subnetBroadcast(ByteSpan ipv4, uint32_t prefixLen);

/// The device's relay request: the request identifier, then method 25 holding the MAC.
Bytes relayRequest(uint64_t requestID, ByteSpan mac);

/// The MAC of a relay request's body, as the host's request parser reads it: field 1 when it
/// is length-delimited and a valid MAC, otherwise nothing.
std::optional<Bytes> readRelayRequest(const ProtoMessage& body);

} // namespace VXWake

/// One wakeable network interface of the host.
struct VXWakeTarget {
    static constexpr size_t maxInterfaceBytes = 16;

    /// 6 bytes in a valid target.
    Bytes mac;
    /// The interface name, at most 16 bytes of UTF-8.
    std::string interface;
    /// Empty, or 4 bytes in network order.
    Bytes ipv4;
    /// At most 32.
    uint32_t prefixLen = 0;

    std::optional<std::array<uint8_t, 4>> subnetBroadcast() const {
        return VXWake::subnetBroadcast(ipv4, prefixLen);
    }

    /// {"mac": [numbers], "interface": text, "ipv4": [numbers], "prefixLen": number}.
    nlohmann::json json() const;
    /// Every key is required and must hold its type (bytes as numbers 0 to 255); nothing
    /// otherwise. The values are not checked for validity.
    static std::optional<VXWakeTarget> fromJSON(const nlohmann::json& json);

    bool operator==(const VXWakeTarget&) const = default;
};

/// The host's wakeable interfaces and whether it wakes for network access.
struct VXWakeInfo {
    static constexpr size_t maxTargets = 8;

    std::vector<VXWakeTarget> targets;
    bool wakeOnNetwork = false;

    /// At most 8 targets, each with a valid MAC, an IPv4 address of 0 or 4 bytes, a prefix of at
    /// most 32 and an interface name of at most 16 bytes. No target at all is valid.
    bool isValid() const;

    /// The whole host message.
    Bytes rpcResponse() const;
    /// The information of a whole host message; nothing when anything in it does not parse,
    /// there are more than 8 targets, or the result is not valid.
    static std::optional<VXWakeInfo> parse(ByteSpan rpcResponse);

    /// {"targets": [targets], "wakeOnNetwork": boolean}.
    nlohmann::json json() const;
    /// Every key is required and must hold its type; nothing otherwise. No validity test.
    static std::optional<VXWakeInfo> fromJSON(const nlohmann::json& json);

    bool operator==(const VXWakeInfo&) const = default;
};

} // namespace vx
