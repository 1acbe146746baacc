#pragma once
// The addresses and names under which a paired device can reach this host later: IP addresses,
// host names and "bonjour:" service names, with the port. Sent unasked as field 27 of a host
// message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.h"

namespace vx {

struct VXHostRouteList {
    static constexpr size_t maxRoutes = 8;
    static constexpr size_t maxRouteBytes = 255;

    std::vector<std::string> routes;
    uint16_t port = 0;

    /// Not empty, at most 255 bytes of UTF-8, not the bare "bonjour:" prefix, and no white
    /// space, line break, control or format character anywhere.
    static bool isValidRoute(std::string_view route);

    /// 1 to 8 distinct valid routes and a port other than 0.
    bool isValid() const;

    /// The whole host message (empty routes are left out).
    Bytes rpcResponse() const;
    /// The list of a whole host message; nothing unless it parses with at most 8 routes of
    /// well-formed UTF-8, a port that fits 16 bits, and the list is valid.
    static std::optional<VXHostRouteList> parse(ByteSpan rpcResponse);

    bool operator==(const VXHostRouteList&) const = default;
};

} // namespace vx
