// Wake-on-LAN on the host's side: which interfaces are wakeable, the ethtool reader, where a
// relayed packet goes, the relay limiter, and, inside a network namespace only, the packets
// that really go out.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <net/if_arp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "VXHostKit/services/WakeOnLAN.h"
#include "base/Hex.h"
#include "support/DatagramCatcher.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

// Builds a link-layer entry, where address holds the MAC. The defaults describe an Ethernet card
// that is up with a carrier, so a call spells out just what departs from that.
InterfaceEntry link(const std::string& name, Bytes mac, bool up = true, bool running = true,
                    uint16_t type = ARPHRD_ETHER) {
    InterfaceEntry e;
    e.name = name;
    e.family = InterfaceEntry::Family::link;
    e.up = up;
    e.running = running;
    e.address = std::move(mac);
    e.hardwareType = type;
    return e;
}

// The entry is marked up and running whatever the matching link says. A target's state therefore
// has to come from the link entry: below, wlp2s0 has an IPv4 entry that is up but a link that is
// down, and is expected as inactive.
InterfaceEntry ipv4(const std::string& name, Bytes address, Bytes mask) {
    InterfaceEntry e;
    e.name = name;
    e.family = InterfaceEntry::Family::ipv4;
    e.up = true;
    e.running = true;
    e.address = std::move(address);
    e.netmask = std::move(mask);
    return e;
}

// The leading 0x02 marks a locally administered address and leaves the group bit clear, so these
// count as ordinary unicast MACs.
Bytes mac(uint8_t last) {
    return Bytes{0x02, 0x11, 0x22, 0x33, 0x44, last};
}

// One line per target. A target without an address keeps the space and the slash, as in "enp3s0
// 021122334402 /0", so a lost address shows up in the comparison.
std::string describe(const std::vector<VXWakeTarget>& targets) {
    std::string out;
    for (const auto& t : targets) {
        out += t.interface + " " + hex(t.mac) + " ";
        for (size_t i = 0; i < t.ipv4.size(); ++i)
            out += (i ? "." : "") + std::to_string(t.ipv4[i]);
        out += "/" + std::to_string(t.prefixLen) + "\n";
    }
    return out;
}

TEST(WakeOnLAN, TargetsFromInterfaces) {
    const Bytes mask24{255, 255, 255, 0};
    const std::vector<InterfaceEntry> entries{
        link("lo", Bytes(6, 0), true, true, ARPHRD_LOOPBACK),
        link("eth0", mac(1)),
        link("enp3s0", mac(2), true, false), // up without a carrier: inactive
        link("wlan0", mac(3)),
        link("bridge0", mac(4)),
        link("docker0", mac(5)),
        link("en9", Bytes{0, 0, 0, 0, 0, 0}),
        link("en8", Bytes(6, 0xFF)),
        link("en7", Bytes{0x01, 0x00, 0x5e, 0, 0, 1}), // multicast
        link("en6", Bytes{0x02, 0, 0, 0, 0, 0}),
        link("eth5", mac(6), true, true, ARPHRD_INFINIBAND),
        link("wlp2s0", mac(7), false, false),
        ipv4("lo", {127, 0, 0, 1}, {255, 0, 0, 0}),
        ipv4("eth0", {192, 168, 1, 20}, mask24),
        ipv4("eth0", {10, 0, 0, 1}, {255, 0, 0, 0}), // a second address is ignored
        ipv4("enp3s0", {192, 168, 2, 20}, mask24),
        ipv4("wlan0", {10, 20, 30, 40}, {255, 255, 0, 0}),
        ipv4("bridge0", {192, 168, 64, 1}, mask24),
        ipv4("wlp2s0", {10, 9, 9, 9}, mask24),
    };
    EXPECT_EQ(describe(WakeOnLAN::targets(entries)), "eth0 021122334401 192.168.1.20/24\n"
                                                     "wlan0 021122334403 10.20.30.40/16\n"
                                                     "enp3s0 021122334402 /0\n"
                                                     "wlp2s0 021122334407 /0\n");
}

