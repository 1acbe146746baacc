/*
 * Checks the list of routes to a host and its port, first as a plain value and then as the message
 * in field 27. A list is valid only as a whole: one to eight distinct valid routes and a port from
 * 1 to 65535. parse applies the same rules to what arrives and returns nullopt when one is broken,
 * so a caller gets a complete list or none.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VXWire/frame/Proto.h"
#include "VXWire/records/VXHostRouteList.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

TEST(VXHostRouteList, ValidRoutes) {
    using namespace std::string_literals;
    // A route is checked for its form, not as a real address, so a plain name with an accent
    // passes. Whitespace is refused inside a bonjour name as well, and the prefix alone is not
    // enough.
    const std::pair<std::string, bool> cases[] = {
        {"192.168.1.20", true},
        {"fe80::1c2a:3bff:fe4d:5e6f", true},
        {"macbook.tail1234.ts.net", true},
        {"bonjour:MacBook-de-Ana", true},
        {"bonjour:x", true},
        {"Est\u00FAdio", true},
        {std::string(255, 'h'), true},
        {std::string(256, 'h'), false},
        {"", false},
        {"bonjour:", false},
        {"bonjour:Mac de Ana", false},
        {"host\t", false},
        {"a\nb", false},
        {"a\u00A0b", false}, // no-break space
        {"a\u2028b", false}, // line separator
        {"a\u0085b", false}, // next line
        {"a\u200Bb", false}, // zero width space
        {"a\u202Eb", false}, // right-to-left override
        {"a\0b"s, false},
        {"a\xFFz", false}, // not UTF-8
    };
    for (const auto& [route, valid] : cases)
        EXPECT_EQ(VXHostRouteList::isValidRoute(route), valid) << hex(bytesOf(route));
}

// The routes must differ, because a list with a duplicate is refused whatever its length.
std::vector<std::string> distinct(size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back("10.0.0." + std::to_string(i + 1));
    return out;
}

TEST(VXHostRouteList, ValidLists) {
    EXPECT_TRUE((VXHostRouteList{distinct(8), 1}.isValid()));
    EXPECT_TRUE((VXHostRouteList{{"bonjour:Mac"}, 7443}.isValid()));
    EXPECT_FALSE((VXHostRouteList{distinct(9), 1}.isValid()));
    EXPECT_FALSE((VXHostRouteList{{}, 1}.isValid()));
    EXPECT_FALSE((VXHostRouteList{distinct(2), 0}.isValid()));
    EXPECT_FALSE((VXHostRouteList{{"10.0.0.1", "10.0.0.2", "10.0.0.1"}, 1}.isValid()));
    EXPECT_FALSE((VXHostRouteList{{"10.0.0.1", "bonjour:"}, 1}.isValid()));
    EXPECT_FALSE((VXHostRouteList{{"10.0.0.1", "a b"}, 1}.isValid()));
}

TEST(VXHostRouteList, EncodesAndParses) {
    VXHostRouteList list{{"bonjour:Mac", "192.168.1.20", "mac.tail.ts.net"}, 7443};
    Bytes wire = list.rpcResponse();
    EXPECT_EQ(hex(ByteSpan(wire).first(2)), "da01"); // field 27, no request identifier
    EXPECT_EQ(VXHostRouteList::parse(wire), list);

    // Empty routes are not written, so what arrives is a valid list.
    VXHostRouteList withEmpty{{"", "10.0.0.1", ""}, 9};
    EXPECT_EQ(VXHostRouteList::parse(withEmpty.rpcResponse()), (VXHostRouteList{{"10.0.0.1"}, 9}));
}

Bytes routeMessage(const std::vector<Bytes>& routes, std::optional<uint64_t> port) {
    ProtoWriter w;
    // Writes lists that break the rules. Passing true is what gets an empty route onto the wire;
    // were it left out, the "empty route" row would be a valid list with one route.
    w.message(27, [&](ProtoWriter& b) {
        for (const Bytes& r : routes)
            b.bytes(1, r, true);
        if (port) b.uint(2, *port, true);
    });
    return w.take();
}

TEST(VXHostRouteList, ParsesToNothingRatherThanAPartialList) {
    std::vector<Bytes> nine;
    for (const auto& r : distinct(9))
        nine.push_back(bytesOf(r));
    // The port is read at full width before it is judged: 65536 cut to 16 bits would be 0. In the
    // row "not UTF-8", C3 needs a continuation byte and 28 is not one. The good route beside it
    // does not save the list.
    const std::pair<const char*, Bytes> cases[] = {
        {"port 65536", routeMessage({bytesOf("10.0.0.1")}, 65536)},
        {"port 0", routeMessage({bytesOf("10.0.0.1")}, 0)},
        {"no port", routeMessage({bytesOf("10.0.0.1")}, std::nullopt)},
        {"9 routes", routeMessage(nine, 1)},
        {"no route", routeMessage({}, 1)},
        {"not UTF-8", routeMessage({bytesOf("10.0.0.1"), Bytes{'h', 0xC3, 0x28}}, 1)},
        {"duplicate", routeMessage({bytesOf("10.0.0.1"), bytesOf("10.0.0.1")}, 1)},
        {"empty route", routeMessage({bytesOf("10.0.0.1"), {}}, 1)},
        {"route of another wire type", test::hexBytes("DA 01 06 0A 01 61 08 05 10 01")},
        {"body not protobuf", test::hexBytes("DA 01 02 0A 05")},
        {"no field 27", test::hexBytes("08 01")},
    };
    for (const auto& [what, wire] : cases)
        EXPECT_EQ(VXHostRouteList::parse(wire), std::nullopt) << what;
    // The highest port passes, which also shows that the hand-written message is well formed when
    // its values are.
    EXPECT_EQ(VXHostRouteList::parse(routeMessage({bytesOf("10.0.0.1")}, 65535)),
              (VXHostRouteList{{"10.0.0.1"}, 65535}));
}

} // namespace
} // namespace vx
