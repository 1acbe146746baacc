#pragma once
// How the device finds a host that advertises itself by name on the local network: the name of
// a "bonjour:" route becomes the host and port of the service of that name, type "_vxlab._udp"
// in the domain "local.". The host part may be a name; the QUIC layer resolves it.

#include <expected>
#include <functional>
#include <string>

#include "base/NetEndpoint.h"
#include "base/TimerClock.h"

namespace vx {

struct VXServiceResolver {
    /// The host and port of the service, or why it was not found (a text for people).
    using Result = std::expected<NetEndpoint, std::string>;
    using Done = std::function<void(Result)>;

    static constexpr std::string_view serviceType = "_vxlab._udp";
    static constexpr std::string_view domain = "local.";

    /// Starts looking up the service `name`; `done` runs at most once, on any thread, possibly
    /// before this returns. Cancelling the returned handle stops the lookup; `done` may still run.
    std::function<TimerClock::Timer(const std::string& name, Done done)> resolve;

    /// Every lookup fails at once with `reason`.
    static VXServiceResolver unavailable(std::string reason);
    /// The system's service discovery.
    static VXServiceResolver system();
};

} // namespace vx
