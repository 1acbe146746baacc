#pragma once
// The host's store of paired devices: who may come in now and, if not, why; the sittings each
// device has used (a sitting survives reconnections within a grace); the records made at pairing,
// changed by the computer's owner and revoked; and each device's rendezvous room secret.
//
// Every change is written to the registry file. The changes whose callers rely on the file
// (pairing, profile and capability changes, revocation, file-transfer consent) return after their
// save; the bookkeeping done at every connect (sittings, last use, a new room secret) hands the
// save to the registry's own writer so that no fsync runs on the transport's queue. Saves run one
// at a time and each writes the newest state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VXHostKit/access/HostCapability.h"
#include "VXLink/VXDenial.h"
#include "VXLink/VXPeerIdentity.h"
#include "base/Bytes.h"

namespace vx {

class DispatchQueue;

class DeviceRegistry {
public:
    /// One paired device. Times are wall-clock seconds since 1970, always whole seconds.
    struct Device {
        /// Lower-case hexadecimal SHA-256 of the public key (64 characters); the registry's key.
        std::string id;
        /// Cleaned by `cleanName`.
        std::string name;
        /// Standard base64 of the public key bytes received at pairing.
        std::string publicKey;
        /// Each once, in declaration order (a list read from the file keeps its order until the
        /// record changes).
        std::vector<HostCapability> capabilities;
        int64_t pairedAt = 0;
        std::optional<int64_t> lastUsedAt;
        bool revoked = false;
        std::optional<int64_t> revokedAt;
        /// Absent for the full profile (a record read with "full" keeps it until changed).
        std::optional<AccessProfile> profile;
        std::optional<int64_t> expiresAt;
        std::optional<int64_t> sessionLimit;
        std::optional<int64_t> sessionsUsed;
        /// Base64 of the device's 32-byte rendezvous room secret.
        std::optional<std::string> rendezvousSecret;
        /// When the computer's owner allowed file transfer for this device.
        std::optional<int64_t> filesApprovedAt;

        HostCapabilitySet grants() const;
        AccessProfile accessProfile() const { return profile.value_or(AccessProfile::full); }
        /// The short display form of the id ("ABCD-0123-4567").
        std::string shortID() const;

        bool operator==(const Device&) const = default;
    };

    /// Why the registry file could not be used at start-up.
    struct Failure {
        enum class Kind {
            unsafePermissions, // "<path> pode ser alterado por outros usuários; use chmod 600"
            unreadable,        // "não consegui ler <path>"
        };
        Kind kind;
        std::filesystem::path path;

        std::string description() const;
        bool operator==(const Failure&) const = default;
    };

    /// A device that may have a rendezvous room now, with its room secret (32 bytes).
    struct RendezvousDevice {
        std::string id;
        Bytes secret;
        bool operator==(const RendezvousDevice&) const = default;
    };

    struct Options {
        /// The wall clock in seconds since 1970, for the operations that are not given the time
        /// and for the name of a file moved aside; the system's when absent.
        std::function<double()> clock;
        /// Fills the bytes of a new room secret; false when the generator failed. The system's
        /// key-grade generator when absent.
        std::function<bool(std::span<uint8_t>)> random;
        /// Receives each warning (without the "aviso: " prefix); standard error when absent.
        std::function<void(const std::string&)> warn;
    };

    /// `~/.vextor/devices.json` of the current user.
    static std::filesystem::path defaultURL();

    /// Creates the registry and reads the file at `url` once; without a location everything
    /// stays in memory. A missing file is an empty registry. A file that others may change or
    /// that another user owns is `unsafePermissions`; one that cannot be read is `unreadable`.
    /// Contents that do not decode are moved aside in the same folder (with a warning) and the
    /// registry starts empty; when that move fails the file is `unreadable`.
    static std::expected<std::shared_ptr<DeviceRegistry>, Failure>
    load(std::optional<std::filesystem::path> url, double sessionGrace, Options options = {});

    /// Waits for the saves handed to the writer.
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    const std::optional<std::filesystem::path>& url() const { return url_; }
    double sessionGrace() const { return sessionGrace_; }

