#pragma once
// The host's rendezvous rooms: one rendezvous endpoint for each paired device that may meet the
// host through the UDP rendezvous and relay service, in rooms derived hour by hour from a secret
// only that device and the host hold. Rooms open at start for every eligible device and at a
// device's first grant; they close at once on revoke and at the next prune once a device is no
// longer eligible. The registry keeps the secrets.
//
// The lock guards the rooms and the prune timer only; endpoints are made, started, closed and
// read outside it, and the registry is always asked before the lock is taken.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXLink/VXRendezvousEndpoint.h"
#include "VXLink/VXUDPSocket.h"
#include "VXWire/rendezvous/VXRendezvousGrant.h"
#include "VXWire/rendezvous/VXSocketAddress.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"

namespace vx {

class HostRendezvous : public std::enable_shared_from_this<HostRendezvous> {
public:
    struct Options {
        /// The server text as an address; VXRendezvousEndpoint::resolve when absent.
        std::function<std::optional<VXSocketAddress>(std::string_view)> resolve;
        /// Wall-clock seconds for the registry; the system's when absent.
        std::function<double()> clock;
        /// Given to every endpoint (clocks, local candidates); the system's when empty.
        VXRendezvousEndpoint::Options endpoint;
        /// Makes a device's endpoint on its queue; VXRendezvousEndpoint::make with the host's
        /// settings when absent.
        std::function<std::expected<std::shared_ptr<VXRendezvousEndpoint>, VXUDPSocket::Failure>(
            const std::string& id, const Bytes& secret, DispatchQueue& queue)>
            makeEndpoint;
    };

    /// Nothing when the server text does not resolve. Opens nothing yet.
    static std::shared_ptr<HostRendezvous> make(std::string server, bool relay,
                                                std::shared_ptr<DeviceRegistry> registry,
                                                uint16_t quicPort, Options options = {});
    /// Closes every room.
    ~HostRendezvous();
    HostRendezvous(const HostRendezvous&) = delete;
    HostRendezvous& operator=(const HostRendezvous&) = delete;

    /// Opens the rooms of every eligible device and prunes every `pruneEvery` (30 s in the
    /// daemon). A second call replaces the timer and opens what is missing.
    void start(std::chrono::milliseconds pruneEvery);
    /// The device's secret (made and saved at its first grant), the server text and the relay
    /// setting; nothing for an unknown, inactive or guest device. Opens the device's room.
    std::optional<VXRendezvousGrant> grant(std::string_view deviceID);
    /// Closes the device's room at once.
    void revoke(std::string_view deviceID);
    /// Closes the rooms of devices no longer eligible at `now`; how many it closed.
    int prune(double now);
    /// Closes every room and stops the prune timer.
    void stop();

    /// Open rooms.
    int deviceCount() const;
    /// Counters summed over the open rooms: "devices", "registered", "peers",
    /// "relay_ready_total", "probes_received_total", "punched_total", "flows_open",
    /// "flows_opened_total", "packets_in_total", "packets_out_total", "bytes_in_total",
    /// "bytes_out_total", "dropped_total".
    std::map<std::string, int64_t> snapshot() const;

    /// Where notices go (the daemon's console); set before `start`.
    void setOnNotice(std::function<void(const std::string&)> notice);

    const std::string& serverText() const { return serverText_; }
    const VXSocketAddress& server() const { return server_; }
    bool relay() const { return relay_; }
    uint16_t quicPort() const { return quicPort_; }

    /// The label of a device's queue: "vx.rendezvous." and the id's first 8 characters.
    static std::string queueLabel(std::string_view deviceID);

private:
    /// The queue is shared so that a reader of a room closed meanwhile still holds it; the
    /// endpoint, declared after it, goes first.
    struct Room {
        std::shared_ptr<DispatchQueue> queue;
        std::shared_ptr<VXRendezvousEndpoint> endpoint;
    };

    HostRendezvous(std::string serverText, VXSocketAddress server, bool relay,
                   std::shared_ptr<DeviceRegistry> registry, uint16_t quicPort, Options options);
    std::expected<Room, VXUDPSocket::Failure> makeEndpoint(const std::string& id,
                                                           const Bytes& secret);
    void ensure(const std::string& id, const Bytes& secret);
    static void close(Room room);
    double now() const;

    const std::string serverText_;
    const VXSocketAddress server_;
    const bool relay_;
    const std::shared_ptr<DeviceRegistry> registry_;
    const uint16_t quicPort_;
    const Options options_;

    mutable std::mutex lock_;
    std::map<std::string, Room, std::less<>> endpoints_;
    std::shared_ptr<DispatchQueue> pruneQueue_;
    DispatchTimer pruneTimer_;
    std::function<void(const std::string&)> onNotice_;
};

} // namespace vx
