#pragma once
// The session identity a transport path presents when it opens: the session identifier, fixed for
// the session, and the epoch, raised each time the session moves to a freshly opened path.

#include <cstdint>
#include <string>

#include "VXWire/session/VXSessionToken.h"

namespace vx {

struct VXSessionIdentity {
    uint64_t sessionID = 0;
    uint32_t epoch = 0;

    VXSessionIdentity() = default;
    VXSessionIdentity(uint64_t sessionID, uint32_t epoch) : sessionID(sessionID), epoch(epoch) {}

    /// The text a flow presents: "%016llx.%u".
    std::string token() const { return VXSessionToken::make(sessionID, epoch); }

    /// Raises the epoch by one, wrapping from 4294967295 to 0, and returns it.
    uint32_t nextEpoch() { return ++epoch; }

    bool operator==(const VXSessionIdentity&) const = default;
};

} // namespace vx
