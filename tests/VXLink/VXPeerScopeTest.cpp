/*
 * Checks how a peer's address becomes local, tailnet or other, and how that scope decides which
 * token is accepted. Address texts become 4 or 16 bytes, with IPv4-mapped addresses reduced to
 * IPv4, and are then judged by the tailnet ranges, loopback, link-local and the host's own
 * networks. Endpoints add one rule: loopback on a port listed in VXRelayedPorts counts as other.
 * That list is shared by the whole process, so the tests have to take their ports out again.
 */
#include <gtest/gtest.h>

#include "VXLink/VXPeerScope.h"
#include "VXLink/VXTokenPolicy.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using VXPeerScopes::classify;

// An ASSERT can't be used in a function that returns a value, so a bad text is reported as a
// failure and the test goes on with a default prefix.
VXNetPrefix prefix(std::string_view text) {
    auto parsed = VXNetPrefix::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(VXNetPrefix());
}

// This host's own networks in the tables below: a LAN, an IPv6 LAN, and a network inside the
// tailnet's range that the host also sits on.
const std::vector<VXNetPrefix>& ownNetworks() {
    // Built once on first use and kept until the program ends, so references and spans to it stay
    // valid in every test.
    static const std::vector<VXNetPrefix> list{
        prefix("192.168.1.10/24"), prefix("2001:db8:1::5/64"), prefix("100.100.0.1/16")};
    return list;
}

TEST(VXPeerScope, RawValuesRoundTripExactly) {
    for (auto scope : {VXPeerScope::local, VXPeerScope::tailnet, VXPeerScope::other})
        EXPECT_EQ(vxPeerScope(rawValue(scope)), scope);
    EXPECT_EQ(rawValue(VXPeerScope::tailnet), "tailnet");
    // Reading a scope neither trims spaces nor folds case.
    for (const char* bad : {"Local", " local", "local ", "", "lan"})
        EXPECT_EQ(vxPeerScope(bad), std::nullopt) << bad;
}

TEST(VXNetPrefix, ParsesAndClampsTheLength) {
    // A length out of range is moved to the nearest end, not refused: 33 becomes 32, -1 becomes 0,
    // and 200 on an IPv6 address becomes 128. A single sign before the number is allowed.
    struct Case {
        const char* text;
        const char* bytes; // hex
        int length;
    } cases[] = {
        {"10.0.0.0/8", "0a000000", 8},
        {"10.0.0.0/33", "0a000000", 32},
        {"10.0.0.0/-1", "0a000000", 0},
        {"10.0.0.0/+7", "0a000000", 7},
        {"10.0.0.0/0", "0a000000", 0},
        {"::/200", "00000000000000000000000000000000", 128},
        {"fd7a:115c:a1e0::/48", "fd7a115ca1e000000000000000000000", 48},
        // An IPv4-mapped address is an IPv4 prefix, its length clamped to 32.
        {"::ffff:10.0.0.0/104", "0a000000", 32},
        {"10.0.0.0/99999999999", "0a000000", 32},
    };
    for (const auto& c : cases) {
        auto parsed = VXNetPrefix::parse(c.text);
        // The loop dereferences the result next, so a refused text has to end the test here.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, VXNetPrefix(test::hexBytes(c.bytes), c.length)) << c.text;
        EXPECT_EQ(parsed->length, c.length) << c.text;
    }
}

TEST(VXNetPrefix, RefusesTextsThatAreNotAnAddressSlashANumber) {
    // The last text has 23 digits, too many for a 64-bit number, and is refused, while the
    // 11-digit length in the test above fits and is clamped to 32. Zones, spaces and host names
    // are refused as well.
    for (const char* bad :
         {"10.0.0.0", "10.0.0.0/", "/8", "", "/", "10.0.0.0/x", "10.0.0.0/8x", "10.0.0.0/ 8",
          "10.0.0.0/8/9", "10.0.0.0//8", "10.0.0.0/+", "10.0.0.0/--1", "10.0.0.0/+-1",
          "10.0.0.0/0x10", "example.com/8", "10.0.0/8", " 10.0.0.0/8", "fe80::1%eth0/64",
          "10.0.0.0/99999999999999999999999"}) {
        EXPECT_EQ(VXNetPrefix::parse(bad), std::nullopt) << bad;
    }
    // A NUL inside the address must not end it early.
    EXPECT_EQ(VXNetPrefix::parse(std::string_view("10.0.0.0\0junk/8", 15)), std::nullopt);
}

