#pragma once
// What kind of network link a connection uses, told from the interface that holds its local
// address (Linux sysfs).

#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

enum class QuicLinkKind { wifi, wired, cellular, loopback, other };

/// The link's own words for a kind: "wifi", "cabo", "celular", "loopback", "outro".
std::string_view linkKindText(QuicLinkKind kind);

/// The network path of a connection as far as the host can tell: the interface of its local
/// address and that interface's kind.
struct QuicPath {
    QuicLinkKind kind = QuicLinkKind::other;
    std::string interfaceName; // empty when no interface holds the address

    bool operator==(const QuicPath&) const = default;
};

/// The kind of a network interface from its sysfs entry under `sysfsNet`: wireless (a
/// "wireless" or "phy80211" entry, or DEVTYPE=wlan) is wifi, DEVTYPE=wwan or a raw-IP device is
/// cellular, ARPHRD_LOOPBACK is loopback, ARPHRD_ETHER is wired, anything else other.
QuicLinkKind linkKindOfInterface(std::string_view name,
                                 const std::filesystem::path& sysfsNet = "/sys/class/net");

/// The name of the interface that holds `address` (IPv4 or IPv6); a loopback address without an
/// exact match belongs to the loopback interface.
std::optional<std::string> interfaceOfAddress(const sockaddr* address);

/// The path of a connection whose local address is `local`.
QuicPath pathOfLocalAddress(const sockaddr* local);

} // namespace vx
