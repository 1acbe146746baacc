#pragma once
// The capabilities in force for the client connected now. Written by the connect, disconnect and
// refusal handling, read by every feature before it acts, from whichever queue it runs on.

#include <mutex>

#include "VXHostKit/access/HostCapability.h"

namespace vx {

class ClientGrants {
public:
    ClientGrants() = default;
    ClientGrants(const ClientGrants&) = delete;
    ClientGrants& operator=(const ClientGrants&) = delete;

    /// Replaces the whole set in one step: a reader sees the old set or the new one, whole.
    void set(HostCapabilitySet caps) {
        std::lock_guard lock(lock_);
        grants_ = caps;
    }
    bool allows(HostCapability cap) const {
        std::lock_guard lock(lock_);
        return grants_.contains(cap);
    }
    /// A copy of the set.
    HostCapabilitySet current() const {
        std::lock_guard lock(lock_);
        return grants_;
    }

private:
    mutable std::mutex lock_;
    HostCapabilitySet grants_;
};

} // namespace vx
