#pragma once
// Wake-on-LAN for a paired device that is not a guest: on its announcement the host tells it
// which of its interfaces could be woken, and on request it relays a magic packet to the host's
// networks, at most one every 3 s for all sessions together. No state beyond that limit; the
// work runs on the daemon's utility queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "VXHostKit/services/WakeOnLAN.h"
#include "VXWire/records/VXWake.h"
#include "apps/vx-host-proto/modes/FeatureMode.h"
#include "base/DispatchQueue.h"

namespace vx {

class WakeMode {
public:
    /// What the feature needs of the host's network; `system()` is the real one.
    struct Network {
        std::function<std::vector<VXWakeTarget>()> localTargets;
        /// Absent when unknown.
        std::function<std::optional<bool>()> wakeOnNetworkEnabled;
        /// Datagrams that went out whole.
        std::function<size_t(ByteSpan mac)> send;
        static Network system();
    };

    static constexpr double relayIntervalSeconds = 3.0;

    /// `nowUs` reads a steady clock (none: MonoClock).
    WakeMode(ModeLink link, DispatchQueue& utility, Network network,
             std::function<uint64_t()> nowUs = {});

    /// Sends the host's wake information once, when the client may have it; returns at once.
    void announce();
    /// Answers a relay request on the rpc channel: refused on the caller's queue, sent on the
    /// utility queue. `mac` is present only when valid.
    void relay(uint64_t requestID, const std::optional<Bytes>& mac);

private:
    const ModeLink link_;
    DispatchQueue& utility_;
    const Network network_;
    const std::function<uint64_t()> nowUs_;
    WakeRelayLimiter limiter_{relayIntervalSeconds};
};

} // namespace vx
