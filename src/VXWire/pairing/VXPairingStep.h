#pragma once
// The messages of the pairing exchange. Each one travels as field 18 of a control request (device
// to host) or of a control response (host to device): in the code flow the device commits to a
// nonce, the host answers with its own, the device reveals its nonce and both show the 6-digit
// code; the device then confirms and the host answers with a status. In the QR flow the device
// presents the QR token and the host answers with a status.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VXWire/frame/Proto.h"
#include "base/Bytes.h"

namespace vx {

/// The host's verdict on a pairing; the raw value is the wire value.
enum class VXPairingState : uint8_t {
    unspecified = 0,
    awaitingConfirmation = 1,
    approved = 2,
    rejected = 3,
    expired = 4,
    busy = 5,
    failed = 6,
    awaitingHost = 7,
};

constexpr uint8_t rawValue(VXPairingState s) {
    return static_cast<uint8_t>(s);
}

/// The state of a raw value; nothing outside 0...7.
constexpr std::optional<VXPairingState> vxPairingState(uint64_t raw) {
    if (raw > 7) return std::nullopt;
    return static_cast<VXPairingState>(raw);
}

/// The host's verdict together with what the device is granted.
struct VXPairingStatus {
    VXPairingState state = VXPairingState::unspecified;
    /// Granted capability names: at most 16 of at most 64 bytes each.
    std::vector<std::string> capabilities;
    /// At most 128 bytes.
    std::string hostName;
    /// A human-readable explanation, at most 512 bytes.
    std::string message;
    /// When the granted access ends, Unix seconds.
    uint64_t accessExpiresUnix = 0;
    uint32_t sessions = 0;
    /// The access profile granted, at most 32 bytes.
    std::string profile;

    bool operator==(const VXPairingStatus&) const = default;
};

class VXPairingStep {
public:
    /// Byte limits count UTF-8 bytes. The writer does not enforce them; the reader refuses a step
    /// that breaks one.
    struct Limits {
        static constexpr size_t digestBytes = 32;
        static constexpr size_t maxCapabilities = 16;
        static constexpr size_t maxCapabilityBytes = 64;
        static constexpr size_t maxHostNameBytes = 128;
        static constexpr size_t maxMessageBytes = 512;
        static constexpr size_t qrTokenBytes = 16;
        static constexpr size_t maxProfileBytes = 32;
    };

    /// The device's commitment to its nonce (32 bytes).
    struct Commit {
        Bytes digest;
        bool operator==(const Commit&) const = default;
    };
    /// The host's nonce (32 bytes).
    struct HostNonce {
        Bytes nonce;
        bool operator==(const HostNonce&) const = default;
    };
    /// The device's nonce, revealed after the host's (32 bytes).
    struct DeviceNonce {
        Bytes nonce;
        bool operator==(const DeviceNonce&) const = default;
    };
    /// Whether the owner saw the same code on both screens.
    struct Confirm {
        bool codesMatch = false;
        bool operator==(const Confirm&) const = default;
    };
    /// The QR token (16 bytes) with the capabilities the device asks for.
    struct QR {
        Bytes token;
        std::vector<std::string> capabilities;
        bool operator==(const QR&) const = default;
    };

    /// The alternatives in wire order: index + 1 is the step's field number.
    using Payload = std::variant<Commit, HostNonce, DeviceNonce, Confirm, VXPairingStatus, QR>;

    enum class Kind : uint8_t { commit = 1, hostNonce, deviceNonce, confirm, status, qr };

    static VXPairingStep commit(Bytes digest) { return VXPairingStep(Commit{std::move(digest)}); }
    static VXPairingStep hostNonce(Bytes nonce) {
        return VXPairingStep(HostNonce{std::move(nonce)});
    }
    static VXPairingStep deviceNonce(Bytes nonce) {
        return VXPairingStep(DeviceNonce{std::move(nonce)});
    }
    static VXPairingStep confirm(bool codesMatch) { return VXPairingStep(Confirm{codesMatch}); }
    static VXPairingStep status(VXPairingStatus status) { return VXPairingStep(std::move(status)); }
    static VXPairingStep qr(Bytes token, std::vector<std::string> capabilities) {
        return VXPairingStep(QR{std::move(token), std::move(capabilities)});
    }

    explicit VXPairingStep(Payload payload) : payload_(std::move(payload)) {}

    Kind kind() const { return static_cast<Kind>(payload_.index() + 1); }
    const Payload& payload() const { return payload_; }
    /// The payload when the step is of that alternative, else null.
    template <typename T> const T* as() const { return std::get_if<T>(&payload_); }

    /// Appends the step's one field (1 to 6), written even when its content is empty.
    void write(ProtoWriter& writer) const;

    /// The step a message holds: the first of the fields 1 to 6 that is present decides, except
    /// that a confirm or status field whose content is not protobuf passes the decision on to
    /// the next one. Nothing when the deciding field breaks its limits.
    static std::optional<VXPairingStep> read(const ProtoMessage& message);

    bool operator==(const VXPairingStep&) const = default;

private:
    Payload payload_;
};

/// The control-message carriers of a step: field 1 the request identifier (left out when 0), then
/// field 18 holding the step. Both directions use the same bytes.
namespace VXRpc {

Bytes pairingRequest(uint64_t requestID, const VXPairingStep& step);
Bytes pairingResponse(uint64_t requestID, const VXPairingStep& step);

/// The request identifier (0 when missing) and the step of a control response; nothing when the
/// bytes are not protobuf or field 18 holds no readable step.
std::optional<std::pair<uint64_t, VXPairingStep>> parsePairingResponse(ByteSpan bytes);

} // namespace VXRpc

} // namespace vx
