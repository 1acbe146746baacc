#pragma once
// Tells its owner when this host's network path changes: a NETLINK_ROUTE socket listens to the
// kernel's link, address and route messages. The kernel sends many of those for one change (and
// some that change nothing that matters, such as route cache churn), so after each burst the
// monitor compares the set of interfaces that are up and their addresses with the last one, and
// reports only a real change.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx {

class DispatchQueue;

class NetworkPathMonitor : public std::enable_shared_from_this<NetworkPathMonitor> {
public:
    /// Opens the socket; reports run on `queue`. The error text tells why there is no monitor.
    static std::shared_ptr<NetworkPathMonitor> open(DispatchQueue& queue, std::string* error);
    /// Closes the socket. Destroy it on its queue or after the queue stopped.
    ~NetworkPathMonitor();
    NetworkPathMonitor(const NetworkPathMonitor&) = delete;
    NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

    /// Starts listening; `onUpdate` runs on the queue after each burst that changed the path.
    void start(std::function<void()> onUpdate);

    /// The up interfaces and their addresses as one sorted list of texts ("eth0", "eth0
    /// 192.0.2.1"); what the monitor compares.
    static std::vector<std::string> pathSnapshot();

private:
    struct Impl;
    explicit NetworkPathMonitor(std::unique_ptr<Impl> impl);
    void arm();
    void drain();

    std::unique_ptr<Impl> impl_;
};

} // namespace vx
