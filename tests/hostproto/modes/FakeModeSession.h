/*
 * Plays the client side of a connection for tests: the test fills in transport, identity, grants
 * and device records, and link() gives the features callbacks that read them at the moment of the
 * call, so a change in mid-test shows at the next check. What the features send and log collects
 * here until the test looks. One mutex guards all of it, since features may call back from their
 * own queues. The callbacks hold this object's address, so it has to stay in place and outlive the
 * modes built on it.
 */
#pragma once

// The session, registry and event log as a feature mode sees them, set by a test.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VXLink/VXDeviceKey.h"
#include "apps/vx-host-proto/modes/FeatureMode.h"
#include "base/Hex.h"

namespace vx::test {

/// The session as the features see it, set by the test.
struct FakeModeSession {
    std::mutex lock;
    std::optional<HostLink::Transport> transport;
    std::optional<VXPeerIdentity> identity;
    HostCapabilitySet grants;
    std::map<std::string, DeviceRegistry::Device> registry;
    std::vector<Bytes> sent;
    std::vector<std::pair<std::string, nlohmann::json>> events;

    ModeLink link() {
        ModeLink m;
        m.transport = [this] {
            std::lock_guard l(lock);
            return transport;
        };
        m.identity = [this] {
            std::lock_guard l(lock);
            return identity;
        };
        m.grants = [this] {
            std::lock_guard l(lock);
            return grants;
        };
        m.device = [this](std::string_view id) -> std::optional<DeviceRegistry::Device> {
            std::lock_guard l(lock);
            auto it = registry.find(std::string(id));
            if (it == registry.end()) return std::nullopt;
            return it->second;
        };
        m.send = [this](Bytes b) {
            std::lock_guard l(lock);
            sent.push_back(std::move(b));
        };
        m.event = [this](std::string_view name, nlohmann::json fields) {
            std::lock_guard l(lock);
            events.emplace_back(std::string(name), std::move(fields));
        };
        return m;
    }

    /// A paired device on QUIC with `grants`, and a registry record of `profile` unless absent.
    std::string pairDevice(HostCapabilitySet g, std::optional<AccessProfile> profile) {
        std::lock_guard l(lock);
        // A new key on each call gives a new id, so pairing again leaves the earlier device's
        // record in the registry.
        const std::string id = hex(VXDeviceKey::generate().fingerprint());
        transport = HostLink::Transport::quic;
        identity = VXPeerIdentity::device({id, "iPad", {}});
        grants = g;
        if (profile) {
            DeviceRegistry::Device d;
            d.id = id;
            d.name = "iPad";
            d.profile = profile;
            registry[id] = d;
        }
        return id;
    }
    // QUIC gives a token identity with local scope, another transport none at all; the grants are
    // the lab token's either way.
    void token(HostLink::Transport t = HostLink::Transport::quic) {
        std::lock_guard l(lock);
        transport = t;
        identity = t == HostLink::Transport::quic
                       ? std::optional(VXPeerIdentity::token(VXPeerScope::local))
                       : std::nullopt;
        grants = HostCapabilities::labToken;
    }
    std::vector<Bytes> takeSent() {
        std::lock_guard l(lock);
        return std::exchange(sent, {});
    }
    // Copies without clearing, unlike takeSent, so counts add up over a whole test.
    std::vector<nlohmann::json> eventsNamed(std::string_view name) {
        std::lock_guard l(lock);
        std::vector<nlohmann::json> out;
        for (auto& [n, f] : events)
            if (n == name) out.push_back(f);
        return out;
    }
};

} // namespace vx::test
