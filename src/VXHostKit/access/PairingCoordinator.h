#pragma once
// The host's state machine for admitting a new device: one pairing window at a time (opened by
// the computer's owner, limited in time and in pairing connections) and at most one request in it.
// A request advances on the device's pairing steps and on the owner's decisions; by code (commit,
// reveal, compare the 6-digit code on both screens, both sides agree) or by a signed QR code
// (the device presents the one-time token; a guest invitation then waits for the owner).
//
// Pure logic: each operation is given the wall-clock time in seconds, runs under the
// coordinator's lock and returns what to send to the device, whether to close the pairing
// channel afterwards and which device was just paired. The owner carries that out.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXHostKit/access/HostCapability.h"
#include "VXLink/VXPairing.h"
#include "VXWire/pairing/VXPairingStep.h"
#include "base/Bytes.h"

namespace vx {

/// The pairing window's length and the pairing connections allowed in one window.
struct PairingCoordinatorConfig {
    double windowSeconds = VXPairing::windowSeconds;
    int maxAttempts = VXPairing::maxAttempts;
};

class PairingCoordinator {
public:
    using Config = PairingCoordinatorConfig;

    /// The stage of a request. A completed request is dropped at once, so `done` is never stored.
    enum class Step : uint8_t { awaitingCommit, awaitingReveal, comparing, awaitingHost, done };

    struct AccessTerms {
        AccessProfile profile = AccessProfile::full;
        /// 0: no time limit.
        uint32_t accessSeconds = 0;
        /// 0: no session limit.
        uint32_t sessions = 0;

        static AccessTerms unlimited() { return {}; }
        bool isInvite() const { return profile == AccessProfile::guest; }
        /// Guest terms of one minute to seven days and 1 to 10 sessions.
        static AccessTerms invite(uint32_t seconds, uint32_t sessions);

        bool operator==(const AccessTerms&) const = default;
    };

    struct Output {
        /// To the device on the pairing channel, in order.
        std::vector<VXPairingStep> send;
        /// Close the pairing channel once `send` went out (at once when it is empty).
        bool close = false;
        /// The device this operation paired.
        std::optional<DeviceRegistry::Device> paired;

        static Output none() { return {}; }
        bool operator==(const Output&) const = default;
    };

    /// The request as the computer's owner sees it.
    struct Pending {
        std::string name;
        /// The device's short fingerprint ("ABCD-0123-4567").
        std::string device;
        /// Display form ("123 456"), once both nonces are known.
        std::optional<std::string> code;
        bool deviceConfirmed = false;
        bool hostApproved = false;
        bool invite = false;
        std::vector<HostCapability> capabilities;

        bool operator==(const Pending&) const = default;
    };

    struct Snapshot {
        bool open = false;
        int64_t secondsLeft = 0;
        int64_t attempts = 0;
        bool qr = false;
        std::optional<Pending> pending;
        std::optional<std::string> last;

        bool operator==(const Snapshot&) const = default;
    };

    struct QRInvite {
        Bytes token;
        /// Already within the terms' profile.
        HostCapabilitySet offered;
        /// Wall-clock seconds; the window's deadline when it was made.
        double expires = 0;
        AccessTerms terms;

        bool operator==(const QRInvite&) const = default;
    };

    /// Which of the owner's expectations no longer matched the request when the approval ran.
    enum class ApprovalMismatch : uint8_t { code, device };

    using Source = std::function<Bytes()>;

    /// `nonce` and `qrToken` default to the key-grade random sources.
    PairingCoordinator(std::shared_ptr<DeviceRegistry> registry, Bytes hostFingerprint,
                       std::string hostName, Config config = {}, Source nonce = {},
                       Source qrToken = {});

    const std::string& name() const { return hostName_; }
    const Config& config() const { return config_; }

    /// Whether a pairing connection may come in at `now`.
    bool isOpen(double now);
    /// Opens or restarts the window; a request in progress is cancelled.
    Output open(double now);
    /// Opens the window with a fresh QR invitation, which the caller signs into the QR text.
    std::pair<Output, QRInvite> openQR(HostCapabilitySet offering, AccessTerms terms, double now);
    /// A pairing connection with this key and name arrived.
    Output connected(ByteSpan publicKey, std::string_view name, double now);
    /// A message arrived on the pairing channel: its step, or nothing when it held none.
    Output handle(const std::optional<VXPairingStep>& step, double now);
    /// The pairing connection ended.
    void disconnected();
    /// Called once a second: closes the window once its deadline passed.
    Output tick(double now);
    /// The owner approves. `device` (a short fingerprint, letter case ignored) and `code` (only
    /// its digits count) are what the owner was shown: when either no longer matches the request
    /// at this moment, nothing changes and the mismatch is returned.
    std::expected<Output, ApprovalMismatch> approve(HostCapabilitySet capabilities,
                                                    AccessTerms terms,
                                                    std::optional<std::string> device, double now,
                                                    std::optional<std::string> code = std::nullopt);
    /// The owner refuses the request, and the window closes with it.
    Output reject(double now);
    /// The owner closes the window; `reason` goes to the device.
    Output close(double now, const std::string& reason);
    Snapshot snapshot(double now);

    /// The status step that reports the new record to the device.
    VXPairingStep approvedStatus(const DeviceRegistry::Device& device) const;

private:
    struct Request {
        Bytes publicKey;
        std::string name;
        Step step = Step::awaitingCommit;
        Bytes commit;
        Bytes hostNonce;
        std::optional<std::string> code;
        bool deviceConfirmed = false;
        std::optional<HostCapabilitySet> approved;
        HostCapabilitySet requested;
        AccessTerms terms;
    };

    VXPairingStep status(VXPairingState state, std::string message) const;
    Output refuse(VXPairingState state, std::string message) const;
    bool pastDeadlineLocked(double now) const { return deadline_ && !(now < *deadline_); }
    Output openLocked(double now);
    Output closeLocked(VXPairingState state, const std::string& reason);
    Output closeRequestLocked(VXPairingState state, const std::string& reason);
    Output finishIfReadyLocked(double now);
    Output qrStepLocked(const VXPairingStep::QR& step, double now);
    Output addLocked(HostCapabilitySet granted, AccessProfile profile, const AccessTerms& terms,
                     const std::string& suffix, double now);
    Output approveInviteLocked(HostCapabilitySet capabilities, double now);

    const Config config_;
    const std::shared_ptr<DeviceRegistry> registry_;
    const Bytes hostFingerprint_;
    const std::string hostName_;
    // The name as the statuses carry it: a device refuses a status whose name is too long.
    const std::string statusName_;
    const Source nonce_;
    const Source qrToken_;

    std::mutex lock_;
    std::optional<double> deadline_;
    int64_t attempts_ = 0;
    std::optional<Request> request_;
    std::optional<QRInvite> invite_;
    std::optional<std::string> last_;
};

} // namespace vx
