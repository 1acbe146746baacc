// What every per-session feature shares: the live session it reads, its replies and records.

#include "apps/vx-host-proto/modes/FeatureMode.h"

#include <utility>
#include <variant>

#include "VXWire/frame/VXFrame.h"

namespace vx {

// Binds the features to the live session and gives them their common switching. ModeLink::of wraps
// the daemon's objects in callables, and the checks below call those afresh. FeatureMode::set runs
// the switching hook on the caller's thread, then queues the state change, which reaches switchTo
// only if the state differs. The grants are captured by reference, so they must outlive every copy
// of the link; the other objects are shared.
ModeLink ModeLink::of(std::shared_ptr<HostLink> link, const ClientGrants& grants,
                      std::shared_ptr<DeviceRegistry> registry,
                      std::function<void(std::string_view, nlohmann::json)> event) {
    ModeLink m;
    m.transport = [link] { return link->active(); };
    m.identity = [link] { return link->activeIdentity(); };
    m.grants = [&grants] { return grants.current(); };
    m.device = [registry](std::string_view id) { return registry->device(id); };
    m.send = [link](Bytes message) {
        link->send(VXChannel::rpc, std::move(message), VXFrameFlags::protobuf);
    };
    m.event = std::move(event);
    return m;
}

bool ModeLink::quic() const {
    // Without a client the optional is empty and compares unequal, so the answer is false.
    return transport() == HostLink::Transport::quic;
}

bool ModeLink::allows(HostCapability capability) const {
    return grants().contains(capability);
}

std::optional<std::string> ModeLink::pairedDevice() const {
    const std::optional<VXPeerIdentity> peer = identity();
    if (!peer) return std::nullopt;
    const auto* device = std::get_if<VXPeerIdentity::Device>(&peer->value);
    if (!device) return std::nullopt;
    return device->device.id;
}

bool ModeLink::pairedFull() const {
    if (!quic()) return false;
    const std::optional<std::string> id = pairedDevice();
    if (!id) return false;
    const std::optional<DeviceRegistry::Device> record = device(*id);
    // A paired device with no record passes; only a record with the guest profile fails.
    return !record || record->accessProfile() != AccessProfile::guest;
}

void ModeLink::record(std::string_view name, nlohmann::json fields) const {
    if (event) event(name, std::move(fields));
}

// The system clock is built on *queue_, so queue_ must stay declared before clock_.
FeatureMode::FeatureMode(std::string label, ModeLink link, std::shared_ptr<TimerClock> clock)
    : link_(std::move(link)), queue_(std::make_unique<DispatchQueue>(std::move(label))),
      clock_(clock ? std::move(clock) : TimerClock::system(*queue_)) {}

FeatureMode::~FeatureMode() = default;

void FeatureMode::set(bool on) {
    switching(on);
    std::weak_ptr<FeatureMode> weak = weak_from_this();
    queue_->async([weak, on] {
        auto self = weak.lock();
        // Compared when the block runs, so quick on, off, on calls each see the state the previous
        // one left.
        if (self && self->on() != on) self->switchTo(on);
    });
}

void FeatureMode::flush() {
    queue_->sync([] {});
}

bool FeatureMode::isOn() {
    return queue_->sync([this] { return on(); });
}

} // namespace vx
