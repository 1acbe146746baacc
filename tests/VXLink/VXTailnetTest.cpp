// This host's addresses sorted into tailnet and local-network ones: the rules on a table of
// addresses, and the real interface list of a network namespace the test builds, checked against
// what `ip` reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "VXLink/VXTailnet.h"
#include "support/NetNamespace.h"

namespace vx {
namespace {

// Gives the same "interface address" form as the listing from ip, in the order of the input, so
// both sides compare as plain strings.
std::vector<std::string> texts(const std::vector<VXInterfaceAddress>& list) {
    std::vector<std::string> out;
    for (const auto& a : list)
        out.push_back(a.interface + " " + a.address);
    return out;
}

// Text that does not parse is recorded as a failure and replaced by an empty address, so the test
// goes on instead of reading an empty optional.
VXInterfaceAddress at(const char* interface, const char* address) {
    auto a = VXInterfaceAddress::parse(interface, address);
    EXPECT_TRUE(a) << address;
    return a.value_or(VXInterfaceAddress{});
}

TEST(VXTailnet, SortsAddressesIntoTailnetAndLocalNetwork) {
    struct Case {
        const char* interface;
        const char* address;
        bool tailnet;
        bool lan;
    };
    const Case cases[] = {
        {"utun3", "100.100.1.2", true, false},
        {"en0", "100.100.1.2", false, false}, // a tailnet range, but not on a tunnel
        {"utun5", "fd7a:115c:a1e0::1234", true, false},
        {"utun5", "fd7a:115c:a1e1::1", false, false}, // outside the /48
        {"tailscale0", "100.101.102.103", true, false},
        {"tailscale0", "fd7a:115c:a1e0::1234", true, false},
        {"en0", "192.168.1.20", false, true},
        {"eth0", "2001:db8::20", false, true},
        {"en0", "169.254.3.4", false, false},
        {"en0", "fe80::1", false, false},
        {"lo0", "127.0.0.1", false, false},
        {"lo", "::1", false, false},
        {"utun2", "10.0.0.5", false, false}, // a VPN
        {"tun0", "10.8.0.2", false, false},
        {"wg0", "10.66.0.1", false, false},
        {"bridge100", "192.168.64.1", false, true},
        {"docker0", "172.17.0.1", false, true},
        {"en0", "::ffff:100.64.0.1", false, false}, // mapped: still a tailnet range
        {"utun1", "::ffff:100.64.0.1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.interface) + " " + c.address);
        // A list of one turns the size of each result into a yes or no for that address.
        const std::vector<VXInterfaceAddress> one{at(c.interface, c.address)};
        EXPECT_EQ(VXTailnet::addresses(one).size(), c.tailnet ? 1u : 0u);
        EXPECT_EQ(VXTailnet::lanAddresses(one).size(), c.lan ? 1u : 0u);
    }

    // Order is kept.
    const std::vector<VXInterfaceAddress> mixed{
        at("en0", "192.168.1.20"), at("utun1", "100.64.0.9"), at("en1", "10.0.0.4"),
        at("utun1", "fd7a:115c:a1e0::9"), at("lo0", "127.0.0.1")};
    // The loopback entry drops out of both lists; the other four split two and two.
    EXPECT_EQ(texts(VXTailnet::addresses(mixed)),
              (std::vector<std::string>{"utun1 100.64.0.9", "utun1 fd7a:115c:a1e0::9"}));
    EXPECT_EQ(texts(VXTailnet::lanAddresses(mixed)),
              (std::vector<std::string>{"en0 192.168.1.20", "en1 10.0.0.4"}));
}

TEST(VXTailnet, InterfaceAddressFromText) {
    EXPECT_FALSE(VXInterfaceAddress::parse("en0", "studio.local"));
    EXPECT_FALSE(VXInterfaceAddress::parse("en0", "fe80::1%en0"));
    auto mapped = VXInterfaceAddress::parse("en0", "::ffff:10.0.0.1");
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->isIPv4());
    EXPECT_EQ(mapped->bytes, (Bytes{10, 0, 0, 1}));
    EXPECT_EQ(mapped->address, "::ffff:10.0.0.1");
    auto v6 = VXInterfaceAddress::parse("en0", "fd7a:115c:a1e0::1");
    ASSERT_TRUE(v6);
    EXPECT_FALSE(v6->isIPv4());
    EXPECT_EQ(v6->bytes.size(), 16u);
}

// enp3s0 a LAN, wlan0 a Wi-Fi, docker0 a bridge, tailscale0 the tailnet, tun0 a VPN, eth1 down.
constexpr const char* kInterfaces = R"(
mk() { ip link add "$1" type dummy 2>/dev/null || ip link add "$1" type bridge 2>/dev/null ||
       ip link add "$1" type ifb; }
mk enp3s0
ip addr add 192.168.50.10/24 dev enp3s0
ip addr add 2001:db8:50::10/64 dev enp3s0 nodad
ip link set enp3s0 up
mk wlan0
ip addr add 10.20.30.40/16 dev wlan0
ip link set wlan0 up
ip link add docker0 type bridge 2>/dev/null || mk docker0
ip addr add 172.17.0.1/16 dev docker0
ip link set docker0 up
mk tailscale0
ip addr add 100.101.102.103/32 dev tailscale0
ip addr add fd7a:115c:a1e0::1234/128 dev tailscale0 nodad
ip link set tailscale0 up
ip tuntap add dev tun0 mode tun 2>/dev/null || mk tun0
ip addr add 10.8.0.2/24 dev tun0
ip link set tun0 up
mk eth1
ip addr add 172.16.5.5/24 dev eth1
)";

// What `ip` lists for the links that are up, one "interface address" line each.
constexpr const char* kIpListing =
    R"sh(ip -j addr | jq -r '.[] | select(.flags | index("UP")) | .ifname as $n | )sh"
    R"sh(.addr_info[] | "\($n) \(.local)"')sh";

TEST(VXTailnet, ListsTheAddressesOfUpInterfacesLikeIp) {
    // The callback asserts nothing. It returns one text whose lines each start with a kind, such
    // as "mine" or "lan", and the checks run on that text afterwards.
    const auto run = test::runInNetworkNamespace(kInterfaces, [] {
        std::string report;
        for (const auto& line : texts(VXTailnet::interfaceAddresses()))
            report += "mine " + line + "\n";
        for (const auto& line : texts(VXTailnet::addresses(VXTailnet::interfaceAddresses())))
            report += "tailnet " + line + "\n";
        for (const auto& line : texts(VXTailnet::lanAddresses(VXTailnet::interfaceAddresses())))
            report += "lan " + line + "\n";
        report += std::string("active ") + (VXTailnet::isActiveHere() ? "yes" : "no") + "\n";
        auto ip = test::shellOutput(kIpListing);
        // Read back below, this line puts the single entry "failed" into the ip list, so the
        // comparison with mine fails and the trace shows why.
        if (!ip) return report + "ip failed\n";
        std::istringstream lines(*ip);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) report += "ip " + line + "\n";
        return report;
    });
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    ASSERT_TRUE(run.completed) << run.report;
    SCOPED_TRACE(run.report);

