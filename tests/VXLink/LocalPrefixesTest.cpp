// The host's own networks, read from a network namespace that the test builds: a LAN, a Wi-Fi
// and several tunnel interfaces, one interface down.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "VXLink/VXPeerScope.h"
#include "base/Hex.h"
#include "support/NetNamespace.h"

namespace vx {
namespace {

// Prefers a dummy interface; where the kernel has none, an empty bridge or an ifb device is an
// interface that can be up and carry addresses just as well.
constexpr const char* kBuildInterfaces = R"(
set -e
mk() { ip link add "$1" type dummy 2>/dev/null || ip link add "$1" type bridge 2>/dev/null ||
       ip link add "$1" type ifb; }
mk enp3s0
ip addr add 192.168.50.10/24 dev enp3s0
ip addr add 2001:db8:50::10/64 dev enp3s0 nodad
ip addr add 198.51.100.1/0 dev enp3s0
ip link set enp3s0 up
mk wlan0
ip addr add 10.20.30.40/16 dev wlan0
ip link set wlan0 up
ip tuntap add dev tun0 mode tun 2>/dev/null || mk tun0
ip addr add 10.8.0.2/24 dev tun0
ip link set tun0 up
mk wg0
ip addr add 10.66.0.1/24 dev wg0
ip link set wg0 up
mk tailscale0
ip addr add 100.101.102.103/32 dev tailscale0
ip addr add fd7a:115c:a1e0::1234/128 dev tailscale0 nodad
ip link set tailscale0 up
mk eth1
ip addr add 172.16.5.5/24 dev eth1
)";

const char* const kHosts[] = {
    "192.168.50.99", "10.20.99.1",   "2001:db8:50::99", "10.8.0.5", "10.66.0.7",
    "172.16.5.9",    "198.51.100.7", "100.101.102.1",   "8.8.8.8",  "::1",
};

std::string readPrefixesAndScopes() {
    std::string report;
    for (const auto& p : VXPeerScopes::localPrefixes())
        report += "prefix " + hex(p.bytes) + " " + std::to_string(p.length) + "\n";
    for (const char* host : kHosts)
        report += std::string("scope ") + host + " " +
                  std::string(rawValue(VXPeerScopes::classify(std::string_view(host)))) + "\n";
    report +=
        std::string("scope endpoint ") +
        std::string(rawValue(VXPeerScopes::classify(NetEndpoint::hostPort("192.168.50.99", 443)))) +
        "\n";
    return report;
}

TEST(LocalPrefixes, ReadsUpInterfacesOfTheHostButNoTunnels) {
    const auto run = test::runInNetworkNamespace(kBuildInterfaces, readPrefixesAndScopes);
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    ASSERT_TRUE(run.completed) << run.report;
    const std::string& report = run.report;

    std::set<std::string> v4, v6;
    int linkLocal = 0;
    std::map<std::string, std::string> scopes;
    std::istringstream lines(report);
    for (std::string kind, a, b; lines >> kind >> a >> b;) {
        if (kind == "scope") {
            scopes[a] = b;
        } else if (a.size() == 8) {
            v4.insert(a + "/" + b);
        } else if (a.starts_with("fe80")) {
            EXPECT_EQ(b, "64") << a;
            ++linkLocal;
        } else {
            v6.insert(a + "/" + b);
        }
    }
    SCOPED_TRACE(report);
    // lo, the LAN and the Wi-Fi; not the tunnels, not the interface that is down, not the /0.
    EXPECT_EQ(v4, (std::set<std::string>{"7f000001/8", "c0a8320a/24", "0a141e28/16"}));
    EXPECT_EQ(v6, (std::set<std::string>{"00000000000000000000000000000001/128",
                                         "20010db8005000000000000000000010/64"}));
    EXPECT_LE(linkLocal, 2); // the LAN's and the Wi-Fi's own, when the kernel made them

    const std::map<std::string, std::string> expected{
        {"192.168.50.99", "local"}, {"10.20.99.1", "local"},      {"2001:db8:50::99", "local"},
        {"10.8.0.5", "other"},      {"10.66.0.7", "other"},       {"172.16.5.9", "other"},
        {"198.51.100.7", "other"},  {"100.101.102.1", "tailnet"}, {"8.8.8.8", "other"},
        {"::1", "local"},           {"endpoint", "local"},
    };
    EXPECT_EQ(scopes, expected);
}

} // namespace
} // namespace vx
