#pragma once
// Where a peer's address lies: on one of this host's own networks (local), inside the tailnet's
// address ranges, or elsewhere. The scope decides which shared token a peer may use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "VXWire/rendezvous/VXSocketAddress.h"
#include "base/Bytes.h"
#include "base/NetEndpoint.h"

namespace vx {

enum class VXPeerScope : uint8_t { local, tailnet, other };

/// "local", "tailnet", "other".
std::string_view rawValue(VXPeerScope scope);
/// The scope of exactly one of the three raw texts; nothing for any other text.
std::optional<VXPeerScope> vxPeerScope(std::string_view raw);

/// An IPv4 (4 bytes) or IPv6 (16 bytes) prefix. The bits after `length` may hold anything, so an
/// interface's own address serves as the prefix bytes.
struct VXNetPrefix {
    Bytes bytes;
    /// Leading bits that count, 0 ... 8 * bytes.size().
    int length = 0;

    VXNetPrefix() = default;
    /// Keeps the bytes and clamps the length into 0 ... 8 * bytes.size().
    VXNetPrefix(Bytes bytes, int length);

    /// "address/bits": a numeric address, then a decimal bit count with an optional sign, clamped
    /// like the constructor ("10.0.0.0/33" is /32, "10.0.0.0/-1" is /0). An IPv4-mapped IPv6
    /// address gives a 4-byte prefix. Nothing for any other text.
    static std::optional<VXNetPrefix> parse(std::string_view text);

    /// Whether the first `length` bits of the address equal the prefix's. An address of the
    /// other family (another byte count) is never contained.
    bool contains(ByteSpan address) const;

    bool operator==(const VXNetPrefix&) const = default;
};

namespace VXPeerScopes {

/// The tailnet's address ranges: 100.64.0.0/10 and fd7a:115c:a1e0::/48.
const std::vector<VXNetPrefix>& tailnet();
/// Local whatever the interfaces are: loopback and link-local ranges of both families.
const std::vector<VXNetPrefix>& alwaysLocal();
/// 127.0.0.0/8 and ::1/128.
const std::vector<VXNetPrefix>& loopback();

/// The 4 bytes of a numeric IPv4 text, or the 16 bytes of a numeric IPv6 text passed through
/// `unmapped`; nothing for anything else (host names, zones, surrounding white space).
std::optional<Bytes> bytes(std::string_view text);

/// The last 4 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); any other bytes unchanged.
Bytes unmapped(ByteSpan address);

/// The address of a host-and-port endpoint whose host is numeric (an IPv6 zone suffix is
/// ignored), unmapped; nothing for names and for every other kind of endpoint.
std::optional<Bytes> address(const NetEndpoint& endpoint);

/// The prefixes of this host's own networks, read from the interface list on every call: every
/// address with a netmask of an interface that is up and is not a tunnel. Empty when the list
/// cannot be read.
std::vector<VXNetPrefix> localPrefixes();

/// The scope of address bytes, with `onLink` as this host's own networks. The tailnet ranges win
/// over the on-link list; loopback and link-local addresses are always local.
VXPeerScope classify(ByteSpan address, std::span<const VXNetPrefix> onLink);

/// The scope of a peer endpoint: `other` for names, services and socket paths, and for a
/// loopback address whose port carries relayed traffic (`VXRelayedPorts`); otherwise the byte
/// rule with `onLink`, or with `localPrefixes()` when absent.
VXPeerScope classify(const NetEndpoint& endpoint,
                     std::optional<std::span<const VXNetPrefix>> onLink = std::nullopt);

/// The same for a peer's numeric address and port.
VXPeerScope classify(const VXSocketAddress& address,
                     std::optional<std::span<const VXNetPrefix>> onLink = std::nullopt);

/// The scope of a host text: trimmed, one pair of surrounding brackets removed and an IPv6 zone
/// ("%eth0") cut off, then the byte rule with `onLink` or `localPrefixes()`; `other` when the
/// text is not a numeric address.
VXPeerScope classify(std::string_view host,
                     std::optional<std::span<const VXNetPrefix>> onLink = std::nullopt);

} // namespace VXPeerScopes

/// The local ports of the loopback sockets through which a relay hands traffic to the QUIC
/// server. One set for the whole process, safe to use from any thread.
namespace VXRelayedPorts {

void insert(uint16_t port);
void remove(uint16_t port);
bool contains(uint16_t port);
size_t count();

} // namespace VXRelayedPorts

} // namespace vx