    std::vector<std::string> mine, ip, tailnet, lan;
    std::istringstream lines(run.report);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        const std::string kind = line.substr(0, space), rest = line.substr(space + 1);
        if (kind == "mine")
            mine.push_back(rest);
        else if (kind == "ip")
            ip.push_back(rest);
        else if (kind == "tailnet")
            tailnet.push_back(rest);
        else if (kind == "lan")
            lan.push_back(rest);
    }
    // Without this, two empty lists would pass as equal.
    ASSERT_FALSE(ip.empty());
    // The two sources may list interfaces in different orders, so only the contents are compared.
    std::sort(mine.begin(), mine.end());
    std::sort(ip.begin(), ip.end());
    EXPECT_EQ(mine, ip);
    // eth1 has an address but was never set up. Checking it by name does not depend on the UP
    // filter in the ip listing.
    EXPECT_EQ(std::count_if(mine.begin(), mine.end(),
                            [](const std::string& s) { return s.starts_with("eth1 "); }),
              0);

    // Not sorted first, so this also fixes the order: the IPv4 address before the IPv6 one.
    EXPECT_EQ(tailnet, (std::vector<std::string>{"tailscale0 100.101.102.103",
                                                 "tailscale0 fd7a:115c:a1e0::1234"}));
    // Link-local IPv6 addresses may or may not have been made by now; they never count.
    std::sort(lan.begin(), lan.end());
    EXPECT_EQ(lan, (std::vector<std::string>{"docker0 172.17.0.1", "enp3s0 192.168.50.10",
                                             "enp3s0 2001:db8:50::10", "wlan0 10.20.30.40"}));
    EXPECT_NE(run.report.find("active yes"), std::string::npos);
}

} // namespace
} // namespace vx