TEST(VXNetPrefix, ConstructorClampsAndContainsComparesOnlyTheLeadingBits) {
    // The upper limit is eight bits per byte, so 32 for these four bytes.
    EXPECT_EQ(VXNetPrefix(Bytes{1, 2, 3, 4}, 40).length, 32);
    EXPECT_EQ(VXNetPrefix(Bytes{1, 2, 3, 4}, -3).length, 0);

    struct Case {
        const char* prefix;
        const char* address;
        bool contained;
    } cases[] = {
        {"100.64.0.0/10", "100.64.0.0", true},
        {"100.64.0.0/10", "100.127.255.255", true},
        {"100.64.0.0/10", "100.128.0.0", false},
        {"100.64.0.0/10", "100.63.255.255", false},
        {"192.168.1.10/24", "192.168.1.200", true}, // the host bits of the prefix don't count
        {"192.168.1.10/24", "192.168.2.10", false},
        {"10.1.2.3/32", "10.1.2.3", true},
        {"10.1.2.3/32", "10.1.2.2", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},    // a 4-byte prefix never holds a 16-byte address
        {"::/0", "203.0.113.9", false}, // nor a 16-byte prefix a 4-byte one
        {"::/0", "2001:db8::1", true},
        {"fe80::/10", "febf:ffff::1", true},
        {"fe80::/10", "fec0::1", false},
        {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0:ffff::1", true},
        {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e1::1", false},
    };
    for (const auto& c : cases) {
        auto address = VXPeerScopes::bytes(c.address);
        ASSERT_TRUE(address.has_value()) << c.address;
        EXPECT_EQ(prefix(c.prefix).contains(*address), c.contained) << c.prefix << " " << c.address;
    }

    // A length set by hand beyond the bytes compares only the bytes there are.
    VXNetPrefix wild{Bytes{10, 0, 0, 1}, 0};
    // Assigning the field bypasses the constructor's clamp. 400 bits would mean 50 bytes where
    // there are four, so contains() has to apply a limit of its own.
    wild.length = 400;
    EXPECT_TRUE(wild.contains(Bytes{10, 0, 0, 1}));
    EXPECT_FALSE(wild.contains(Bytes{10, 0, 0, 2}));
}

TEST(VXPeerScopes, AddressTextsGiveBytesAndMappedAddressesAreUnmapped) {
    EXPECT_EQ(VXPeerScopes::bytes("192.0.2.1"), (Bytes{192, 0, 2, 1}));
    EXPECT_EQ(VXPeerScopes::bytes("::ffff:192.0.2.1"), (Bytes{192, 0, 2, 1}));
    EXPECT_EQ(VXPeerScopes::bytes("::1"), test::hexBytes("00000000000000000000000000000001"));
    // Only the exact mapped form unmaps: ::192.0.2.1 (compatible) and ::fffe:... stay IPv6.
    EXPECT_EQ(VXPeerScopes::bytes("::192.0.2.1")->size(), 16u);
    // Their size of 16 shows that the dotted ending alone does not make an address IPv4.
    EXPECT_EQ(VXPeerScopes::bytes("::fffe:192.0.2.1")->size(), 16u);
    for (const char* bad : {"", "localhost", "example.com", "192.0.2", "192.0.2.256", "1.2.3.4 ",
                            "[::1]", "fe80::1%eth0", "::1::2"})
        EXPECT_EQ(VXPeerScopes::bytes(bad), std::nullopt) << bad;
    // Far longer than any address text, so the length alone has to lead to a refusal and not to a
    // cut-off copy being parsed.
    EXPECT_EQ(VXPeerScopes::bytes(std::string(200, '1')), std::nullopt);
    // Bytes that are not a 16-byte mapped address come back unchanged, even when their length fits
    // no address family.
    EXPECT_EQ(VXPeerScopes::unmapped(Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
}

TEST(VXPeerScopes, ClassifiesHostTexts) {
    struct Case {
        const char* host;
        VXPeerScope scope;
    } cases[] = {
        // IPv4
        {"192.168.1.77", VXPeerScope::local},
        {"192.168.2.1", VXPeerScope::other},
        {"8.8.8.8", VXPeerScope::other},
        {"100.100.1.2", VXPeerScope::tailnet}, // also on-link: the tailnet wins
        {"100.64.0.1", VXPeerScope::tailnet},
        {"100.127.255.255", VXPeerScope::tailnet},
        {"100.128.0.1", VXPeerScope::other},
        {"127.0.0.1", VXPeerScope::local},
        {"127.200.1.1", VXPeerScope::local},
        {"169.254.10.1", VXPeerScope::local},
        // IPv6
        {"2001:db8:1::99", VXPeerScope::local},
        {"2001:db8:2::1", VXPeerScope::other},
        {"fd7a:115c:a1e0::1", VXPeerScope::tailnet},
        {"fd7a:115c:a1e1::1", VXPeerScope::other},
        {"::1", VXPeerScope::local},
        {"::2", VXPeerScope::other},
        {"fe80::1", VXPeerScope::local},
        {"febf::1", VXPeerScope::local},
        {"fec0::1", VXPeerScope::other},
        // IPv4-mapped IPv6 is judged as IPv4
        {"::ffff:100.100.1.2", VXPeerScope::tailnet},
        {"::ffff:192.168.1.77", VXPeerScope::local},
        {"::ffff:127.0.0.1", VXPeerScope::local},
        {"::ffff:8.8.8.8", VXPeerScope::other},
        // brackets, zones, white space
        {"[fe80::1%en0]", VXPeerScope::local},
        {"[::1]", VXPeerScope::local},
        {"fe80::1%eth0", VXPeerScope::local},
        {"[192.168.1.77]", VXPeerScope::local},
        {"  192.168.1.77\t\n", VXPeerScope::local},
        {"[2001:db8:2::1%wlan0]", VXPeerScope::other},
        // names and junk are other
        {"localhost", VXPeerScope::other},
        {"mac.local", VXPeerScope::other},
        {"", VXPeerScope::other},
        {"   ", VXPeerScope::other},
        {"[]", VXPeerScope::other},
        {"[fe80::1", VXPeerScope::other},
        {"192.168.1.777", VXPeerScope::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify(std::string_view(c.host), ownNetworks()), c.scope) << c.host;
}

TEST(VXPeerScopes, LoopbackAndLinkLocalAreLocalWithoutAnyOwnNetwork) {
    const std::vector<VXNetPrefix> none;
    for (const char* host : {"127.0.0.1", "::1", "169.254.10.1", "fe80::1", "::ffff:127.0.0.1"})
        EXPECT_EQ(classify(VXPeerScopes::bytes(host).value(), none), VXPeerScope::local) << host;
    // This address is local in the table above only because of the host's own /24; with no
    // networks given it falls to other.
    EXPECT_EQ(classify(VXPeerScopes::bytes("192.168.1.77").value(), none), VXPeerScope::other);
    // The byte rule unmaps by itself, so raw mapped bytes are judged as IPv4.
    EXPECT_EQ(classify(test::hexBytes("00000000000000000000ffff64640102"), none),
              VXPeerScope::tailnet);
}

// Keeps a port in the process-wide set for the life of a test only.
struct RelayedPort {
    // A copy of this guard would remove the port when it is destroyed, while the first one still
    // needs it, so guards are not to be copied.
    explicit RelayedPort(uint16_t port) : port(port) { VXRelayedPorts::insert(port); }
    ~RelayedPort() { VXRelayedPorts::remove(port); }
    uint16_t port;
};

TEST(VXPeerScopes, ClassifiesEndpointsAndRelayedLoopbackPortsAreOther) {
    RelayedPort relayed(40001);
    EXPECT_TRUE(VXRelayedPorts::contains(40001));
    // The neighbouring port stays out of the set, so the cases below can compare loopback with and
    // without a listed port.
    EXPECT_FALSE(VXRelayedPorts::contains(40002));

    struct Case {
        NetEndpoint endpoint;
        VXPeerScope scope;
    } cases[] = {
        {NetEndpoint::hostPort("192.168.1.77", 5000), VXPeerScope::local},
        {NetEndpoint::hostPort("192.168.1.77", 40001), VXPeerScope::local},
        {NetEndpoint::hostPort("8.8.8.8", 443), VXPeerScope::other},
        {NetEndpoint::hostPort("::ffff:100.100.1.2", 1), VXPeerScope::tailnet},
        {NetEndpoint::hostPort("fe80::1%eth0", 443), VXPeerScope::local},
        {NetEndpoint::hostPort("127.0.0.1", 40002), VXPeerScope::local},
        {NetEndpoint::hostPort("127.0.0.1", 40001), VXPeerScope::other},
        {NetEndpoint::hostPort("127.9.9.9", 40001), VXPeerScope::other},
        {NetEndpoint::hostPort("::1", 40001), VXPeerScope::other},
        {NetEndpoint::hostPort("::ffff:127.0.0.1", 40001), VXPeerScope::other},
        {NetEndpoint::hostPort("localhost", 40002), VXPeerScope::other},
        {NetEndpoint::hostPort("mac.example.com", 443), VXPeerScope::other},
        {NetEndpoint::hostPort("1.2.3.4%eth0", 443), VXPeerScope::other},
        {NetEndpoint::service("Sala"), VXPeerScope::other},
        {NetEndpoint::unixPath("/tmp/vx.sock"), VXPeerScope::other},
    };
    for (const auto& c : cases) {
        std::span<const VXNetPrefix> own = ownNetworks();
        EXPECT_EQ(classify(c.endpoint, own), c.scope) << c.endpoint.host << " " << c.endpoint.port;
    }
}

TEST(VXRelayedPorts, HoldsEachPortOnceUntilRemoved) {
    // Counts are compared with this starting value because the set belongs to the process and may
    // already hold ports.
    const size_t before = VXRelayedPorts::count();
    {
        RelayedPort a(40011);
        // The guard has already inserted this port. A repeated insert adds nothing, so with 40012
        // the count rises by two, not three.
        VXRelayedPorts::insert(40011);
        RelayedPort b(40012);
        EXPECT_EQ(VXRelayedPorts::count(), before + 2);
        EXPECT_EQ(
            classify(NetEndpoint::hostPort("127.0.0.1", 40012), std::span<const VXNetPrefix>()),
            VXPeerScope::other);
    }
    // Each guard removes its port once, and that is enough for 40011 although it was inserted
    // twice: the set keeps no count per port.
    EXPECT_EQ(VXRelayedPorts::count(), before);
    EXPECT_FALSE(VXRelayedPorts::contains(40011));
    // The same endpoint that was other inside the block is local again, so the answer follows the
    // set as it is at the time of the call.
    EXPECT_EQ(classify(NetEndpoint::hostPort("127.0.0.1", 40012), std::span<const VXNetPrefix>()),
              VXPeerScope::local);
}

TEST(VXTokenPolicy, AcceptsEachTokenOnlyFromItsScopes) {
    // The first field is the token accepted from local peers only, the second the one accepted
    // from every scope.
    const VXTokenPolicy lanOnly{"lan-secret", ""};
    const VXTokenPolicy remoteOnly = VXTokenPolicy::any("remote-secret");
    const VXTokenPolicy both{"lan", "rem"};
    const VXTokenPolicy none{};
    const VXTokenPolicy emptyLan{"", std::nullopt};
    // The accented letter is not folded to a plain one, so "ola" does not match.
    const VXTokenPolicy accented{"olá", std::nullopt};
    using enum VXPeerScope;
    struct Case {
        // Held by reference, so the policies above have to outlive the table.
        const VXTokenPolicy& policy;
        const char* token;
        VXPeerScope scope;
        bool accepted;
    } cases[] = {
        {lanOnly, "lan-secret", local, true},
        {lanOnly, "lan-secret", tailnet, false},
        {lanOnly, "lan-secret", other, false},
        {lanOnly, "", local, false}, // the empty remote token is never accepted
        {lanOnly, "lan-secreT", local, false},
        {remoteOnly, "remote-secret", local, true},
        {remoteOnly, "remote-secret", tailnet, true},
        {remoteOnly, "remote-secret", other, true},
        {remoteOnly, "remote-secreT", other, false},  // differs in its last byte
        {remoteOnly, "Remote-secret", other, false},  // differs in its first byte
        {remoteOnly, "remote-secret!", other, false}, // longer
        {remoteOnly, "remote-secre", other, false},   // shorter
        {remoteOnly, "", other, false},
        {both, "rem", other, true},
        {both, "lan", local, true},
        {both, "lan", tailnet, false},
        {both, "rem", local, true},
        {none, "", local, false},
        {emptyLan, "", local, false},
        {accented, "olá", local, true},
        {accented, "ola", local, false},
    };
    // A local peer may use either token, so with both set "rem" passes from local too, while "lan"
    // fails from the tailnet.
    for (const auto& c : cases)
        EXPECT_EQ(c.policy.accepts(c.token, c.scope), c.accepted)
            << "token '" << c.token << "' from " << rawValue(c.scope);
    // any() sets only the token for every scope and leaves the local one unset.
    EXPECT_EQ(remoteOnly, VXTokenPolicy(std::nullopt, "remote-secret"));
}

} // namespace
} // namespace vx
