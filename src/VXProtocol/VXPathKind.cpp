/*
 * Converts path kinds to their names and back; the lookup by text goes through name, so both
 * directions share one table.
 */
#include "VXProtocol/VXPathKind.h"

namespace vx {

std::string_view name(VXPathKind k) {
    switch (k) {
    case VXPathKind::lan:
        return "lan";
    case VXPathKind::tailnet:
        return "tailnet";
    case VXPathKind::p2p:
        return "p2p";
    case VXPathKind::relay:
        return "relay";
    case VXPathKind::iroh:
        return "iroh";
    case VXPathKind::webrtc:
        return "webrtc";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

std::optional<VXPathKind> vxPathKind(std::string_view text) {
    for (VXPathKind k : vxPathKindAllCases) {
        if (name(k) == text) return k;
    }
    return std::nullopt;
}

} // namespace vx
