#pragma once
// Finding one advertised service on the local network (DNS-SD over multicast DNS): its address
// and port, from its name and type.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vx {

struct ResolvedService {
    /// A numeric address; an IPv6 link-local one carries its interface after "%".
    std::string host;
    uint16_t port = 0;
};

/// Looks up the service `name` of `type` in `domain` through the Avahi daemon of the system bus.
/// `done` runs once, on the lookup's own thread (or at once, on the caller's, when there is no
/// bus or no daemon), with the service or the reason it was not found. Dropping the returned
/// handle stops the lookup; `done` does not run after that returned. Never drop it from `done`.
std::shared_ptr<void>
resolveService(const std::string& name, const std::string& type, const std::string& domain,
               std::function<void(std::expected<ResolvedService, std::string>)> done);

} // namespace vx
