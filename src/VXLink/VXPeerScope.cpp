/*
 * Decides a peer's scope by comparing its address bytes with lists of prefixes. Texts, endpoints
 * and socket addresses are first reduced to 4 or 16 plain bytes, with IPv4-mapped IPv6 folded to
 * IPv4, so that one byte rule serves them all. The overloads that know a port ask VXRelayedPorts
 * before that rule, because a relayed peer shows up with a loopback address. The on-link networks
 * come from the caller or are read from the interfaces for that call. The set of relayed ports is
 * the only state that changes, and a mutex guards it.
 */
#include "VXLink/VXPeerScope.h"

#include "VXLink/VXTailnet.h"

#include "VXWire/rendezvous/VXSocketAddress.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>

namespace vx {

std::string_view rawValue(VXPeerScope scope) {
    switch (scope) {
    case VXPeerScope::local:
        return "local";
    case VXPeerScope::tailnet:
        return "tailnet";
    case VXPeerScope::other:
        break;
    }
    return "other";
}

std::optional<VXPeerScope> vxPeerScope(std::string_view raw) {
    // Comparing with rawValue keeps the two directions in step, but a new scope must also be added
    // to this list or its text will not parse.
    for (auto scope : {VXPeerScope::local, VXPeerScope::tailnet, VXPeerScope::other})
        if (raw == rawValue(scope)) return scope;
    return std::nullopt;
}

VXNetPrefix::VXNetPrefix(Bytes bytes_, int length_) : bytes(std::move(bytes_)) {
    // The byte count is capped at 1024 before the multiplication, so the product is at most 8192
    // and fits an int whatever the size of the bytes.
    length = std::clamp(length_, 0, int(std::min<size_t>(bytes.size(), 1024) * 8));
}

std::optional<VXNetPrefix> VXNetPrefix::parse(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view addressText = text.substr(0, slash);
    std::string_view bitsText = text.substr(slash + 1);
    if (addressText.empty() || bitsText.empty()) return std::nullopt;

    // from_chars takes no sign for an unsigned type, so one sign is removed by hand. A second one,
    // as in "+-8", then fails the parse.
    bool negative = false;
    if (bitsText.front() == '+' || bitsText.front() == '-') {
        negative = bitsText.front() == '-';
        bitsText.remove_prefix(1);
    }
    if (bitsText.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), magnitude);
    if (ec != std::errc() || end != bitsText.data() + bitsText.size()) return std::nullopt;
    // A count is a 64-bit integer; any that fits clamps, a longer one is not a count.
    if (magnitude > uint64_t(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
    // Capping before the cast keeps the value inside an int. 1024 is still above the 128 bits of
    // an IPv6 address, so the constructor clamps to the same length as it would without the cap.
    const int bits = int(std::min<uint64_t>(magnitude, 1024));

    auto address = VXPeerScopes::bytes(addressText);
    if (!address) return std::nullopt;
    return VXNetPrefix(std::move(*address), negative ? -bits : bits);
}

bool VXNetPrefix::contains(ByteSpan address) const {
    if (address.size() != bytes.size()) return false;
    // The fields are public: never trust `length` to fit the bytes.
    int remaining = std::clamp(length, 0, int(std::min<size_t>(bytes.size(), 1024) * 8));
    size_t i = 0;
    for (; remaining >= 8; remaining -= 8, ++i)
        if (address[i] != bytes[i]) return false;
    // This return also guards the read below: after a full-length prefix such as a /32, i equals
    // the byte count and address[i] would lie past the end.
    if (remaining == 0) return true;
    const uint8_t mask = uint8_t(0xFF << (8 - remaining));
    return (address[i] & mask) == (bytes[i] & mask);
}

namespace VXPeerScopes {
namespace {

// Dereferences each parse result unchecked, so it may be given only literals that are known to
// parse.
std::vector<VXNetPrefix> prefixList(std::initializer_list<std::string_view> texts) {
    std::vector<VXNetPrefix> list;
    for (auto text : texts)
        list.push_back(*VXNetPrefix::parse(text));
    return list;
}

bool insideAny(ByteSpan address, std::span<const VXNetPrefix> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const VXNetPrefix& p) { return p.contains(address); });
}

// The address bytes of a socket address of either family, or an empty span.
ByteSpan socketAddressBytes(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return {reinterpret_cast<const uint8_t*>(&in->sin_addr), 4};
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        return {reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16};
    }
    return {};
}

// Interfaces whose addresses belong to a tunnel, not to a network this host sits on. "utun",
// "ipsec", "ppp", "gif" and "stf" are the names such interfaces carry on other systems; "tun",
// "tap", "wg" and "tailscale" are the Linux VPN interfaces (OpenVPN-style tun/tap, WireGuard,
// the tailnet's own). A VPN's subnet must never make its peers count as the local network.
constexpr std::string_view kTunnelInterfacePrefixes[] = {
    "utun", "ipsec", "ppp", "gif", "stf", "tun", "tap", "wg", "tailscale",
};

} // namespace