    /// The device whose id is the hexadecimal of this fingerprint, when it is active at `now`.
    std::optional<VXAuthorizedDevice> lookup(ByteSpan fingerprint, double now) const;
    /// Why a known device is refused: expired or sessionsUsed; nothing for an unknown, an active
    /// or a revoked device.
    std::optional<VXDenial> refusal(ByteSpan fingerprint, double now) const;
    std::optional<AccessStatus> status(std::string_view id, double now) const;

    /// A media connection of the device: begins a sitting (counted) unless one is under way.
    void noteConnected(std::string_view id, double now);
    /// The device left: its sitting lasts `sessionGrace` seconds more.
    void noteDisconnected(std::string_view id, double now);

    std::optional<Device> device(std::string_view id) const;
    /// Every record, revoked ones included, newest pairing first.
    std::vector<Device> all() const;

    /// Makes (or replaces, sittings included) the record of a newly paired device and saves it.
    /// `accessSeconds` of 0 or less is no expiry; `sessions` below 1 is no limit.
    Device add(ByteSpan publicKey, std::string_view name, HostCapabilitySet capabilities,
               AccessProfile profile, std::optional<double> accessSeconds,
               std::optional<int64_t> sessions, double now);
    /// Moves a device between the full and view-only profiles; nothing for guests, revoked or
    /// unknown devices and for the guest profile.
    std::optional<Device> setProfile(std::string_view id, AccessProfile profile);
    /// Replaces the capabilities within the device's profile; false for an unknown id.
    bool setCapabilities(std::string_view id, HostCapabilitySet caps);
    /// False when the device is unknown or already revoked.
    bool revoke(std::string_view id, double now);
    /// The records whose id begins with the text, lower-cased and without "-" (at least 4
    /// characters), revoked ones included, in the order of `all`.
    std::vector<Device> resolve(std::string_view text) const;
    /// Notes a connection as the device's last use (stored at most once a minute).
    void touch(std::string_view id, double now);
    /// The owner's consent to file transfer, for a device that holds fileTransfer.
    void approveFiles(std::string_view id, double now);
    /// The room secret of an active, non-guest device; made when absent and `create` is set.
    std::optional<Bytes> rendezvousSecret(std::string_view id, bool create, double now);
    /// The devices that may have a rendezvous room at `now`, in the order of `all`.
    std::vector<RendezvousDevice> rendezvousDevices(double now) const;
    /// The same at the current time.
    std::vector<RendezvousDevice> rendezvousDevices() const;

    /// The name rule: control and format characters removed, white space trimmed, "Aparelho"
    /// when nothing is left, at most 64 characters.
    static std::string cleanName(std::string_view text);

    /// Returns once every save handed to the writer so far has run.
    void flush();

private:
    struct Sitting {
        bool connected = false;
        double graceUntil = 0;
    };

    DeviceRegistry(std::optional<std::filesystem::path> url, double sessionGrace, Options options);

    std::optional<Failure> readFile();
    AccessStatus statusLocked(const Device& d, double now) const;
    bool inSittingLocked(std::string_view id, double now) const;
    std::vector<Device> sortedLocked() const;
    void changedLocked() { ++version_; }
    /// Writes the newest state unless it is on disk already; the caller's thread waits.
    void saveNow();
    /// Hands the save to the writer.
    void saveLater();
    void warn(const std::string& text) const;
    double wallNow() const;

    const std::optional<std::filesystem::path> url_;
    const double sessionGrace_;
    const Options options_;

    mutable std::mutex lock_;
    std::map<std::string, Device, std::less<>> devices_;
    std::map<std::string, Sitting, std::less<>> sittings_;
    uint64_t version_ = 0; // counts changes; under lock_

    std::mutex saveLock_;       // one save at a time; taken before lock_, never while holding it
    uint64_t savedVersion_ = 0; // what the file holds; under saveLock_
    std::mutex writerLock_;     // guards making writer_; never held while a save runs or is awaited
    std::unique_ptr<DispatchQueue> writer_;
};

} // namespace vx
