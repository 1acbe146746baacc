/*
 * Supplies two ways to fill the resolve function: one that reports a fixed reason, and one that
 * asks the system's service discovery and turns its answer into a host and port. Both hand the
 * result to done and return a timer handle, so callers treat them alike.
 */
#include "VXLink/VXServiceResolver.h"

#include "platform/discovery/ServiceResolver.h"

namespace vx {

VXServiceResolver VXServiceResolver::unavailable(std::string reason) {
    VXServiceResolver r;
    r.resolve = [reason = std::move(reason)](const std::string&, Done done) {
        // done runs before the handle is returned, so a caller must be ready for the result while
        // still inside resolve.
        done(std::unexpected(reason));
        return TimerClock::Timer();
    };
    return r;
}

VXServiceResolver VXServiceResolver::system() {
    VXServiceResolver r;
    r.resolve = [](const std::string& name, Done done) {
        auto lookup = resolveService(
            name, std::string(serviceType), std::string(domain),
            [name, done = std::move(done)](std::expected<ResolvedService, std::string> found) {
                if (!found) {
                    // The route is put before the cause, so name "lab" with error "timeout" reads
                    // "bonjour:lab: timeout".
                    done(std::unexpected("bonjour:" + name + ": " + found.error()));
                    return;
                }
                done(NetEndpoint::hostPort(std::move(found->host), found->port));
            });
        // The lookup lives until the handle is cancelled or dropped.
        auto held = std::make_shared<std::shared_ptr<void>>(std::move(lookup));
        // The extra shared_ptr gives each copy of this callback the same slot, so one reset
        // releases the reference to the lookup for all of them.
        return TimerClock::Timer([held] { held->reset(); });
    };
    return r;
}

} // namespace vx
