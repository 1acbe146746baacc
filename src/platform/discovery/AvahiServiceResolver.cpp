// One lookup on the Avahi client library: a client of its own on a threaded poll and one
// service resolver. The client is made without waiting for a daemon, so that a missing daemon
// is a failure at once rather than a silent wait.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <mutex>

#include "platform/discovery/ServiceResolver.h"

namespace vx {

namespace {

using Done = std::function<void(std::expected<ResolvedService, std::string>)>;

class AvahiLookup {
public:
    explicit AvahiLookup(Done done) : done_(std::move(done)) {}

    ~AvahiLookup() {
        // Joins the poll's thread: no callback runs once this returns.
        if (running_) avahi_threaded_poll_stop(poll_);
        if (resolver_) avahi_service_resolver_free(resolver_);
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
    }
    AvahiLookup(const AvahiLookup&) = delete;
    AvahiLookup& operator=(const AvahiLookup&) = delete;

    void start(const std::string& name, const std::string& type, const std::string& domain) {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return report(std::unexpected(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                                   &AvahiLookup::clientChanged, nullptr, &error);
        if (!client_) return report(std::unexpected(avahi_strerror(error)));
        resolver_ = avahi_service_resolver_new(
            client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name.c_str(), type.c_str(),
            domain.c_str(), AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &AvahiLookup::resolved, this);
        if (!resolver_) return report(std::unexpected(avahi_strerror(avahi_client_errno(client_))));
        if (avahi_threaded_poll_start(poll_) < 0)
            return report(std::unexpected(avahi_strerror(AVAHI_ERR_FAILURE)));
        running_ = true;
    }

private:
    // The resolver reports what matters; a daemon that goes away fails it.
    static void clientChanged(AvahiClient*, AvahiClientState, void*) {}

    static void resolved(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                         AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<AvahiLookup*>(context);
        if (event != AVAHI_RESOLVER_FOUND || !address) {
            self->report(std::unexpected(avahi_strerror(avahi_client_errno(self->client_))));
            return;
        }
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        std::string host(text);
        const bool linkLocal = address->proto == AVAHI_PROTO_INET6 &&
                               address->data.ipv6.address[0] == 0xfe &&
                               (address->data.ipv6.address[1] & 0xc0) == 0x80;
        char ifname[IF_NAMESIZE] = {};
        if (linkLocal && interface >= 0 && if_indextoname(unsigned(interface), ifname)) {
            // Appended piece by piece: g++ 12 misreads a temporary "%" + name as an overlapping
            // copy (-Wrestrict) once it is inlined here.
            host.push_back('%');
            host.append(ifname);
        }
        self->report(ResolvedService{std::move(host), port});
    }

    void report(std::expected<ResolvedService, std::string> result) {
        std::call_once(once_, [&] { done_(std::move(result)); });
    }

    Done done_;
    std::once_flag once_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceResolver* resolver_ = nullptr;
    bool running_ = false;
};

} // namespace

std::shared_ptr<void> resolveService(const std::string& name, const std::string& type,
                                     const std::string& domain, Done done) {
    auto lookup = std::make_shared<AvahiLookup>(std::move(done));
    lookup->start(name, type, domain);
    return lookup;
}

} // namespace vx
