/*
 * Tests waking a sleeping machine over the network: which MAC addresses qualify, the magic packet,
 * the subnet broadcast address, the relay request, and the list of wake targets as protobuf and as
 * JSON. Where an independent tool is at hand (wakeonlan, Python's ipaddress) its output is
 * compared with ours, and the test is skipped if the tool is not installed. Encoding and validity
 * are separate steps here: invalid values can be encoded, and parsing from the wire refuses them,
 * whereas the JSON form checks types and number ranges but not validity.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "VXWire/frame/Proto.h"
#include "VXWire/records/VXWake.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

// Just strips the colons, so a text with five or seven groups, or none, yields that many bytes and
// can serve as a bad address.
Bytes mac(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ':') compact.push_back(c);
    return test::hexBytes(compact);
}

TEST(VXWake, ValidMACs) {
    // An address needs six bytes and a clear lowest bit in the first one, which marks multicast
    // and broadcast when set. Two values are refused although that bit is clear: all zeros, and
    // 02:00:00:00:00:00, whose neighbour ending in 01 is accepted.
    const std::pair<const char*, bool> cases[] = {
        {"00:11:22:aa:bb:cc", true},     {"02:00:00:00:00:01", true},
        {"fe:ff:ff:ff:ff:ff", true}, // locally administered unicast
        {"02:00:00:00:00:00", false},    {"00:00:00:00:00:00", false},
        {"ff:ff:ff:ff:ff:ff", false},    {"01:00:5e:00:00:01", false}, // IPv4 multicast
        {"33:33:00:00:00:01", false},                                  // IPv6 multicast
        {"03:00:00:00:00:00", false},    {"00:11:22:aa:bb", false},
        {"00:11:22:aa:bb:cc:dd", false}, {"", false},
    };
    for (auto [text, valid] : cases)
        EXPECT_EQ(VXWake::isValidMAC(mac(text)), valid) << text;
}

TEST(VXWake, MagicPacketLayout) {
    Bytes m = mac("00:11:22:aa:bb:cc");
    auto packet = VXWake::magicPacket(m);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 102u);
    EXPECT_EQ(hex(ByteSpan(*packet).first(6)), "ffffffffffff");
    // Six bytes of ff are followed by the address 16 times: 6 + 16 * 6 = 102.
    for (size_t at = 6; at < 102; at += 6)
        EXPECT_EQ(hex(ByteSpan(*packet).subspan(at, 6)), "001122aabbcc") << at;
    EXPECT_FALSE(VXWake::magicPacket(mac("01:00:5e:00:00:01")));
    EXPECT_FALSE(VXWake::magicPacket(mac("00:11:22:aa:bb")));
}

/// A UDP socket on 127.0.0.1 with an ephemeral port.
class LoopbackReceiver {
public:
    // Port 0 in the zeroed address lets the kernel pick a free one, so parallel runs do not
    // collide. The number is known only after bind, which is why getsockname follows it and
    // overwrites addr.
    LoopbackReceiver() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            ADD_FAILURE() << "cannot bind a loopback UDP socket";
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackReceiver() {
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }

    /// The next datagram, waiting at most `timeoutMs`; empty when none came.
    Bytes receive(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout (0) and an error (-1) both end as an empty result, so a lost datagram shows up
        // as a failed comparison and not as a hang in recv.
        if (poll(&p, 1, timeoutMs) != 1) return {};
        Bytes buffer(2048);
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? size_t(n) : 0);
        return buffer;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST(VXWake, MagicPacketIsWhatWakeonlanSends) {
    if (!test::haveProgram("wakeonlan")) GTEST_SKIP() << "wakeonlan is not installed";
    for (const char* text : {"02:1a:2b:3c:4d:5e", "00:11:22:aa:bb:cc"}) {
        // The socket must be bound before the tool runs: the kernel then queues the datagram until
        // receive asks for it. A new receiver for each address keeps an earlier packet from being
        // taken for a later one.
        LoopbackReceiver receiver;
        auto result = test::run(
            fmt::format("wakeonlan -i 127.0.0.1 -p {} {} >/dev/null", receiver.port(), text));
        ASSERT_EQ(result.status, 0);
        Bytes sent = receiver.receive(5000);
        auto ours = VXWake::magicPacket(mac(text));
        ASSERT_TRUE(ours);
        EXPECT_EQ(hex(sent), hex(*ours)) << text;
    }
}

TEST(VXWake, SubnetBroadcast) {
    struct Case {
        const char* address;
        uint32_t prefix;
        const char* broadcast; // nullptr: nothing
    };
    // The broadcast address has all host bits set: with /30 two bits are free, so .5 lies in .4 to
    // .7 and gives .7. Prefixes 8 to 30 are answered, and the address must be four bytes long, so
    // the 16-byte one gives nothing.
    const Case cases[] = {
        {"c0a80114", 24, "c0a801ff"}, // 192.168.1.20/24 -> 192.168.1.255
        {"0a000007", 8, "0affffff"},  // 10.0.0.7/8 -> 10.255.255.255
        {"ac100504", 12, "ac1fffff"}, // 172.16.5.4/12 -> 172.31.255.255
        {"c0a80105", 30, "c0a80107"}, // 192.168.1.5/30 -> 192.168.1.7
        {"c0a80105", 29, "c0a80107"},
        {"c0a801ff", 23, "c0a801ff"},
        {"0a000007", 7, nullptr},
        {"0a000007", 31, nullptr},
        {"0a000007", 32, nullptr},
        {"0a000007", 0, nullptr},
        {"0a0000", 24, nullptr},
        {"fe800000000000000000000000000001", 24, nullptr},
        {"", 24, nullptr},
    };
    for (const Case& c : cases) {
        auto result = VXWake::subnetBroadcast(test::hexBytes(c.address), c.prefix);
        // Putting the word "nothing" on both sides compares a missing result with a missing
        // expectation, and keeps a null pointer out of the string.
        EXPECT_EQ(result ? hex(*result) : "nothing", c.broadcast ? c.broadcast : "nothing")
            << c.address << "/" << c.prefix;
    }
}

// Python's ipaddress module, which nobody here wrote, for every prefix we answer.
TEST(VXWake, SubnetBroadcastAgreesWithPythonForEveryPrefix) {
    if (!test::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    // strict=False lets ip_network accept addresses with host bits set, as these have. The range
    // stops before 31, so it covers the prefixes 8 to 30.
    const char* script = "import ipaddress, sys\n"
                         "for a in ('192.168.37.130', '10.200.3.77', '172.31.254.1'):\n"
                         "    for p in range(8, 31):\n"
                         "        n = ipaddress.ip_network(f'{a}/{p}', strict=False)\n"
                         "        print(a, p, n.broadcast_address)\n";
    auto result = test::run("/usr/bin/python3 -", script);
    ASSERT_EQ(result.status, 0);
    std::istringstream lines(result.out);
    std::string address, expected;
    uint32_t prefix;
    int count = 0;
    while (lines >> address >> prefix >> expected) {
        in_addr a{}, b{};
        ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &a), 1);
        ASSERT_EQ(inet_pton(AF_INET, expected.c_str(), &b), 1);
        // inet_pton stores the address in network byte order, so its four bytes in memory are
        // already in written order on any machine.
        auto ours = VXWake::subnetBroadcast(ByteSpan(reinterpret_cast<uint8_t*>(&a), 4), prefix);
        ASSERT_TRUE(ours) << address << "/" << prefix;
        EXPECT_EQ(hex(*ours), hex(ByteSpan(reinterpret_cast<uint8_t*>(&b), 4)))
            << address << "/" << prefix;
        ++count;
    }
    // Three addresses times 23 prefixes. Without this check, empty or cut-off output would end the
    // loop early and the test would pass having compared little or nothing.
    EXPECT_EQ(count, 3 * 23);
}

TEST(VXWake, RelayRequest) {
    Bytes m = mac("00:11:22:aa:bb:cc");
    Bytes wire = VXWake::relayRequest(5, m);
    // 0805: request 5; ca01 08: field 25 of 8 bytes; 0a06...: the MAC.
    EXPECT_EQ(hex(wire), "0805ca01080a06001122aabbcc");

    // Takes a whole request apart and hands the body of field 25 to the reader. The result of sub
    // has two layers, and both must hold a value before the body can be reached.
    auto read = [](const Bytes& request) {
        auto body = ProtoMessage::parse(request)->sub(25);
        EXPECT_TRUE(body && *body);
        return VXWake::readRelayRequest(**body);
    };
    EXPECT_EQ(read(wire), m);
    // relayRequest encodes a multicast or empty address without complaint, and field 25 is there
    // in both cases; it is readRelayRequest that refuses them.
    EXPECT_EQ(read(VXWake::relayRequest(5, mac("01:00:5e:00:00:01"))), std::nullopt);
    EXPECT_EQ(read(VXWake::relayRequest(5, {})), std::nullopt);
    EXPECT_EQ(read(test::hexBytes("CA 01 02 08 01")), std::nullopt); // MAC of another wire type
}

// The first byte is 00 and the middle ones are not zero, so the address is valid whatever the last
// byte is. Tests vary that byte to get distinct targets.
VXWakeTarget target(uint8_t last = 0x01) {
    return {Bytes{0x00, 0x11, 0x22, 0x33, 0x44, last}, "en0", Bytes{192, 168, 1, 20}, 24};
}

TEST(VXWakeInfo, Validity) {
    EXPECT_TRUE((VXWakeInfo{{}, false}.isValid()));
    EXPECT_TRUE((VXWakeInfo{{target(1), target(2)}, true}.isValid()));
    // Nine targets, each valid by itself, so the count alone makes the list invalid; with one
    // removed, eight pass.
    std::vector<VXWakeTarget> nine;
    for (uint8_t i = 0; i < 9; ++i)
        nine.push_back(target(i * 2));
    EXPECT_FALSE((VXWakeInfo{nine, false}.isValid()));
    nine.pop_back();
    EXPECT_TRUE((VXWakeInfo{nine, false}.isValid()));

    // Applies one change to a valid target, so a refusal can be blamed on that change.
    auto with = [](auto change) {
        VXWakeTarget t = target();
        change(t);
        return VXWakeInfo{{t}, true}.isValid();
    };
    EXPECT_TRUE(with([](VXWakeTarget& t) { t.interface = std::string(16, 'e'); }));
    EXPECT_FALSE(with([](VXWakeTarget& t) { t.interface = std::string(17, 'e'); }));
    // An IPv4 address is optional, but if present it has exactly four bytes.
    EXPECT_TRUE(with([](VXWakeTarget& t) { t.ipv4.clear(); }));
    EXPECT_FALSE(with([](VXWakeTarget& t) { t.ipv4 = {10, 0, 0}; }));
    EXPECT_FALSE(with([](VXWakeTarget& t) { t.ipv4 = Bytes(16, 1); }));
    // Validity allows prefixes up to 32, wider than the 8 to 30 for which subnetBroadcast gives an
    // answer.
    EXPECT_TRUE(with([](VXWakeTarget& t) { t.prefixLen = 32; }));
    EXPECT_FALSE(with([](VXWakeTarget& t) { t.prefixLen = 33; }));
    EXPECT_FALSE(with([](VXWakeTarget& t) { t.mac = mac("02:00:00:00:00:00"); }));
    EXPECT_FALSE(with([](VXWakeTarget& t) { t.mac.clear(); }));
}

TEST(VXWakeInfo, EncodesAndParses) {
    VXWakeInfo info{{target(1), {mac("02:aa:bb:cc:dd:ee"), "eth1", {}, 0}}, true};
    Bytes wire = info.rpcResponse();
    EXPECT_EQ(hex(ByteSpan(wire).first(2)), "d201"); // field 26, no request identifier
    EXPECT_EQ(VXWakeInfo::parse(wire), info);
    // An info with no targets and false still comes back as a value, so its response has to carry
    // field 26 even with nothing to say.
    EXPECT_EQ(VXWakeInfo::parse(VXWakeInfo{}.rpcResponse()), VXWakeInfo{});
    EXPECT_EQ(target().subnetBroadcast(), (std::array<uint8_t, 4>{192, 168, 1, 255}));

    // The prefix is the low 32 bits of what arrives, and then must be at most 32.
    ProtoWriter w;
    // Written by hand because a 64-bit prefix cannot come from a VXWakeTarget, whose prefixLen
    // holds 32 bits. Interface and IPv4 address are left out, and the target still parses.
    w.message(26, [](ProtoWriter& b) {
        b.message(1, [](ProtoWriter& t) {
            t.bytes(1, mac("00:11:22:33:44:55"));
            t.uint(4, (uint64_t(1) << 32) | 24);
        });
    });
    auto parsed = VXWakeInfo::parse(w.bytes());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->targets.at(0).prefixLen, 24u);
}

TEST(VXWakeInfo, ParsesToNothingRatherThanAPartialList) {
    Bytes good = VXWakeInfo{{target(1)}, false}.rpcResponse();
    ProtoWriter badTarget;
    // The first target is good. The second announces 9 bytes and has one, and that is enough to
    // lose the first as well.
    badTarget.message(26, [](ProtoWriter& b) {
        b.message(1, [](ProtoWriter& t) { t.bytes(1, mac("00:11:22:33:44:55")); });
        b.bytes(1, test::hexBytes("0A 09 00"), true); // not protobuf
    });
    ProtoWriter nine;
    nine.message(26, [](ProtoWriter& b) {
        for (uint8_t i = 0; i < 9; ++i)
            b.message(1, [&](ProtoWriter& t) { t.bytes(1, target(i * 2).mac); });
    });
    EXPECT_TRUE(VXWakeInfo::parse(good));
    EXPECT_EQ(VXWakeInfo::parse(badTarget.bytes()), std::nullopt);
    EXPECT_EQ(VXWakeInfo::parse(nine.bytes()), std::nullopt);
    // rpcResponse writes the multicast address as it is; the refusal comes from parse.
    EXPECT_EQ(VXWakeInfo::parse(
                  VXWakeInfo{{{mac("01:00:5e:00:00:01"), "en0", {}, 0}}, false}.rpcResponse()),
              std::nullopt);
    EXPECT_EQ(VXWakeInfo::parse(test::hexBytes("08 01")), std::nullopt);
    // With the last byte gone, the length of field 26 reaches past the end of the message.
    EXPECT_EQ(VXWakeInfo::parse(ByteSpan(good).first(good.size() - 1)), std::nullopt);
}

TEST(VXWakeInfo, JSONForm) {
    VXWakeInfo info{{target(0x0A)}, true};
    // Byte strings appear as arrays of numbers, so 0x0A is 10. Keys come out in alphabetical
    // order, as nlohmann::json sorts them by default, which makes the text comparable.
    EXPECT_EQ(info.json().dump(),
              R"({"targets":[{"interface":"en0","ipv4":[192,168,1,20],"mac":[0,17,34,51,68,10],)"
              R"("prefixLen":24}],"wakeOnNetwork":true})");
    EXPECT_EQ(VXWakeInfo::fromJSON(nlohmann::json::parse(info.json().dump())), info);

    // No validity test: an invalid target decodes as it stands.
    VXWakeInfo invalid{{{Bytes{1, 2, 3}, std::string(20, 'x'), {}, 99}}, false};
    EXPECT_EQ(VXWakeInfo::fromJSON(invalid.json()), invalid);
}

TEST(VXWakeInfo, JSONRequiresEveryKeyWithItsType) {
    const nlohmann::json good = VXWakeInfo{{target()}, false}.json();
    // Shows that the starting object is accepted; otherwise the refusals below would prove
    // nothing.
    ASSERT_TRUE(VXWakeInfo::fromJSON(good));
    for (const char* key : {"targets", "wakeOnNetwork"}) {
        nlohmann::json j = good;
        j.erase(key);
        EXPECT_FALSE(VXWakeInfo::fromJSON(j)) << key;
    }
    for (const char* key : {"mac", "interface", "ipv4", "prefixLen"}) {
        nlohmann::json j = good;
        j["targets"][0].erase(key);
        EXPECT_FALSE(VXWakeInfo::fromJSON(j)) << key;
        // The target by itself is refused too, so the failure of the whole list stems from the
        // target.
        EXPECT_FALSE(VXWakeTarget::fromJSON(j["targets"][0])) << key;
    }
    // Bytes must be whole numbers from 0 to 255, and null does not stand for an empty address. The
    // prefix 4294967296 is 2^32, one more than 32 bits hold: JSON refuses it, while the wire form
    // would keep the low bits.
    const std::pair<const char*, nlohmann::json> wrong[] = {
        {"mac", nlohmann::json::array({0, 17, 256, 1, 2, 3})},
        {"mac", nlohmann::json::array({0, -1, 2, 1, 2, 3})},
        {"mac", nlohmann::json::array({0, 1.5, 2, 1, 2, 3})},
        {"mac", "00:11:22:33:44:55"},
        {"ipv4", nullptr},
        {"interface", 5},
        {"prefixLen", "24"},
        {"prefixLen", -1},
        {"prefixLen", 4294967296},
    };
    for (const auto& [key, value] : wrong) {
        nlohmann::json j = good;
        j["targets"][0][key] = value;
        EXPECT_FALSE(VXWakeInfo::fromJSON(j)) << key << " " << value.dump();
    }
    nlohmann::json j = good;
    // The number 1 is not taken for true.
    j["wakeOnNetwork"] = 1;
    EXPECT_FALSE(VXWakeInfo::fromJSON(j));
    EXPECT_FALSE(VXWakeInfo::fromJSON(nlohmann::json::array()));
    // Here targets is an array whose element is a number where an object is needed.
    EXPECT_FALSE(VXWakeInfo::fromJSON(nlohmann::json{{"targets", {1}}, {"wakeOnNetwork", true}}));
}

} // namespace
} // namespace vx
