/*
 * Reads the host's interface addresses and sorts them into tailnet and local-network groups.
 * interfaceAddresses takes the system's list, and the two filters work on any such list without
 * asking the system again. The groups never overlap, since one requires a tunnel interface and the
 * other rules it out; an address may belong to neither.
 */
#include "VXLink/VXTailnet.h"

#include <algorithm>

#include "VXLink/VXPeerScope.h"
#include "platform/net/InterfaceList.h"

namespace vx {
namespace {

bool insideAny(ByteSpan address, const std::vector<VXNetPrefix>& prefixes) {
    const Bytes plain = VXPeerScopes::unmapped(address);
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const VXNetPrefix& p) { return p.contains(plain); });
}

} // namespace

std::optional<VXInterfaceAddress> VXInterfaceAddress::parse(std::string interface,
                                                            std::string address) {
    auto bytes = VXPeerScopes::bytes(address);
    if (!bytes) return std::nullopt;
    return VXInterfaceAddress(std::move(interface), std::move(address), std::move(*bytes));
}

namespace VXTailnet {

std::vector<VXInterfaceAddress> interfaceAddresses() {
    std::vector<VXInterfaceAddress> result;
    auto entries = readInterfaces();
    if (!entries) return result;
    for (auto& e : *entries) {
        if (!e.up || e.family == InterfaceEntry::Family::link || e.numericHost.empty()) continue;
        // Cuts the zone, so "fe80::1%eth0" becomes "fe80::1"; without a "%" find returns npos and
        // the whole text is kept.
        std::string text = e.numericHost.substr(0, e.numericHost.find('%'));
        auto bytes = VXPeerScopes::bytes(text);
        if (!bytes) continue;
        result.emplace_back(std::move(e.name), std::move(text), std::move(*bytes));
    }
    return result;
}

std::vector<VXInterfaceAddress> addresses(const std::vector<VXInterfaceAddress>& in) {
    std::vector<VXInterfaceAddress> result;
    for (const auto& a : in)
        if (VXPeerScopes::isTunnelInterface(a.interface) &&
            insideAny(a.bytes, VXPeerScopes::tailnet()))
            result.push_back(a);
    return result;
}

// A tunnel address outside the tailnet ranges, such as one of another VPN, is dropped here and by
// addresses alike. The "lo" test goes by name prefix, and the range tests catch local-only
// addresses on other interfaces.
std::vector<VXInterfaceAddress> lanAddresses(const std::vector<VXInterfaceAddress>& in) {
    std::vector<VXInterfaceAddress> result;
    for (const auto& a : in)
        if (!VXPeerScopes::isTunnelInterface(a.interface) && !a.interface.starts_with("lo") &&
            !insideAny(a.bytes, VXPeerScopes::alwaysLocal()) &&
            !insideAny(a.bytes, VXPeerScopes::tailnet()))
            result.push_back(a);
    return result;
}

bool isActiveHere() {
    // Reads the interfaces anew on each call, so the answer follows a tunnel going up or down. An
    // unreadable list counts as not active.
    return !addresses(interfaceAddresses()).empty();
}

} // namespace VXTailnet
} // namespace vx