TEST(WakeOnLAN, TenInterfacesGiveEightAddressedFirst) {
    std::vector<InterfaceEntry> entries;
    // Added from eth9 down to eth0, so the ascending names expected below cannot come from the
    // input order. Even numbers have a carrier, odd ones do not.
    for (int i = 9; i >= 0; --i)
        entries.push_back(link("eth" + std::to_string(i), mac(uint8_t(i + 1)), true, i % 2 == 0));
    for (int i = 0; i < 10; ++i)
        entries.push_back(
            ipv4("eth" + std::to_string(i), {10, 0, uint8_t(i), 1}, {255, 255, 255, 0}));
    const auto targets = WakeOnLAN::targets(entries);
    std::vector<std::string> names;
    for (const auto& t : targets)
        names.push_back(t.interface + (t.ipv4.empty() ? "" : "+"));
    // The "+" marks a target that kept its address. Five active links fill the first places and
    // leave three of the eight for the inactive ones: eth1, eth3 and eth5 get in, eth7 and eth9
    // are cut.
    EXPECT_EQ(names, (std::vector<std::string>{"eth0+", "eth2+", "eth4+", "eth6+", "eth8+", "eth1",
                                               "eth3", "eth5"}));
}

TEST(WakeOnLAN, ReadsTheWakeOnLineOfEthtool) {
    struct Case {
        const char* output;
        std::optional<bool> expected;
    };
    // A g anywhere among the letters means on, so "pumbg" is true. A line with no letters is off,
    // while output without the line is unknown. With d followed by g the answer is on.
    const Case cases[] = {
        {"Settings for eth0:\n\tSupports Wake-on: pumbg\n\tWake-on: g\n\tLink detected: yes\n",
         true},
        {"Settings for eth0:\n\tSupports Wake-on: pumbg\n\tWake-on: d\n", false},
        {"\tWake-on: pumbg\n", true},
        {"\tWake-on:\n", false},
        {"\tSupports Wake-on: g\n", std::nullopt}, // what the card could do, not what it does
        {"Settings for eth0:\n\tLink detected: yes\n", std::nullopt},
        {"Wake-on: d\nWake-on: g", true},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WakeOnLAN::parseEthtool(c.output), c.expected) << c.output;
}

TEST(WakeOnLAN, WakeSettingAcrossTargets) {
    test::TempDir dir;
    const auto tool = (dir / "ethtool").string();
    // The stream is a temporary that closes at the end of this statement. The script must not be
    // open for writing when it is run, or Linux refuses to execute it. It picks its answer by the
    // first argument, the interface name. The exec in the hang case replaces the shell with sleep,
    // so stopping the process leaves no child behind.
    std::ofstream(tool)
        << "#!/bin/sh\ncase \"$1\" in\n"
           "  eth0) printf '\\tSupports Wake-on: g\\n\\tWake-on: d\\n' ;;\n"
           "  eth1) printf '\\tWake-on: umbg\\n' ;;\n"
           "  eth2) echo 'Cannot get wake-on-lan settings: Operation not permitted' ;;\n"
           "  hang) exec sleep 30 ;;\nesac\n";
    ::chmod(tool.c_str(), 0755);
    // The MAC is the same for each target because the script looks at the name alone.
    auto target = [](const char* name) {
        VXWakeTarget t;
        t.interface = name;
        t.mac = mac(1);
        return t;
    };
    // The first path does not exist, so an answer shows that the search went on to the second.
    const std::vector<std::string> paths{(dir / "missing").string(), tool};
    // One enabled card is enough: eth0 says off, eth1 says on, and the result is on.
    EXPECT_EQ(WakeOnLAN::wakeOnNetworkEnabled({target("eth0"), target("eth1")}, paths), true);
    // A definite off outweighs an unknown. The result is unknown when no target gives an answer,
    // as in the next three checks.
    EXPECT_EQ(WakeOnLAN::wakeOnNetworkEnabled({target("eth0"), target("eth2")}, paths), false);
    EXPECT_EQ(WakeOnLAN::wakeOnNetworkEnabled({target("eth2")}, paths), std::nullopt);
    EXPECT_EQ(WakeOnLAN::wakeOnNetworkEnabled({}, paths), std::nullopt);
    EXPECT_EQ(WakeOnLAN::wakeOnNetworkEnabled({target("eth1")}, {(dir / "missing").string()}),
              std::nullopt);
    // A hanging query ends at the 2 s limit and counts as unknown.
    const auto start = std::chrono::steady_clock::now();
    // The result is eth0's off, so the targets after a hanging one are still asked.
    EXPECT_EQ(WakeOnLAN::wakeOnNetworkEnabled({target("hang"), target("eth0")}, paths), false);
    // Leaves slack above the limit for a slow machine, yet stays far below the script's 30 s
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WakeOnLAN, DestinationsOnceEachInOrder) {
    VXWakeTarget a;
    a.interface = "eth0";
    a.mac = mac(1);
    a.ipv4 = {192, 168, 1, 20};
    a.prefixLen = 24;
    VXWakeTarget b = a;
    b.interface = "eth1";
    b.ipv4 = {10, 0, 0, 1};
    b.prefixLen = 31; // no broadcast
    VXWakeTarget c = a;
    c.interface = "eth2";
    c.ipv4 = {};
    c.prefixLen = 0;
    using A = std::array<uint8_t, 4>;
    EXPECT_EQ(WakeOnLAN::destinations({a, b, c},
                                      {Bytes{192, 168, 1, 255}, Bytes(16, 1), Bytes{10, 1, 1, 1},
                                       Bytes{255, 255, 255, 255}, Bytes{10, 1, 1, 1}, Bytes{1, 2}}),
              (std::vector<A>{{255, 255, 255, 255}, {192, 168, 1, 255}, {10, 1, 1, 1}}));
    // Without targets or extra addresses there is still one place to send to.
    EXPECT_EQ(WakeOnLAN::destinations({}, {}), (std::vector<A>{{255, 255, 255, 255}}));
}