bool isTunnelInterface(std::string_view name) {
    // Matching the start of the name covers numbered interfaces such as "tun0" or "wg1", and also
    // any longer name that begins the same way.
    return std::any_of(std::begin(kTunnelInterfacePrefixes), std::end(kTunnelInterfacePrefixes),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

const std::vector<VXNetPrefix>& tailnet() {
    static const auto list = prefixList({"100.64.0.0/10", "fd7a:115c:a1e0::/48"});
    return list;
}

const std::vector<VXNetPrefix>& alwaysLocal() {
    static const auto list = prefixList({"127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10"});
    return list;
}

const std::vector<VXNetPrefix>& loopback() {
    static const auto list = prefixList({"127.0.0.0/8", "::1/128"});
    return list;
}

std::optional<Bytes> bytes(std::string_view text) {
    auto ip = VXSocketAddress::parseIP(text);
    if (!ip) return std::nullopt;
    return ip->size() == 16 ? unmapped(*ip) : std::move(*ip);
}

Bytes unmapped(ByteSpan address) {
    static constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (address.size() == 16 && std::equal(address.begin(), address.begin() + 12, mappedPrefix))
        return Bytes(address.begin() + 12, address.end());
    return Bytes(address.begin(), address.end());
}

std::optional<Bytes> address(const NetEndpoint& endpoint) {
    if (endpoint.kind != NetEndpoint::Kind::hostPort) return std::nullopt;
    std::string_view host = endpoint.host;
    if (auto parsed = bytes(host)) return parsed;
    // A scoped IPv6 address ("fe80::1%eth0") is still an address; the zone names only the
    // interface it was reached through.
    const size_t zone = host.find('%');
    if (zone == std::string_view::npos) return std::nullopt;
    auto parsed = bytes(host.substr(0, zone));
    if (!parsed || host.substr(0, zone).find(':') == std::string_view::npos) return std::nullopt;
    return parsed;
}

std::vector<VXNetPrefix> localPrefixes() {
    std::vector<VXNetPrefix> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!(entry->ifa_flags & IFF_UP) || !entry->ifa_name) continue;
        if (isTunnelInterface(entry->ifa_name)) continue;
        if (!entry->ifa_addr || !entry->ifa_netmask) continue;
        // The span points into the list from getifaddrs, so the bytes are copied into the result
        // before freeifaddrs releases it.
        const ByteSpan addressBytes = socketAddressBytes(entry->ifa_addr);
        if (addressBytes.empty()) continue;
        // The netmask's family field is not always filled in; read it as the address's family.
        ByteSpan maskBytes;
        if (entry->ifa_addr->sa_family == AF_INET)
            maskBytes = {reinterpret_cast<const uint8_t*>(
                             &reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr),
                         4};
        else
            maskBytes = {reinterpret_cast<const uint8_t*>(
                             &reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask)->sin6_addr),
                         16};
        int ones = 0;
        for (uint8_t b : maskBytes)
            ones += std::popcount(b);
        // A /0 prefix contains every address of its family, so keeping it would make each such
        // peer count as local.
        if (ones == 0) continue;
        result.emplace_back(Bytes(addressBytes.begin(), addressBytes.end()), ones);
    }
    freeifaddrs(list);
    return result;
}

VXPeerScope classify(ByteSpan address, std::span<const VXNetPrefix> onLink) {
    const Bytes plain = unmapped(address);
    if (insideAny(plain, tailnet())) return VXPeerScope::tailnet;
    if (insideAny(plain, alwaysLocal())) return VXPeerScope::local;
    if (insideAny(plain, onLink)) return VXPeerScope::local;
    return VXPeerScope::other;
}

namespace {

VXPeerScope classifyWith(ByteSpan address, std::optional<std::span<const VXNetPrefix>> onLink) {
    // An empty list is not the same as an absent one: it means no on-link networks, and the
    // interfaces are not read.
    if (onLink) return classify(address, *onLink);
    const auto own = localPrefixes();
    return classify(address, own);
}

} // namespace

VXPeerScope classify(const NetEndpoint& endpoint,
                     std::optional<std::span<const VXNetPrefix>> onLink) {
    const auto peer = address(endpoint);
    if (!peer) return VXPeerScope::other;
    if (insideAny(*peer, loopback()) && VXRelayedPorts::contains(endpoint.port))
        return VXPeerScope::other;
    return classifyWith(*peer, onLink);
}

VXPeerScope classify(const VXSocketAddress& address,
                     std::optional<std::span<const VXNetPrefix>> onLink) {
    const Bytes peer = unmapped(address.ip());
    if (insideAny(peer, loopback()) && VXRelayedPorts::contains(address.port()))
        return VXPeerScope::other;
    return classifyWith(peer, onLink);
}

VXPeerScope classify(std::string_view host, std::optional<std::span<const VXNetPrefix>> onLink) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const size_t first = host.find_first_not_of(space);
    if (first == std::string_view::npos) return VXPeerScope::other;
    host = host.substr(first, host.find_last_not_of(space) - first + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));
    const auto peer = bytes(host);
    if (!peer) return VXPeerScope::other;
    return classifyWith(*peer, onLink);
}

} // namespace VXPeerScopes

namespace VXRelayedPorts {
namespace {

struct PortSet {
    std::mutex lock;
    std::set<uint16_t> ports;
};

// The static is built on first use, which the language makes thread-safe; after that each access
// takes the lock.
PortSet& shared() {
    static PortSet set;
    return set;
}

} // namespace

void insert(uint16_t port) {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    // Ports are not counted: inserting one twice and removing it once leaves it out of the set.
    s.ports.insert(port);
}

void remove(uint16_t port) {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    s.ports.erase(port);
}

bool contains(uint16_t port) {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    return s.ports.contains(port);
}

size_t count() {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    return s.ports.size();
}

} // namespace VXRelayedPorts

} // namespace vx
