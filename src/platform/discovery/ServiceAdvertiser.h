#pragma once
// Announcing this host's listeners on the local network (DNS-SD over multicast DNS), so that
// devices find them without an address. Advertising is a convenience: when the system cannot
// advertise, a warning says so and the listeners serve unadvertised.

#include <cstdint>
#include <memory>
#include <string>

namespace vx {

class ServiceAdvertiser {
public:
    using ID = uint64_t;

    virtual ~ServiceAdvertiser() = default;

    /// Announces a service named `name` of `type` ("_vxlab._tcp") on `port`, in the default
    /// domain and without a TXT record. A name already taken on the network is replaced by the
    /// system's alternative ("name #2"). The ID withdraws it.
    virtual ID publish(std::string name, std::string type, uint16_t port) = 0;
    /// Stops announcing; unknown IDs are ignored.
    virtual void withdraw(ID id) = 0;

    /// A new advertiser on the Avahi daemon of the system bus (DBUS_SYSTEM_BUS_ADDRESS when
    /// set). Without a bus, each publish writes "aviso: sem anúncio <type> (<reason>)" to standard
    /// error and advertises nothing; with a bus but no daemon it writes the same line once and
    /// publishes as soon as the daemon appears, and again after the daemon restarts. A bus that
    /// does not answer holds nobody: the client is made on a thread of its own, and what is
    /// published before it exists is announced once it does.
    static std::shared_ptr<ServiceAdvertiser> avahi();
    /// The process's advertiser: `avahi()` made on first use.
    static std::shared_ptr<ServiceAdvertiser> system();
};

/// This host's name for advertising: the system's host name up to its first dot, "computador" when
/// it has none.
std::string localHostName();

} // namespace vx