TEST(WakeOnLAN, InvalidMACSendsNothing) {
    // The destination is usable here, so the zero count is due to the MAC alone. The next call has
    // a MAC of the wrong length.
    EXPECT_EQ(WakeOnLAN::send(Bytes{0, 0, 0, 0, 0, 0}, {Bytes{127, 0, 0, 1}}), 0u);
    EXPECT_EQ(WakeOnLAN::send(Bytes{1, 2, 3}, {}), 0u);
}

TEST(WakeRelayLimiter, OnePerInterval) {
    WakeRelayLimiter limiter(3.0);
    EXPECT_EQ(limiter.interval(), 3.0);
    // Times are in microseconds: the interval of 3.0 s is 3'000'000 of them.
    const uint64_t t = 1'000'000'000;
    EXPECT_TRUE(limiter.allow(t));
    EXPECT_FALSE(limiter.allow(t + 2'900'000));
    EXPECT_TRUE(limiter.allow(t + 3'000'000)); // the refused call did not move the window
    // The window now starts at t + 3'000'000. The next call comes 2'999'999 after that and is
    // refused; the one at exactly 3'000'000 passes.
    EXPECT_FALSE(limiter.allow(t + 3'000'000));
    EXPECT_FALSE(limiter.allow(t + 5'999'999));
    EXPECT_TRUE(limiter.allow(t + 6'000'000));

    // Without an argument the limiter takes the time itself, and two calls in a row fall well
    // within 3 s.
    WakeRelayLimiter live(3.0);
    EXPECT_TRUE(live.allow());
    EXPECT_FALSE(live.allow());
}

// A link that can carry a MAC of the test's choice and has a carrier when up: a dummy link, or
// one end of a veth pair (its peer, up, is named "x" and the link's name: never a target).
constexpr const char* kMakeLink =
    "mk() { ip link add \"$1\" type dummy 2>/dev/null || { ip link add \"$1\" type veth peer "
    "name \"x$1\" && ip link set \"x$1\" up; }; }\n";

