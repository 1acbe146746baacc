/*
 * Keeps a map from device id to room, a queue with the endpoint that runs on it, and opens, closes
 * and counts those rooms. start() and grant() go through ensure(), which builds an endpoint and
 * then inserts it; revoke(), prune() and stop() move rooms out of the map under the lock and pass
 * them to close() after releasing it. A stored room thus belongs to the map or to the one call
 * that took it out.
 */
#include "VXHostKit/access/HostRendezvous.h"

#include <chrono>
#include <utility>
#include <vector>

#include "VXLink/VXDeviceKey.h"
#include "base/Hex.h"

namespace vx {

namespace {

double wallSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

std::shared_ptr<HostRendezvous> HostRendezvous::make(std::string server, bool relay,
                                                     std::shared_ptr<DeviceRegistry> registry,
                                                     uint16_t quicPort, Options options) {
    // Resolved before `server` and `options` are moved into the constructor, which is private and
    // so rules out make_shared.
    auto resolved =
        options.resolve ? options.resolve(server) : VXRendezvousEndpoint::resolve(server);
    if (!resolved) return nullptr;
    return std::shared_ptr<HostRendezvous>(new HostRendezvous(
        std::move(server), *resolved, relay, std::move(registry), quicPort, std::move(options)));
}

HostRendezvous::HostRendezvous(std::string serverText, VXSocketAddress server, bool relay,
                               std::shared_ptr<DeviceRegistry> registry, uint16_t quicPort,
                               Options options)
    : serverText_(std::move(serverText)), server_(server), relay_(relay),
      registry_(std::move(registry)), quicPort_(quicPort), options_(std::move(options)) {}

HostRendezvous::~HostRendezvous() {
    stop();
}

double HostRendezvous::now() const {
    return options_.clock ? options_.clock() : wallSeconds();
}

void HostRendezvous::setOnNotice(std::function<void(const std::string&)> notice) {
    std::lock_guard lock(lock_);
    onNotice_ = std::move(notice);
}

// An id shorter than 8 characters is used whole, since substr clamps the length: "0123456789"
// gives "vx.rendezvous.01234567", "abc" gives "vx.rendezvous.abc".
std::string HostRendezvous::queueLabel(std::string_view deviceID) {
    return "vx.rendezvous." + std::string(deviceID.substr(0, 8));
}

// Builds the queue first because the endpoint takes a reference to it. The result is neither
// started nor in the map; ensure() does both.
std::expected<HostRendezvous::Room, VXUDPSocket::Failure>
HostRendezvous::makeEndpoint(const std::string& id, const Bytes& secret) {
    Room room;
    room.queue = std::make_shared<DispatchQueue>(queueLabel(id));
    if (options_.makeEndpoint) {
        auto endpoint = options_.makeEndpoint(id, secret, *room.queue);
        if (!endpoint) return std::unexpected(endpoint.error());
        room.endpoint = std::move(*endpoint);
        return room;
    }
    auto endpoint =
        VXRendezvousEndpoint::make(VXRendezvousEndpoint::Side::host(quicPort_), secret, server_,
                                   VXRendezvousSession::Plan::directThenRelay, relay_,
                                   VXRendezvousSession::Config{}, *room.queue, options_.endpoint);
    if (!endpoint) return std::unexpected(endpoint.error());
    room.endpoint = std::move(*endpoint);
    return room;
}

void HostRendezvous::close(Room room) {
    if (!room.endpoint) return;
    room.endpoint->close();
    // Waits for the close, so that the room's relayed ports are free when this returns; the
    // queue then goes with the room.
    try {
        // A throw here is swallowed so that the other rooms of a prune or stop still get closed,
        // and none escapes the destructor through stop().
        room.queue->sync([] {});
    } catch (const std::exception&) {
    }
    // The endpoint goes before the queue it was made on. A snapshot() in progress may still hold
    // its own references to both.
    room.endpoint.reset();
    room.queue.reset();
}

// Checks the map twice because the endpoint is made without the lock. Two calls for one device can
// both pass the first check; the first to lock again stores its room and starts it, the other
// closes its own unstarted one.
void HostRendezvous::ensure(const std::string& id, const Bytes& secret) {
    {
        std::lock_guard lock(lock_);
        if (endpoints_.contains(id)) return;
    }
    auto made = makeEndpoint(id, secret);
    if (!made) {
        std::function<void(const std::string&)> notice;
        {
            std::lock_guard lock(lock_);
            // Copied so that it runs without the lock; a notice that calls back into this object
            // would otherwise deadlock. A failure stores nothing, so the next start() or grant()
            // tries again.
            notice = onNotice_;
        }
        if (notice)
            notice("⚠️  rendezvous: não abri o socket para " +
                   VXDeviceKey::shortFingerprint(parseHex(id).value_or(Bytes{})) + ": " +
                   made.error().description());
        return;
    }
    // Taken before the room is moved into the map, from where another thread may remove it before
    // start() is called below.
    std::shared_ptr<VXRendezvousEndpoint> endpoint = made->endpoint;
    bool stored = false;
    {
        std::lock_guard lock(lock_);
        if (!endpoints_.contains(id)) {
            endpoints_.emplace(id, std::move(*made));
            stored = true;
        }
    }
    if (stored)
        endpoint->start();
    else
        close(std::move(*made));
}

void HostRendezvous::start(std::chrono::milliseconds pruneEvery) {
    for (const auto& device : registry_->rendezvousDevices(now()))
        ensure(device.id, device.secret);

    auto queue = std::make_shared<DispatchQueue>("vx.rendezvous.prune");
    // A strong capture would make the timer, which this object holds, keep the object alive.
    std::weak_ptr<HostRendezvous> weak = weak_from_this();
    auto timer = queue->every(pruneEvery, [weak] {
        if (auto self = weak.lock()) self->prune(self->now());
    });
    DispatchTimer previous;
    std::shared_ptr<DispatchQueue> previousQueue;
    {
        std::lock_guard lock(lock_);
        // Swapped under the lock, but the old timer is cancelled and the old queue released after
        // it.
        previous = std::exchange(pruneTimer_, timer);
        previousQueue = std::exchange(pruneQueue_, queue);
    }
    if (previous) previous.cancel();
}

std::optional<VXRendezvousGrant> HostRendezvous::grant(std::string_view deviceID) {
    auto secret = registry_->rendezvousSecret(deviceID, true, now());
    if (!secret) return std::nullopt;
    // Failing to open the room does not withhold the grant.
    ensure(std::string(deviceID), *secret);
    return VXRendezvousGrant{*secret, serverText_, relay_};
}

void HostRendezvous::revoke(std::string_view deviceID) {
    Room room;
    {
        std::lock_guard lock(lock_);
        auto found = endpoints_.find(deviceID);
        if (found == endpoints_.end()) return;
        room = std::move(found->second);
        endpoints_.erase(found);
    }
    close(std::move(room));
}

// Only closes rooms: with A, B and C open and the registry listing A, C and D, it closes B,
// returns 1 and leaves D unopened.
int HostRendezvous::prune(double at) {
    std::vector<std::string> keep;
    for (const auto& device : registry_->rendezvousDevices(at))
        keep.push_back(device.id);
    std::vector<Room> closing;
    {
        std::lock_guard lock(lock_);
        for (auto it = endpoints_.begin(); it != endpoints_.end();) {
            if (std::find(keep.begin(), keep.end(), it->first) == keep.end()) {
                closing.push_back(std::move(it->second));
                it = endpoints_.erase(it);
            } else {
                ++it;
            }
        }
    }
    const int count = int(closing.size());
    for (auto& room : closing)
        close(std::move(room));
    return count;
}

// Leaves the members empty, so the destructor's call after an explicit stop() finds nothing to do.
void HostRendezvous::stop() {
    std::map<std::string, Room, std::less<>> rooms;
    DispatchTimer timer;
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(lock_);
        rooms = std::exchange(endpoints_, {});
        timer = std::exchange(pruneTimer_, {});
        queue = std::exchange(pruneQueue_, {});
    }
    if (timer) timer.cancel();
    // A prune running now holds no room any more; the queue is stopped outside the lock.
    if (queue && !queue->isCurrent()) queue->stop();
    for (auto& [id, room] : rooms)
        close(std::move(room));
}

int HostRendezvous::deviceCount() const {
    std::lock_guard lock(lock_);
    return int(endpoints_.size());
}

// Reads copies of the rooms, whose shared pointers keep endpoint and queue alive if a room is
// closed meanwhile.
std::map<std::string, int64_t> HostRendezvous::snapshot() const {
    std::vector<Room> open;
    {
        std::lock_guard lock(lock_);
        for (const auto& [id, room] : endpoints_)
            open.push_back(room);
    }
    // Every key starts present, so callers get the full set even with no rooms open.
    std::map<std::string, int64_t> s{
        {"devices", int64_t(open.size())},
        {"registered", 0},
        {"peers", 0},
        {"relay_ready_total", 0},
        {"probes_received_total", 0},
        {"punched_total", 0},
        {"flows_open", 0},
        {"flows_opened_total", 0},
        {"packets_in_total", 0},
        {"packets_out_total", 0},
        {"bytes_in_total", 0},
        {"bytes_out_total", 0},
        {"dropped_total", 0},
    };
    for (const auto& room : open) {
        const auto& endpoint = room.endpoint;
        try {
            // Read first, so a throw here adds nothing of this room: with three rooms and one such
            // throw, "devices" is 3 and "registered" at most 2.
            const auto m = endpoint->metrics();
            if (endpoint->observed()) ++s["registered"];
            s["peers"] += int64_t(endpoint->peers().size());
            s["relay_ready_total"] += m.session.relayReady;
            s["probes_received_total"] += m.session.probesReceived;
            s["punched_total"] += m.session.punched;
            s["flows_open"] += m.flowsOpen;
            s["flows_opened_total"] += m.flowsOpened;
            s["packets_in_total"] += m.packetsIn;
            s["packets_out_total"] += m.packetsOut;
            s["bytes_in_total"] += m.bytesIn;
            s["bytes_out_total"] += m.bytesOut;
            s["dropped_total"] += m.dropped;
        } catch (const std::exception&) {
            // A room closed while it was read leaves the totals with it.
        }
    }
    return s;
}

} // namespace vx
