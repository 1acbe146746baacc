#pragma once
// The seam through which the QUIC server asks the host's device registry and pairing coordinator
// about devices. The callbacks run on the server's queue while the registry and the coordinator
// live on others: whatever they call must be safe from any thread.

#include <functional>
#include <optional>

#include "VXLink/VXDenial.h"
#include "VXLink/VXPeerIdentity.h"
#include "base/Bytes.h"

namespace vx {

struct VXDeviceAuthPolicy {
    /// The active paired device with this 32-byte key fingerprint; nothing when the registry has
    /// none or the device may not connect.
    std::function<std::optional<VXAuthorizedDevice>(ByteSpan fingerprint)> lookup;
    /// Whether a pairing window is open at this moment.
    std::function<bool()> pairingOpen;
    /// When set, shared tokens are refused with pairingRequired: only device credentials pass.
    bool requirePairing = false;
    /// Why a fingerprint that lookup rejected is refused (expired, sessionsUsed); nothing lets the
    /// server answer deviceUnknown.
    std::function<std::optional<VXDenial>(ByteSpan fingerprint)> refusal;
};

} // namespace vx
