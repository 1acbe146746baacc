/*
 * Maps each logical channel to its WebRTC label, ordering and retransmission limit, and a label
 * back to its channel. Channels with a limit are unordered, so a lost message does not hold up
 * later ones.
 */
#include "VXProtocol/VXDataChannels.h"

namespace vx {

VXDataChannelSpec VXDataChannelSpec::of(VXLogicalChannel channel) {
    switch (channel) {
    case VXLogicalChannel::control:
        return {"vx-control", true, std::nullopt};
    case VXLogicalChannel::inputCritical:
        return {"vx-input", true, std::nullopt};
    case VXLogicalChannel::pointer:
        return {"vx-pointer", false, 0};
    case VXLogicalChannel::video:
        return {"vx-video", false, 0};
    case VXLogicalChannel::bulk:
        return {"vx-bulk", true, std::nullopt};
    case VXLogicalChannel::agents:
        return {"vx-agents", true, std::nullopt};
    case VXLogicalChannel::feedback:
        return {"vx-feedback", false, 0};
    case VXLogicalChannel::diagnostics:
        return {"vx-diagnostics", false, 2};
    }
    return {"", true, std::nullopt};
}

std::optional<VXLogicalChannel> VXDataChannelSpec::channel(std::string_view label) {
    // Searches through of() instead of a second table, so a label changed there is recognised here
    // too.
    for (VXLogicalChannel c : vxLogicalChannelAllCases) {
        if (of(c).label == label) return c;
    }
    return std::nullopt;
}

} // namespace vx
