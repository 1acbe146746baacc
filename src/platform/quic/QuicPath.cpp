/*
 * Tells which kind of link carries a connection, starting from nothing but its local socket
 * address. pathOfLocalAddress() finds the interface that holds the address through getifaddrs(),
 * then classifies it from small entries in its sysfs directory. Lookups that fail raise no error;
 * they leave the kind at other or the name empty.
 */
#include "platform/quic/QuicPath.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace vx {

std::string_view linkKindText(QuicLinkKind kind) {
    switch (kind) {
    case QuicLinkKind::wifi:
        return "wifi";
    case QuicLinkKind::wired:
        return "cabo";
    case QuicLinkKind::cellular:
        return "celular";
    case QuicLinkKind::loopback:
        return "loopback";
    case QuicLinkKind::other:
        break;
    }
    return "outro";
}

namespace {

// Reads to the end of the stream without asking for a size, as sysfs files report a nominal one.
// An empty file gives an empty string, an unopenable one nullopt.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string devType(const std::filesystem::path& dir) {
    auto uevent = readSmallFile(dir / "uevent");
    if (!uevent) return {};
    std::istringstream lines(*uevent);
    std::string line;
    while (std::getline(lines, line)) {
        // The prefix is 8 characters long, so "DEVTYPE=wlan" yields "wlan".
        if (line.starts_with("DEVTYPE=")) return line.substr(8);
    }
    return {};
}

// The name becomes one path component; a slash or ".." would lead out of the sysfs directory.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

} // namespace

QuicLinkKind linkKindOfInterface(std::string_view name, const std::filesystem::path& sysfsNet) {
    if (!isPlainName(name)) return QuicLinkKind::other;
    auto dir = sysfsNet / std::string(name);
    std::error_code ec;
    // Asked before the type file, because Wi-Fi interfaces report ARPHRD_ETHER there too and would
    // pass for wired. With `ec`, a failed check counts as absent and does not throw.
    if (std::filesystem::exists(dir / "wireless", ec) ||
        std::filesystem::exists(dir / "phy80211", ec)) {
        return QuicLinkKind::wifi;
    }
    std::string kind = devType(dir);
    if (kind == "wlan") return QuicLinkKind::wifi;
    if (kind == "wwan") return QuicLinkKind::cellular;
    auto typeText = readSmallFile(dir / "type");
    if (!typeText) return QuicLinkKind::other;
    // atoi() stops at the trailing newline; text without digits gives 0, which ends as other.
    int type = std::atoi(typeText->c_str());
    switch (type) {
    case ARPHRD_LOOPBACK:
        return QuicLinkKind::loopback;
    case ARPHRD_ETHER:
        return QuicLinkKind::wired;
#ifdef ARPHRD_RAWIP
    case ARPHRD_RAWIP:
        return QuicLinkKind::cellular;
#else
    case 519:
        return QuicLinkKind::cellular;
#endif
    default:
        return QuicLinkKind::other;
    }
}

namespace {

// Compares addresses only, not ports. A zero scope on either side matches any interface: fe80::1
// with scope 2 equals the same address with scope 0, but not with scope 3.
bool sameAddress(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
        auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        if (std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) != 0) return false;
        // Link-local addresses repeat across interfaces; the scope tells them apart.
        return !IN6_IS_ADDR_LINKLOCAL(&x->sin6_addr) || x->sin6_scope_id == 0 ||
               y->sin6_scope_id == 0 || x->sin6_scope_id == y->sin6_scope_id;
    }
    return false;
}

bool isLoopbackAddress(const sockaddr* a) {
    if (a->sa_family == AF_INET) {
        auto addr = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
        return (addr >> 24) == 127;
    }
    if (a->sa_family == AF_INET6) {
        auto* in6 = &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(in6)) return true;
        // Bytes 12 to 15 of a mapped address hold the IPv4 one.
        if (IN6_IS_ADDR_V4MAPPED(in6)) return in6->s6_addr[12] == 127;
    }
    return false;
}

} // namespace

std::optional<std::string> interfaceOfAddress(const sockaddr* address) {
    if (!address) return std::nullopt;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    // Frees the list on each return path; names are copied out before that.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
    std::optional<std::string> loopbackName;
    for (auto* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || !it->ifa_name) continue;
        if (sameAddress(it->ifa_addr, address)) return std::string(it->ifa_name);
        if ((it->ifa_flags & IFF_LOOPBACK) && !loopbackName) loopbackName = it->ifa_name;
    }
    if (isLoopbackAddress(address)) return loopbackName;
    return std::nullopt;
}

QuicPath pathOfLocalAddress(const sockaddr* local) {
    QuicPath path;
    if (auto name = interfaceOfAddress(local)) {
        path.interfaceName = *name;
        path.kind = linkKindOfInterface(*name);
    } else if (local && isLoopbackAddress(local)) {
        // No interface could be named, but the address alone proves the kind.
        path.kind = QuicLinkKind::loopback;
    }
    return path;
}

} // namespace vx
