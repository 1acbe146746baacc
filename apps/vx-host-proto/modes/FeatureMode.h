#pragma once
// What every per-session feature of the daemon has in common. A feature reads the live session
// (transport, who the peer is, the grants, the peer's registry record) each time it acts, never a
// copy taken when it was switched on, because the client can change under it at any moment. A
// stateful feature owns one serial queue and does all its work there: switching hands the new
// state over asynchronously and does nothing when the feature is already in that state, and its
// timers hold it weakly, so a timer never keeps a feature alive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/ClientGrants.h"
#include "VXHostKit/access/DeviceRegistry.h"
#include "VXHostKit/access/HostCapability.h"
#include "VXHostKit/streaming/HostLink.h"
#include "VXLink/VXPeerIdentity.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/TimerClock.h"

namespace vx {

/// The live session as the features see it. Every member is read anew at each call.
struct ModeLink {
    std::function<std::optional<HostLink::Transport>()> transport;
    /// Who the QUIC peer is; absent for the lab transport and without a client.
    std::function<std::optional<VXPeerIdentity>()> identity;
    std::function<HostCapabilitySet()> grants;
    /// The registry record of a device; absent when it has none.
    std::function<std::optional<DeviceRegistry::Device>(std::string_view deviceID)> device;
    /// One control message to the client: rpc channel, protobuf flag. Dropped without a client.
    std::function<void(Bytes message)> send;
    /// One metrics event; unset when there is no metrics log.
    std::function<void(std::string_view name, nlohmann::json fields)> event;

    /// The daemon's live objects behind the members.
    static ModeLink of(std::shared_ptr<HostLink> link, const ClientGrants& grants,
                       std::shared_ptr<DeviceRegistry> registry,
                       std::function<void(std::string_view, nlohmann::json)> event);

    bool quic() const;
    bool allows(HostCapability capability) const;
    /// The identifier of the paired device that is the client; absent for any other client.
    std::optional<std::string> pairedDevice() const;
    /// QUIC, a paired device, and no guest: its record is missing or its profile is full or
    /// view_only.
    bool pairedFull() const;
    /// A metrics event when there is a log; a failing log never stops a feature.
    void record(std::string_view name, nlohmann::json fields) const;
};

/// A feature with a queue of its own, switched on and off per session. Made through
/// `std::make_shared` by the subclass, so that its queued work and timers can hold it weakly.
class FeatureMode : public std::enable_shared_from_this<FeatureMode> {
public:
    virtual ~FeatureMode();
    FeatureMode(const FeatureMode&) = delete;
    FeatureMode& operator=(const FeatureMode&) = delete;

    /// Switches the feature; returns at once. Switching to the state it is in does nothing: a
    /// repeated announcement restarts no timer and resets no session.
    void set(bool on);
    /// Returns once everything handed to the queue before the call has run.
    void flush();
    DispatchQueue& queue() { return *queue_; }
    /// The feature's state as its queue last left it.
    bool isOn();

protected:
    /// `clock` times the timers; none: the system clock on the feature's queue.
    FeatureMode(std::string label, ModeLink link, std::shared_ptr<TimerClock> clock);

    /// On the queue: whether the feature is on now.
    virtual bool on() const = 0;
    /// On the queue, only when `on` differs from `on()`.
    virtual void switchTo(bool on) = 0;
    /// On the thread that calls `set`, before the switch is queued: for what must not wait
    /// behind work the queue is busy with.
    virtual void switching(bool /*on*/) {}

    /// A repeating timer on the queue that calls `tick` while the feature still exists; the first
    /// call one interval from now, or at once with `firstNow`. Called on the queue.
    template <typename Mode>
    TimerClock::Timer repeat(std::chrono::microseconds interval, void (Mode::*tick)(),
                             bool firstNow = false) {
        std::weak_ptr<Mode> weak = std::static_pointer_cast<Mode>(shared_from_this());
        auto run = [weak, tick] {
            if (auto self = weak.lock()) ((*self).*tick)();
        };
        if (firstNow) run();
        return clock_->every(interval, run);
    }

    const ModeLink link_;
    const std::unique_ptr<DispatchQueue> queue_;
    const std::shared_ptr<TimerClock> clock_;
};

} // namespace vx
