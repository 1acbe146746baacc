#pragma once
// Which shared token a peer may use: the local-network token only from this host's own networks,
// the remote token from anywhere.

#include <optional>
#include <string>
#include <string_view>

#include "VXLink/VXPeerScope.h"

namespace vx {

struct VXTokenPolicy {
    /// The local-network token; absent or empty is never accepted.
    std::optional<std::string> lan;
    /// The remote token; absent or empty is never accepted.
    std::optional<std::string> remote;

    VXTokenPolicy() = default;
    VXTokenPolicy(std::optional<std::string> lan, std::optional<std::string> remote)
        : lan(std::move(lan)), remote(std::move(remote)) {}

    /// A policy with only the remote token.
    static VXTokenPolicy any(std::string token) { return {std::nullopt, std::move(token)}; }

    /// The remote token from every scope, the lan token from `local` only. The comparison takes
    /// the same time wherever two texts of equal length differ.
    bool accepts(std::string_view token, VXPeerScope scope) const;

    bool operator==(const VXTokenPolicy&) const = default;
};

} // namespace vx
