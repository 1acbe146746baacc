#pragma once
// This host's network interfaces and their addresses, as the kernel lists them (getifaddrs):
// one entry per address, in the kernel's order, link-layer entries included.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"

namespace vx {

struct InterfaceEntry {
    enum class Family : uint8_t { ipv4, ipv6, link };

    std::string name;
    Family family = Family::ipv4;
    /// IFF_UP: switched on.
    bool up = false;
    /// IFF_RUNNING: up with a working link (carrier).
    bool running = false;
    /// IPv4: 4 bytes, IPv6: 16 bytes, link: the hardware address (6 bytes for Ethernet).
    Bytes address;
    /// IPv4 and IPv6: the netmask of the same length, or empty when the kernel gives none.
    Bytes netmask;
    /// IPv4 and IPv6: the numeric text of the address, with a "%zone" for scoped IPv6 addresses;
    /// empty when it could not be written.
    std::string numericHost;
    /// Link entries: the ARPHRD_ hardware type (1 for Ethernet).
    uint16_t hardwareType = 0;
};

/// Every address of every interface (entries without an address, and of other families, left
/// out); nothing when the list cannot be read.
std::optional<std::vector<InterfaceEntry>> readInterfaces();

} // namespace vx
