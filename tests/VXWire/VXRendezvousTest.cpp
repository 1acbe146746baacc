/*
 * Pins down the rendezvous wire formats and room schedule: address texts, control datagrams, flow
 * framing, hourly room identifiers and the grant that carries the room secret over RPC. Small
 * builders make addresses and datagrams, and most tests run tables of cases through a parser or
 * encoder, comparing bytes as hex so that a mismatch is readable. Accepted inputs are checked in
 * both directions, while refused ones must give an empty result. The expected HMAC values come
 * from the openssl program, so the room derivation is compared with an independent implementation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "VXWire/frame/Proto.h"
#include "VXWire/rendezvous/VXRendezvous.h"
#include "VXWire/rendezvous/VXRendezvousGrant.h"
#include "VXWire/rendezvous/VXSocketAddress.h"
#include "VXWire/session/VXLabels.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using namespace VXRendezvous;

// A text that fails to parse is recorded as a failure but does not stop the test; the caller then
// carries on with a default-constructed address instead of dereferencing an empty optional.
VXSocketAddress addr(std::string_view text) {
    auto a = VXSocketAddress::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(VXSocketAddress{});
}

std::vector<VXSocketAddress> addrs(size_t n) {
    std::vector<VXSocketAddress> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(addr(i % 2 ? "[2001:db8::" + std::to_string(i) + "]:" + std::to_string(i)
                                 : "192.0.2." + std::to_string(i) + ":" + std::to_string(i)));
    return out;
}

// Must spell the same 16 bytes that testRoom() counts up, since datagram() writes this text while
// the expected messages hold that room.
constexpr std::string_view roomHex = "00CF3BA3E3CC6CC2887CA4115725F521";

RoomID testRoom() {
    RoomID room;
    for (size_t i = 0; i < room.size(); ++i)
        room[i] = uint8_t(i);
    return room;
}

// Control-datagram bytes: kind, version 1, the test room, then the body.
Bytes datagram(std::string_view kindAndVersion, std::string_view body) {
    return test::hexBytes(std::string(kindAndVersion) + std::string(roomHex) + std::string(body));
}

TEST(VXSocketAddress, ParsesAddressTexts) {
    struct Case {
        std::string text;
        const char* description; // null: refused
    };
    const std::vector<Case> cases{
        {"10.0.0.2:4433", "10.0.0.2:4433"},
        {"[fe80::1]:4433", "[fe80::1]:4433"},
        {"::1:80", "[::1]:80"}, // split at the last colon
        {"fe80::1:4433", "[fe80::1]:4433"},
        {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5"},
        {"1.2.3.4:0", "1.2.3.4:0"},
        {"1.2.3.4:65535", "1.2.3.4:65535"},
        {"1.2.3.4:00080", "1.2.3.4:80"},
        {"10.0.0.2", nullptr},
        {"10.0.0.2:", nullptr},
        {"10.0.0.2:65536", nullptr},
        {"10.0.0.2:70000", nullptr},
        {"10.0.0.2:99999999999999999999", nullptr},
        {"10.0.0.2:-1", nullptr},
        {"10.0.0.2:+80", nullptr},
        {"10.0.0.2: 80", nullptr},
        {"10.0.0.2:80 ", nullptr},
        {"10.0.0.256:80", nullptr},
        {"[fe80::1]4433", nullptr}, // no colon after the bracket
        {"[fe80::1]", nullptr},
        {"[fe80::1:4433", nullptr},
        {"[fe80::1]:", nullptr},
        {"fe80::1%eth0:80", nullptr},
        {"example.com:80", nullptr},
        {"localhost:80", nullptr},
        {":80", nullptr},
        {"", nullptr},
        {std::string("10.0.0.2\0junk:80", 16), nullptr},
    };
    for (const Case& c : cases) {
        auto a = VXSocketAddress::parse(c.text);
        if (!c.description) {
            EXPECT_FALSE(a) << c.text << " gave " << a->description();
            continue;
        }
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->description(), c.description) << c.text;
        // The canonical text must itself parse back to an equal address, including for inputs such
        // as ::1:80 whose description differs from what was typed.
        EXPECT_EQ(VXSocketAddress::parse(a->description()), a) << c.text;
    }

    auto v4 = addr("10.0.0.2:4433");
    EXPECT_TRUE(v4.isIPv4());
    EXPECT_EQ(hex(v4.ip()), "0a000002");
    EXPECT_EQ(v4.port(), 4433);
    EXPECT_EQ(v4.host(), "10.0.0.2");
    auto v6 = addr("[::1]:9");
    EXPECT_FALSE(v6.isIPv4());
    EXPECT_EQ(hex(v6.ip()), "00000000000000000000000000000001");
    EXPECT_EQ(v6.description(), "[::1]:9");
}

TEST(VXSocketAddress, TakesOnlyFourOrSixteenBytes) {
    // The lengths sit on both sides of 4 and 16, with zero and one added, so a check that only
    // sets a minimum or maximum would fail here.
    for (size_t n : {0, 1, 3, 5, 15, 17})
        EXPECT_FALSE(VXSocketAddress::make(Bytes(n, 1), 80)) << n;
    EXPECT_EQ(VXSocketAddress::make(test::hexBytes("C0000201"), 7)->description(), "192.0.2.1:7");
    EXPECT_EQ(
        VXSocketAddress::make(test::hexBytes("20010DB8000000000000000000000001"), 7)->description(),
        "[2001:db8::1]:7");
}

TEST(VXSocketAddress, EqualityAndHashSeeFamilyBytesAndPort) {
    std::unordered_set<VXSocketAddress> set{addr("10.0.0.2:1"), addr("10.0.0.2:1"),
                                            addr("10.0.0.2:2"), addr("[::ffff:10.0.0.2]:1"),
                                            addr("[::a00:2]:1")};
    EXPECT_EQ(set.size(), 4u);
    EXPECT_NE(addr("10.0.0.2:1"), addr("[::ffff:10.0.0.2]:1"));
}

// Supplies the round-trip test with every packet kind and error code, mixing empty and full
// address lists with extreme integers. The lists stay within the encoder's limits, four for a
// register and five for a peer; a longer one would be cut and no longer compare equal after
// parsing.
std::vector<Packet> everyKind() {
    return {
        Packet::register_(Role::client, Mode::relay, 0x0102030405060708, addrs(4)),
        Packet::register_(Role::host, Mode::rendezvous, 0, {}),
        Packet::registered(Role::host, UINT64_MAX, 65535, addr("[2001:db8::9]:65535")),
        Packet::peer(Role::host, addrs(5)),
        Packet::peer(Role::client, {}),
        Packet::probe(Role::client, 42),
        Packet::probeAck(Role::host, 42),
        Packet::relayReady(Role::client),
        Packet::error(ErrorCode::roomFull),
        Packet::error(ErrorCode::badVersion),
        Packet::error(ErrorCode::rateLimited),
        Packet::error(ErrorCode::unknownRoom),
        Packet::keepalive(Role::host),
    };
}

TEST(VXRendezvousMessage, LaysOutHeaderAndBodiesLittleEndian) {
    struct Case {
        Packet packet;
        Bytes bytes;
    };
    const std::vector<Case> cases{
        {Packet::register_(Role::client, Mode::relay, 0x0102030405060708,
                           {addr("10.0.0.2:4433"), addr("[fe80::1]:9")}),
         datagram("0101", "02 01 0807060504030201 02"
                          "04 5111 0A000002"
                          "06 0900 FE800000000000000000000000000001")},
        {Packet::registered(Role::host, 1, 30, addr("203.0.113.7:65535")),
         datagram("0201", "01 0100000000000000 1E00 04 FFFF CB007107")},
        {Packet::peer(Role::host, {addr("10.0.0.2:1")}),
         datagram("0301", "01 01 04 0100 0A000002")},
        {Packet::probe(Role::client, 0xAB), datagram("0401", "02 AB00000000000000")},
        {Packet::probeAck(Role::host, 0xAB), datagram("0501", "01 AB00000000000000")},
        {Packet::relayReady(Role::host), datagram("0601", "01")},
        {Packet::error(ErrorCode::unknownRoom), datagram("0701", "04")},
        {Packet::keepalive(Role::client), datagram("0801", "02")},
    };
    // Encoding and parsing are compared separately with the handwritten bytes, so a matching
    // mistake in both directions cannot cancel out as it could in a pure round trip.
    for (const Case& c : cases) {
        Message m{testRoom(), c.packet};
        EXPECT_EQ(hex(m.encode()), hex(c.bytes)) << int(c.packet.kind());
        EXPECT_EQ(Message::parse(c.bytes), m) << int(c.packet.kind());
    }
}

TEST(VXRendezvousMessage, EveryKindRoundTripsAndRefusesAnyOtherLength) {
    for (const Packet& packet : everyKind()) {
        Message m{testRoom(), packet};
        Bytes bytes = m.encode();
        EXPECT_TRUE(isControl(bytes));
        EXPECT_EQ(Message::parse(bytes), m) << hex(bytes);
        // Every proper prefix must be refused, including cuts that fall exactly between two
        // addresses: the count byte still promises the missing ones.
        for (size_t n = 0; n < bytes.size(); ++n)
            EXPECT_FALSE(Message::parse(ByteSpan(bytes).first(n))) << hex(bytes) << " cut " << n;
        // One extra byte must also be refused, so a parser has to consume the datagram exactly and
        // not ignore what trails the last field.
        Bytes longer = bytes;
        longer.push_back(0);
        EXPECT_FALSE(Message::parse(longer)) << hex(longer);
    }
}

TEST(VXRendezvousMessage, CutsAddressListsWhenEncodingButRefusesLongListsWhenDecoding) {
    auto six = addrs(6);
    Message reg{testRoom(), Packet::register_(Role::host, Mode::rendezvous, 5, six)};
    Bytes bytes = reg.encode();
    // The register body starts with role (1 byte), mode (1) and a 64-bit value (8), which puts the
    // address count at offset 10. It must be the count after cutting, 4, and not the 6 that were
    // passed in.
    EXPECT_EQ(bytes[headerLength + 10], 4);
    auto back = Message::parse(bytes);
    ASSERT_TRUE(back);
    // This reference points into back, so it is compared before back is assigned again for the
    // peer message below.
    auto& locals = std::get<Packet::Register>(back->packet.value).locals;
    EXPECT_EQ(locals, std::vector(six.begin(), six.begin() + 4));

    Message peer{testRoom(), Packet::peer(Role::client, addrs(7))};
    back = Message::parse(peer.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<Packet::Peer>(back->packet.value).candidates, addrs(5));

    const std::string a = "04 0100 0A000001";
    std::string five, six2;
    for (int i = 0; i < 5; ++i)
        five += a;
    six2 = five + a;
    EXPECT_FALSE(Message::parse(datagram("0101", "01 00 0000000000000000 05" + five)));
    EXPECT_FALSE(Message::parse(datagram("0301", "01 06" + six2)));
    EXPECT_TRUE(Message::parse(datagram("0301", "01 05" + five)));
}

TEST(VXRendezvousMessage, RefusesBadHeaderAndFieldValues) {
    struct Case {
        const char* why;
        Bytes bytes;
    };
    // A probe with role 1 and eight zero bytes is well formed, so in the version, flow bit and
    // 0x84 rows only the first two bytes can cause the refusal. 0x44 is the probe kind 4 with bit
    // 0x40 set. 0x84 has that bit clear and so still counts as control, which leaves it to the
    // parser to reject the unknown kind.
    const std::vector<Case> cases{
        {"version 0", datagram("0400", "01 0000000000000000")},
        {"version 2", datagram("0402", "01 0000000000000000")},
        {"kind 0", datagram("0001", "01")},
        {"kind 9", datagram("0901", "01")},
        {"flow bit set", datagram("4401", "01 0000000000000000")},
        {"kind 0x84", datagram("8401", "01 0000000000000000")},
        {"role 0", datagram("0601", "00")},
        {"role 3", datagram("0801", "03")},
        {"role 3 in a probe", datagram("0401", "03 0000000000000000")},
        {"mode 2", datagram("0101", "01 02 0000000000000000 00")},
        {"error code 0", datagram("0701", "00")},
        {"error code 5", datagram("0701", "05")},
        {"error without code", datagram("0701", "")},
        {"family 5", datagram("0201", "01 0000000000000000 0000 05 0100 0A000001")},
        {"family 0", datagram("0301", "01 01 00 0100")},
        {"IPv6 family, IPv4 bytes", datagram("0301", "01 01 06 0100 0A000001")},
        {"IPv4 family, IPv6 bytes", datagram("0301", "01 01 04 0100 "
                                                     "FE800000000000000000000000000001")},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(Message::parse(c.bytes)) << c.why;
}

TEST(VXRendezvousFlow, FramesFlowIDsOneTo16383) {
    EXPECT_FALSE(Flow::encode(0, test::hexBytes("AA")));
    EXPECT_FALSE(Flow::encode(16384, test::hexBytes("AA")));
    // Cut to 16 bits, 0x10001 would become the valid flow 1, so the range has to be checked before
    // any narrowing.
    EXPECT_FALSE(Flow::encode(0x10001, test::hexBytes("AA")));
    // The prefix is two bytes, big endian, unlike the control fields: 0x4000 combined with the
    // flow identifier. Flow 0x3FFF gives 7FFF and 0x0123 gives 4123, which leaves 14 bits and a
    // highest flow of 16383.
    EXPECT_EQ(hex(*Flow::encode(1, test::hexBytes("AA"))), "4001aa");
    EXPECT_EQ(hex(*Flow::encode(0x3FFF, test::hexBytes("AABB"))), "7fffaabb");
    // An empty packet can be encoded, though decode refuses the two bare prefix bytes, as the 40
    // 01 row below shows.
    EXPECT_EQ(hex(*Flow::encode(0x0123, {})), "4123");

    struct Case {
        const char* bytes;
        int flowID; // -1: refused
        const char* packet;
    };
    // The top two bits of the first byte must be 01. The rows starting with 80, C0 and 01 cover
    // the other three combinations, each with a nonzero flow and a packet so that nothing else is
    // wrong with them.
    for (const Case& c : {
             Case{"40 01 AA", 1, "aa"},
             Case{"7F FF AA BB", 0x3FFF, "aabb"},
             Case{"41 23 00", 0x123, "00"},
             Case{"40 00 AA", -1, ""}, // flow 0
             Case{"40 01", -1, ""},    // no packet
             Case{"40", -1, ""},
             Case{"", -1, ""},
             Case{"80 01 AA", -1, ""},
             Case{"C0 01 AA", -1, ""},
             Case{"01 01 AA", -1, ""},
         }) {
        // Has to be a named variable that outlives d; decoding a temporary would leave d->packet
        // pointing at freed bytes by the time it is compared.
        const Bytes bytes = test::hexBytes(c.bytes);
        auto d = Flow::decode(bytes); // borrows the packet from `bytes`
        if (c.flowID < 0) {
            EXPECT_FALSE(d) << c.bytes;
            continue;
        }
        ASSERT_TRUE(d) << c.bytes;
        EXPECT_EQ(d->flowID, c.flowID) << c.bytes;
        EXPECT_EQ(hex(d->packet), c.packet) << c.bytes;
    }

    // Only bit 0x40 of the first byte decides: 0xBF has every other bit set and is still control,
    // while 0x40 and 0x7F are flow data. An empty datagram is not control either.
    EXPECT_FALSE(isControl({}));
    EXPECT_TRUE(isControl(test::hexBytes("01")));
    EXPECT_TRUE(isControl(test::hexBytes("BF")));
    EXPECT_FALSE(isControl(test::hexBytes("40")));
    EXPECT_FALSE(isControl(test::hexBytes("7F")));
}

TEST(VXRendezvousRooms, HostWindowsOverlapTheHourEdges) {
    struct Case {
        uint64_t now;
        std::vector<uint64_t> windows;
    };
    // Windows last 3600 s, and the host adds a neighbour within 300 s of an edge. At 3300 the next
    // window joins, at 3600 the order flips because window 1 is now current, and at 3900, 300 s
    // into it, window 0 is dropped.
    for (const Case& c : {
             Case{0, {0}},
             Case{120, {0}}, // no window before the first
             Case{3299, {0}},
             Case{3300, {0, 1}},
             Case{3599, {0, 1}},
             Case{3600, {1, 0}},
             Case{3899, {1, 0}},
             Case{3900, {1}},
             Case{7199, {1, 2}},
             Case{7200, {2, 1}},
             Case{7500, {2}},
         }) {
        EXPECT_EQ(hostWindows(c.now), c.windows) << c.now;
        // The client uses just the current window, which the host lists first; that order is part
        // of what is checked.
        EXPECT_EQ(clientWindow(c.now), c.windows[0]) << c.now;
    }
}

TEST(VXRendezvousRooms, RoomIDIsTheLabelledHmacOfTheWindow) {
    if (!test::haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    const Bytes secret = test::hexBytes("00CF3BA3E3CC6CC2887CA4115725F521"
                                        "F0E1D2C3B4A5968778695A4B3C2D1E0F");
    for (uint64_t window : {uint64_t(0), uint64_t(1), uint64_t(493827), UINT64_MAX}) {
        // The HMAC message is the room label followed directly by the window as eight big-endian
        // bytes. The resize makes room for those bytes before they are stored at the end.
        Bytes input = bytesOf(VXLabels::room);
        input.resize(input.size() + 8);
        storeBE64(input.data() + input.size() - 8, window);
        auto result = test::run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(secret),
                                textOf(input));
        ASSERT_EQ(result.status, 0);
        // The digest follows "= " in openssl's output. A room is the first 16 bytes of the 32-byte
        // HMAC, hence 32 hex digits.
        auto at = result.out.find("= ");
        ASSERT_NE(at, std::string::npos) << result.out;
        EXPECT_EQ(hex(roomID(secret, window)), result.out.substr(at + 2, 32)) << window;
    }
    EXPECT_NE(roomID(secret, 1), roomID(secret, 2));
}

TEST(VXRendezvousGrant, RoomsFollowTheWindows) {
    VXRendezvousGrant grant{Bytes(32, 7), "rv.example:4433", true};
    EXPECT_EQ(grant.clientRoom(7199), roomID(grant.roomSecret, 1));
    EXPECT_EQ(grant.hostRooms(7199),
              (std::vector{roomID(grant.roomSecret, 1), roomID(grant.roomSecret, 2)}));
    EXPECT_EQ(grant.hostRooms(7500), std::vector{roomID(grant.roomSecret, 2)});
    // A device up to 300 s off the host's clock always finds one of the host's rooms.
    for (uint64_t host : {3300u, 3599u, 3600u, 3899u, 7000u}) {
        auto rooms = grant.hostRooms(host);
        for (uint64_t device : {host - 300, host, host + 300})
            EXPECT_NE(std::find(rooms.begin(), rooms.end(), grant.clientRoom(device)), rooms.end())
                << host << " " << device;
    }
}

TEST(VXRendezvousGrant, RpcMessages) {
    // 9A01 is the protobuf tag of field 19 with a length (19 * 8 + 2 = 154, as a varint), and 00
    // is its empty body. The field is written although empty because its presence names the
    // request, while request identifier 0 is left out as a default.
    EXPECT_EQ(hex(VXRpc::rendezvousGrantRequest(0)), "9a0100");
    EXPECT_EQ(hex(VXRpc::rendezvousGrantRequest(5)), "08059a0100");

    VXRendezvousGrant grant{Bytes(32, 0xAB), "rv.example:4433", true};
    Bytes response = VXRpc::rendezvousGrantResponse(9, grant);
    std::string secretHex;
    for (int i = 0; i < 32; ++i)
        secretHex += "ab";
    // The grant's length 0x35 is 53: 2 + 32 for the secret, 2 + 15 for the server text and 2 for
    // the flag.
    EXPECT_EQ(hex(response), "0809"
                             "9a0135"
                             "0a20" +
                                 secretHex + "120f" + hex(bytesOf(grant.server)) + "1801");
    auto back = VXRpc::parseRendezvousGrant(response);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, 9u);
    EXPECT_EQ(back->second, grant);

    // Nothing but the request identifier outside field 19 when the grant is empty.
    EXPECT_EQ(hex(VXRpc::rendezvousGrantResponse(0, {})), "9a0100");
}

// A response with field 19 written by hand: `fill` writes the grant's fields.
template <typename Fill> Bytes grantResponse(Fill fill, uint64_t requestID = 3) {
    ProtoWriter w;
    w.uint(1, requestID);
    w.message(19, fill);
    return w.take();
}

TEST(VXRendezvousGrant, ParsingChecksSecretAndServer) {
    // The returned closure copies secret and server, as it runs inside grantResponse after this
    // lambda's parameters are gone.
    auto grant = [](size_t secret, std::string server) {
        return [=](ProtoWriter& g) {
            g.bytes(1, Bytes(secret, 1));
            g.string(2, server);
        };
    };
    struct Case {
        const char* why;
        Bytes bytes;
        std::optional<VXRendezvousGrant> grant;
        uint64_t requestID = 3;
    };
    const std::string s255(255, 's');
    // The handwritten rows break one layer at a time. 9801 is field 19 with varint type. In 9A01
    // 02 0A05 the outer length is right but the inner field claims five bytes that do not exist,
    // while 9A01 05 00 claims five and has one. In the last row 0D marks field 1 as a 32-bit fixed
    // value; it is skipped, so the identifier reads as 0 and the grant still parses, its length
    // 0x27 being 34 + 5.
    const std::vector<Case> cases{
        {"valid", grantResponse(grant(32, "h:1")), VXRendezvousGrant{Bytes(32, 1), "h:1", false}},
        {"31-byte secret", grantResponse(grant(31, "h:1")), std::nullopt},
        {"33-byte secret", grantResponse(grant(33, "h:1")), std::nullopt},
        {"empty server", grantResponse(grant(32, "")), std::nullopt},
        {"255-byte server", grantResponse(grant(32, s255)),
         VXRendezvousGrant{Bytes(32, 1), s255, false}},
        {"256-byte server", grantResponse(grant(32, s255 + "s")), std::nullopt},
        {"relay 2", grantResponse([&](ProtoWriter& g) {
             grant(32, "h:1")(g);
             // Any nonzero varint counts as true, not only 1.
             g.uint(3, 2);
         }),
         VXRendezvousGrant{Bytes(32, 1), "h:1", true}},
        {"relay as bytes", grantResponse([&](ProtoWriter& g) {
             grant(32, "h:1")(g);
             // A field with the wrong wire type is treated as absent, so the flag stays false and
             // the grant is still accepted.
             g.bytes(3, Bytes{1});
         }),
         VXRendezvousGrant{Bytes(32, 1), "h:1", false}},
        {"secret as varint", grantResponse([](ProtoWriter& g) {
             // The same rule applied to the secret leaves it missing, and a grant without a
             // 32-byte secret is refused.
             g.uint(1, 5);
             g.string(2, "h:1");
         }),
         std::nullopt},
        {"server not UTF-8", grantResponse([](ProtoWriter& g) {
             g.bytes(1, Bytes(32, 1));
             // 68 is "h" and FF can never occur in UTF-8; the bad byte is replaced by U+FFFD and
             // does not cause a refusal.
             g.bytes(2, test::hexBytes("68FF"));
         }),
         VXRendezvousGrant{Bytes(32, 1), "h\uFFFD", false}},
        {"no field 19", test::hexBytes("0803"), std::nullopt},
        {"field 19 a varint", test::hexBytes("0803 9801 05"), std::nullopt},
        {"field 19 malformed", test::hexBytes("0803 9A01 02 0A05"), std::nullopt},
        {"outer malformed", test::hexBytes("0803 9A01 05 00"), std::nullopt},
        {"request id not a varint",
         test::hexBytes(std::string("0D 03000000 9A01 27 0A20") + hex(Bytes(32, 1)) +
                        "1203 683A31"),
         VXRendezvousGrant{Bytes(32, 1), "h:1", false}, 0},
    };
    for (const Case& c : cases) {
        auto parsed = VXRpc::parseRendezvousGrant(c.bytes);
        // Stops at the first disagreement, so past the next line both optionals are known to hold
        // a value and can be dereferenced.
        ASSERT_EQ(parsed.has_value(), c.grant.has_value()) << c.why;
        if (!parsed) continue;
        EXPECT_EQ(parsed->first, c.requestID) << c.why;
        EXPECT_EQ(parsed->second, *c.grant) << c.why;
    }
}

} // namespace
} // namespace vx
