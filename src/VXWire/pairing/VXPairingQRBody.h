#pragma once
// What the pairing QR code says: how to reach the host, which key it will present, the one-time
// token the device must send back, the capabilities offered, when the code expires and, for a
// guest invitation, how long and how many sessions the access lasts. The host signs the encoded
// body; the device checks the signature against the key inside before trusting any of it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.h"

namespace vx {

struct VXPairingQRBody {
    /// Why a QR text or body was refused.
    enum class Failure : uint8_t {
        /// The text does not start with the prefix.
        notOurs,
        /// The trimmed text is longer than `Limits::maxText`.
        tooLong,
        /// Bad base64url or protobuf, a signature outside 1 to 80 bytes, or a field out of limits.
        malformed,
        /// The body's version is absent or not 1.
        version,
        /// The signature does not verify with the key in the body.
        signature,
        /// The code is past its expiry.
        expired,
    };

    /// Byte limits count UTF-8 bytes.
    struct Limits {
        static constexpr size_t maxText = 2048;
        static constexpr size_t tokenBytes = 16;
        static constexpr size_t publicKeyBytes = 65;
        static constexpr size_t maxRoutes = 8;
        static constexpr size_t maxRouteBytes = 255;
        static constexpr size_t maxHostNameBytes = 128;
        static constexpr size_t maxCapabilities = 16;
        static constexpr size_t maxCapabilityBytes = 64;
        static constexpr size_t maxSignatureBytes = 80;
        static constexpr uint32_t maxInviteAccessSeconds = 604'800;
        static constexpr uint32_t maxInviteSessions = 10;
    };

    /// The only format version this code writes and reads.
    static constexpr uint32_t formatVersion = 1;

    uint32_t version = formatVersion;
    /// The host's uncompressed P-256 public key: 65 bytes starting with 0x04.
    Bytes hostPublicKey;
    std::string hostName;
    /// Ways to reach the host, in the order to try them: "bonjour:" and a service name, or a host
    /// name or address literal. 1 to 8 entries of 1 to 255 bytes.
    std::vector<std::string> routes;
    /// UDP port of the QUIC listener for the routes that are not service names.
    uint16_t port = 0;
    /// The one-time QR token, 16 bytes.
    Bytes token;
    /// Capabilities offered: at most 16 entries of 1 to 64 bytes.
    std::vector<std::string> capabilities;
    /// When the code stops being valid, Unix seconds.
    uint64_t expiresUnix = 0;
    /// A guest invitation, whose access is bounded in time and sessions.
    bool invite = false;
    /// Invitation: 1 to 604,800.
    uint32_t accessSeconds = 0;
    /// Invitation: 1 to 10.
    uint32_t sessions = 0;

    VXPairingQRBody() = default;
    VXPairingQRBody(Bytes hostPublicKey, std::string hostName, std::vector<std::string> routes,
                    uint16_t port, Bytes token, std::vector<std::string> capabilities,
                    uint64_t expiresUnix, bool invite, uint32_t accessSeconds, uint32_t sessions);

    /// The body's bytes: protobuf fields 1 to 11 in order, zero, false and empty values left out.
    Bytes encoded() const;

    /// Reads body bytes: `malformed` for bad protobuf or a field outside its limits, `version`
    /// when field 1 is not the varint 1 (checked before the other fields).
    static std::expected<VXPairingQRBody, Failure> parse(ByteSpan bytes);

    bool operator==(const VXPairingQRBody&) const = default;
};

/// The text the device shows for a refusal.
std::string_view message(VXPairingQRBody::Failure failure);

} // namespace vx
