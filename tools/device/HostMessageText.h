#pragma once
// What vx-device prints of the host's messages: the wake targets and routes it offers unasked,
// its display list, and why it refused an input event or a request.

#include <optional>
#include <string>
#include <vector>

#include "VXWire/input/VXInputAck.h"
#include "VXWire/session/VXDisplay.h"
#include "base/Bytes.h"

namespace vx::device {

/// A MAC address as people write it: "00:11:22:aa:bb:ff".
std::string macText(ByteSpan mac);

/// The line for what the host offers unasked (its wake targets, its routes); nothing for any
/// other message.
std::optional<std::string> hostOfferText(ByteSpan payload);

/// The line for the host's displays, the streamed one marked.
std::string displaysText(const std::vector<VXDisplay>& displays);

/// What the host's verdict on a critical event means, for a person.
std::string inputRefusalText(VXInputAckStatus status);

/// Whether an error answer says the request may be tried again.
bool retryable(ByteSpan errorPayload);

} // namespace vx::device
