#pragma once
// This host's own addresses, and the two groups a device may reach it by: addresses on the local
// network, and addresses inside the tailnet (its ranges, on a tunnel interface).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.h"

namespace vx {

/// One address of one interface.
struct VXInterfaceAddress {
    /// The interface name as the system gives it (eth0, tailscale0, lo).
    std::string interface;
    /// The numeric text of the address, without a "%zone" suffix.
    std::string address;
    /// 4 bytes for IPv4, 16 for IPv6; an IPv4-mapped IPv6 address is held as its 4 IPv4 bytes.
    Bytes bytes;

    VXInterfaceAddress() = default;
    VXInterfaceAddress(std::string interface, std::string address, Bytes bytes)
        : interface(std::move(interface)), address(std::move(address)), bytes(std::move(bytes)) {}
    /// The bytes of a numeric address text; nothing when the text is not an IP address.
    static std::optional<VXInterfaceAddress> parse(std::string interface, std::string address);

    bool isIPv4() const { return bytes.size() == 4; }
    bool operator==(const VXInterfaceAddress&) const = default;
};

namespace VXPeerScopes {

/// Whether the interface carries a tunnel (a VPN, the tailnet) rather than a network this host
/// sits on, by its name: "utun", "ipsec", "ppp", "gif", "stf", "tun", "tap", "wg", "tailscale".
bool isTunnelInterface(std::string_view name);

} // namespace VXPeerScopes

namespace VXTailnet {

/// The addresses of every interface that is up, IPv4 and IPv6 only, in the system's order,
/// loopback and link-local ones included; empty when the list cannot be read.
std::vector<VXInterfaceAddress> interfaceAddresses();
/// Those on a tunnel interface that lie inside a tailnet range, order kept.
std::vector<VXInterfaceAddress> addresses(const std::vector<VXInterfaceAddress>& in);
/// Those neither on a tunnel nor a loopback interface, nor loopback, link-local or inside a
/// tailnet range, order kept.
std::vector<VXInterfaceAddress> lanAddresses(const std::vector<VXInterfaceAddress>& in);
/// Whether this host has at least one tailnet address now.
bool isActiveHere();

} // namespace VXTailnet

} // namespace vx
