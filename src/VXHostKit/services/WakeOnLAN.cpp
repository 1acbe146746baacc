/*
 * Turns the host's interface list into wake targets, reads their wake setting through ethtool and
 * sends magic packets by UDP broadcast. The parameterless wakeOnNetworkEnabled and send both start
 * from localTargets, so each call works on interfaces read afresh. WakeRelayLimiter is the only
 * piece that keeps state between calls, one time stamp behind a mutex. send does not consult it,
 * so spacing the relays is up to the caller.
 */
#include "VXHostKit/services/WakeOnLAN.h"

#include <algorithm>
#include <bit>
#include <net/if_arp.h>

#include "base/MonoClock.h"
#include "base/Text.h"
#include "platform/net/UdpBroadcastSender.h"
#include "platform/process/ToolRun.h"

namespace vx {
namespace WakeOnLAN {
namespace {

// Applies to each ethtool run, so a query over several targets can take a multiple of it.
constexpr std::chrono::milliseconds kToolTimeout{2000};

// A prefix test: "enp3s0", "eth0" and "wlan0" pass, while "lo" and "veth0" do not.
bool isWakeableName(std::string_view name) {
    return name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
}

} // namespace

const std::vector<std::string>& ethtoolPaths() {
    static const std::vector<std::string> paths = {"/usr/sbin/ethtool", "/sbin/ethtool"};
    return paths;
}

std::vector<VXWakeTarget> targets(const std::vector<InterfaceEntry>& entries) {
    // Gathers what separate link and address entries say about one interface, whichever comes
    // first.
    struct Block {
        VXWakeTarget target;
        bool macSeen = false;
        bool active = false;
    };
    std::vector<Block> blocks;
    // The returned reference holds only until the next call, since push_back may move the blocks.
    auto blockOf = [&](const std::string& name) -> Block& {
        for (auto& b : blocks)
            if (b.target.interface == name) return b;
        blocks.push_back({});
        blocks.back().target.interface = name;
        return blocks.back();
    };
    for (const auto& e : entries) {
        if (!isWakeableName(e.name)) continue;
        Block& b = blockOf(e.name);
        if (e.family == InterfaceEntry::Family::link) {
            // Only the link entry decides this, and it may follow the address entry; the address
            // is therefore stored regardless and cleared further down if the interface proves
            // inactive.
            b.active = e.up && e.running;
            if (e.hardwareType == ARPHRD_ETHER && e.address.size() == 6) {
                b.target.mac = e.address;
                b.macSeen = true;
            }
        } else if (e.family == InterfaceEntry::Family::ipv4 && b.target.ipv4.empty() &&
                   e.address.size() == 4 && e.netmask.size() == 4) {
            b.target.ipv4 = e.address;
            uint32_t ones = 0;
            for (uint8_t m : e.netmask)
                ones += uint32_t(std::popcount(m));
            b.target.prefixLen = ones;
        }
    }
    std::vector<VXWakeTarget> result;
    for (auto& b : blocks) {
        if (!b.macSeen || !VXWake::isValidMAC(b.target.mac)) continue;
        // An inactive interface stays a target because its MAC is what a wake needs; only its
        // address is dropped.
        if (!b.active) {
            b.target.ipv4.clear();
            b.target.prefixLen = 0;
        }
        result.push_back(std::move(b.target));
    }
    // Sorting comes before the cut to maxTargets, so targets without an address are the first to
    // be left out.
    std::stable_sort(result.begin(), result.end(),
                     [](const VXWakeTarget& a, const VXWakeTarget& b) {
                         if (a.ipv4.empty() != b.ipv4.empty()) return !a.ipv4.empty();
                         return a.interface < b.interface;
                     });
    if (result.size() > VXWakeInfo::maxTargets) result.resize(VXWakeInfo::maxTargets);
    return result;
}

std::vector<VXWakeTarget> localTargets() {
    auto entries = readInterfaces();
    if (!entries) return {};
    return targets(*entries);
}

std::optional<bool> parseEthtool(std::string_view output) {
    std::optional<bool> result;
    size_t start = 0;
    // With <=, a final line without a newline and empty output are both handled; start then
    // becomes size + 1 and ends the loop.
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const auto f = text::fields(output.substr(start, end - start));
        // Comparing the whole first field skips "Supports Wake-on:", whose first field is
        // "Supports". A value of "ug" counts as on and "d" as off; with several such lines, one
        // that is on is enough.
        if (!f.empty() && f[0] == "Wake-on:") {
            const bool magic = f.size() >= 2 && f[1].find('g') != std::string_view::npos;
            result = result.value_or(false) || magic;
        }
        start = end + 1;
    }
    return result;
}

std::optional<bool> wakeOnNetworkEnabled(const std::vector<VXWakeTarget>& targets,
                                         const std::vector<std::string>& paths) {
    auto tool = firstExecutable(paths);
    if (!tool) return std::nullopt;
    std::optional<bool> result;
    // A target whose run or output gives no setting is skipped, so false means at least one
    // setting was read and none was on. The first one that is on ends the search and spares the
    // remaining runs.
    for (const auto& t : targets) {
        // The time limit keeps a hanging driver query from holding the caller's queue.
        auto run = runTool(*tool, {t.interface}, ToolRunOptions{kToolTimeout, false});
        if (!run) continue;
        if (auto setting = parseEthtool(text::decodeLossy(ByteSpan(run->output)))) {
            if (*setting) return true;
            result = false;
        }
    }
    return result;
}

std::optional<bool> wakeOnNetworkEnabled() {
    return wakeOnNetworkEnabled(localTargets(), ethtoolPaths());
}

std::vector<std::array<uint8_t, 4>> destinations(const std::vector<VXWakeTarget>& targets,
                                                 const std::vector<Bytes>& extraDestinations) {
    std::vector<std::array<uint8_t, 4>> list;
    auto add = [&](const std::array<uint8_t, 4>& a) {
        if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
    };
    add({255, 255, 255, 255});
    for (const auto& t : targets)
        if (auto b = t.subnetBroadcast()) add(*b);
    for (const auto& d : extraDestinations)
        if (d.size() == 4) add({d[0], d[1], d[2], d[3]});
    return list;
}

size_t send(ByteSpan mac, const std::vector<Bytes>& extraDestinations) {
    const auto packet = VXWake::magicPacket(mac);
    if (!packet) return 0;
    auto socket = UdpBroadcastSender::open();
    if (!socket) return 0;
    size_t sent = 0;
    for (const auto& to : destinations(localTargets(), extraDestinations))
        for (uint16_t port : VXWake::ports)
            if (socket->send(to, port, *packet)) ++sent;
    return sent;
}

} // namespace WakeOnLAN

bool WakeRelayLimiter::allow(uint64_t nowUs) {
    std::lock_guard guard(lock_);
    // The signed difference matters because allow() reads the clock before taking the lock: a
    // caller with a slightly older time gets a negative value and is refused, where an unsigned
    // one would wrap to a huge gap and pass. With a 5 s interval and a relay at 10,000,000, a call
    // at 14,000,000 is refused and one at 15,000,000 passes.
    if (last_ && double(int64_t(nowUs - *last_)) < interval_ * 1e6) return false;
    last_ = nowUs;
    return true;
}

bool WakeRelayLimiter::allow() {
    return allow(MonoClock::nowUs());
}

} // namespace vx
