#pragma once
// The WebRTC data channel of each logical channel: the path opens one per carried channel with
// these settings and routes incoming messages by label.

#include <cstdint>
#include <optional>
#include <string_view>

#include "VXWire/session/VXChannelPolicy.h"

namespace vx {

struct VXDataChannelSpec {
    std::string_view label;
    bool ordered = true;
    /// Nothing: fully reliable.
    std::optional<uint16_t> maxRetransmits;

    bool operator==(const VXDataChannelSpec&) const = default;

    static VXDataChannelSpec of(VXLogicalChannel channel);
    /// The channel whose label is exactly `label`; nothing for any other text.
    static std::optional<VXLogicalChannel> channel(std::string_view label);
};

} // namespace vx
