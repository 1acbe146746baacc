#pragma once
// Wake-on-LAN on the host's side: which of its own interfaces could be woken, whether waking by
// magic packet is switched on (ethtool's "Wake-on" setting), and relaying a magic packet for a
// device to every broadcast address of the host's networks. WakeRelayLimiter keeps relayed
// requests a few seconds apart.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VXWire/records/VXWake.h"
#include "base/Bytes.h"
#include "platform/net/InterfaceList.h"

namespace vx {

namespace WakeOnLAN {

/// Where ethtool may be installed, tried in this order.
const std::vector<std::string>& ethtoolPaths();

/// The wakeable interfaces of this host, at most 8; empty when the interfaces cannot be read.
std::vector<VXWakeTarget> localTargets();
/// The targets among interface entries: Ethernet and Wi-Fi interfaces ("en", "eth", "wl") with
/// a valid MAC; an active one (up and running) with its first IPv4 address and prefix length.
/// Those with an address first, each group by name; at most 8.
std::vector<VXWakeTarget> targets(const std::vector<InterfaceEntry>& entries);

/// Whether any target wakes on a magic packet; nothing when no target's setting could be read
/// (no ethtool, no target, or no rights to read it).
std::optional<bool> wakeOnNetworkEnabled();
std::optional<bool> wakeOnNetworkEnabled(const std::vector<VXWakeTarget>& targets,
                                         const std::vector<std::string>& ethtoolPaths);
/// The setting in one interface's ethtool output: its "Wake-on:" line holds "g" (magic
/// packet) or not; nothing without such a line. "Supports Wake-on:" does not count.
std::optional<bool> parseEthtool(std::string_view output);

/// Where a relayed packet goes: 255.255.255.255, the subnet broadcast of every target that has
/// one, then the extra destinations; exact duplicates once, the first staying. Only 4-byte
/// destinations are kept.
std::vector<std::array<uint8_t, 4>> destinations(const std::vector<VXWakeTarget>& targets,
                                                 const std::vector<Bytes>& extraDestinations);

/// Sends the magic packet of `mac` to every destination on port 9, then 7; the number of
/// datagrams that went out whole. 0 for an invalid MAC (nothing is opened).
size_t send(ByteSpan mac, const std::vector<Bytes>& extraDestinations);

} // namespace WakeOnLAN

/// At most one relay per interval. Times are of a steady clock (MonoClock microseconds): a
/// wall-clock step backwards must not shut relaying off.
class WakeRelayLimiter {
public:
    explicit WakeRelayLimiter(double intervalSeconds) : interval_(intervalSeconds) {}
    double interval() const { return interval_; }
    /// Whether a relay may go ahead now; a refused call does not move the window.
    bool allow(uint64_t nowUs);
    bool allow();

private:
    std::mutex lock_;
    std::optional<uint64_t> last_;
    const double interval_;
};

} // namespace vx
