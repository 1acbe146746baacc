/*
 * Checks, writes and reads the list of routes to a host. parse tests the count and the port range
 * itself, then leaves the remaining rules to isValid; rpcResponse writes the list without checking
 * it.
 */
#include "VXWire/records/VXHostRouteList.h"

#include <algorithm>

#include "VXWire/frame/Proto.h"
#include "base/Text.h"

namespace vx {

namespace {
constexpr int64_t routesField = 27;
constexpr std::string_view bonjourPrefix = "bonjour:";
} // namespace

bool VXHostRouteList::isValidRoute(std::string_view route) {
    // The bare prefix names no service. Address syntax is not examined, so "bonjour:x" and "x"
    // both pass.
    if (route.empty() || route.size() > maxRouteBytes || route == bonjourPrefix) return false;
    if (!text::isValidUtf8(route)) return false;
    return std::ranges::none_of(text::CodePoints(route), [](char32_t c) {
        return text::isWhiteSpaceOrNewline(c) || text::isControl(c) || text::isFormat(c);
    });
}

bool VXHostRouteList::isValid() const {
    if (routes.empty() || routes.size() > maxRoutes || port == 0) return false;
    for (size_t i = 0; i < routes.size(); ++i) {
        if (!isValidRoute(routes[i])) return false;
        // Searches only the routes before this one, so a route never matches itself. The
        // comparison is exact, and 8 routes need at most 28 comparisons.
        if (std::find(routes.begin(), routes.begin() + i, routes[i]) != routes.begin() + i)
            return false;
    }
    return true;
}

Bytes VXHostRouteList::rpcResponse() const {
    return protoCarrier(0, routesField, [this](ProtoWriter& b) {
        for (const std::string& route : routes)
            b.string(1, route);
        b.uint(2, port);
    });
}

std::optional<VXHostRouteList> VXHostRouteList::parse(ByteSpan rpcResponse) {
    auto carried = protoCarried(rpcResponse, routesField);
    if (!carried) return std::nullopt;
    const ProtoMessage& b = carried->body;
    auto values = b.all(1);
    if (values.size() > maxRoutes) return std::nullopt;
    uint64_t port = b.uint(2);
    // Must precede the cast: 65537 would otherwise wrap to port 1 and pass isValid.
    if (port > 65535) return std::nullopt;
    VXHostRouteList list;
    list.port = static_cast<uint16_t>(port);
    for (const ProtoValue* value : values) {
        auto route = text::decodeStrict(ByteSpan(value->data()));
        if (!route) return std::nullopt;
        list.routes.push_back(std::move(*route));
    }
    if (!list.isValid()) return std::nullopt;
    return list;
}

} // namespace vx