// Only ever inside a namespace of the test's own: the packets go to broadcast addresses.
TEST(WakeOnLAN, RelaysToEveryBroadcastAddressInANamespace) {
    const auto run = test::runInNetworkNamespace(
        std::string(kMakeLink) + "mk eth0\n"
                                 "ip link set eth0 address 02:aa:bb:cc:dd:01\n"
                                 "ip addr add 192.168.77.1/24 dev eth0\n"
                                 "ip link set eth0 up\n"
                                 "ip route add default dev eth0\n",
        []() -> std::string {
            // Must listen before anything is sent, because UDP keeps nothing for a socket that is
            // not open yet.
            test::DatagramCatcher catcher({9, 7});
            if (!catcher.ok()) return "no listener";
            std::string report = "targets " + describe(WakeOnLAN::localTargets());
            const Bytes target{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
            // The own address arrives here; the duplicate of the subnet broadcast and the IPv6
            // destination are left out.
            const size_t sent = WakeOnLAN::send(
                target, {Bytes{192, 168, 77, 1}, Bytes{192, 168, 77, 255}, Bytes(16, 0)});
            report += "sent " + std::to_string(sent) + "\n";
            report += catcher.receive(6);
            // Where the wakeonlan program is installed, its packet is caught as well and compared
            // with ours.
            if (test::haveProgram("wakeonlan")) {
                test::shellOutput("wakeonlan -i 127.0.0.1 -p 9 02:11:22:33:44:55 >/dev/null");
                report += "reference " + catcher.receive(1);
            }
            return report;
        });
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    ASSERT_TRUE(run.completed) << run.report;
    SCOPED_TRACE(run.report);

    // Six FF bytes and the MAC sixteen times: 6 + 16 * 6 = 102 bytes, written as hex.
    const std::string packet = "ffffffffffff" + test::repeat("021122334455", 16);
    std::vector<std::string> lines;
    std::istringstream in(run.report);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // One line for the targets, one for the count and six for the datagrams. Stops here on a
    // shorter report, as the indexing below would run past the end.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "targets eth0 02aabbccdd01 192.168.77.1/24");
    EXPECT_EQ(lines[1], "sent 6");
    const std::vector<std::string> expected{
        "9 255.255.255.255 " + packet, "7 255.255.255.255 " + packet, "9 192.168.77.255 " + packet,
        "7 192.168.77.255 " + packet,  "9 192.168.77.1 " + packet,    "7 192.168.77.1 " + packet,
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 8), expected);
    if (lines.size() > 8) {
        EXPECT_EQ(lines[8], "reference 9 127.0.0.1 " + packet);
    }
}

TEST(WakeOnLAN, LocalTargetsInANamespace) {
    // The kernel refuses group (multicast) addresses on a link: those are left to the table.
    std::string script = kMakeLink;
    // eth0, eth3, eth6 and eth9 get an address and are brought up. eth1 is up without an address,
    // and the rest stay down. The single digit that ends the MAC limits this to ten links.
    for (int i = 0; i < 10; ++i) {
        const std::string name = "eth" + std::to_string(i);
        script += "mk " + name + "\nip link set " + name + " address 02:00:00:00:01:0" +
                  std::to_string(i) + "\n";
        if (i % 3 == 0)
            script += "ip addr add 10.0." + std::to_string(i) + ".1/24 dev " + name + "\n";
        if (i % 3 == 0 || i == 1) script += "ip link set " + name + " up\n";
    }
    // If the kernel offers no bridge type, an ordinary link gets the bridge's name. It is expected
    // to be left out either way.
    script += "ip link add br0 type bridge 2>/dev/null || mk br0\nip link set br0 up\n";
    const auto run =
        test::runInNetworkNamespace(script, [] { return describe(WakeOnLAN::localTargets()); });
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    ASSERT_TRUE(run.completed) << run.report;
    // The four addressed links come first and four others fill the list up to eight, so eth7 and
    // eth8 are cut. eth1 gains nothing from being up, since it has no address.
    EXPECT_EQ(run.report, "eth0 020000000100 10.0.0.1/24\n"
                          "eth3 020000000103 10.0.3.1/24\n"
                          "eth6 020000000106 10.0.6.1/24\n"
                          "eth9 020000000109 10.0.9.1/24\n"
                          "eth1 020000000101 /0\n"
                          "eth2 020000000102 /0\n"
                          "eth4 020000000104 /0\n"
                          "eth5 020000000105 /0\n");
}

} // namespace
} // namespace vx
