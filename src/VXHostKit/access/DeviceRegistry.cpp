/*
 * Decides who may come in and keeps the records behind that answer. Access checks, sittings and
 * record changes share two maps under one lock, and the methods ending in Locked expect the caller
 * to hold it. A change edits the record under the lock, raises the version counter, and asks for
 * the save only after the lock is released, because saving takes the same lock again. Whether a
 * device is active is worked out at each question from its record, its sitting and the given time,
 * so an expiry needs no timer.
 */
#include "VXHostKit/access/DeviceRegistry.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include "VXLink/VXDeviceKey.h"
#include "base/Base64.h"
#include "base/DispatchQueue.h"
#include "base/Hex.h"
#include "base/InternetDate.h"
#include "base/Text.h"
#include "platform/crypto/Random.h"

namespace vx {

namespace fs = std::filesystem;
using Device = DeviceRegistry::Device;

namespace {

constexpr size_t secretBytes = 32;
// Seconds before touch stores a newer last use, which spares a file write at every reconnection.
constexpr double touchInterval = 60;

std::vector<HostCapability> listOf(HostCapabilitySet caps) {
    return std::vector<HostCapability>(caps.begin(), caps.end());
}

// A stored secret that is not base64, or not exactly 32 bytes long, counts as absent:
// rendezvousSecret may then make a new one and rendezvousDevices leaves the device out.
std::optional<Bytes> decodedSecret(const Device& d) {
    if (!d.rendezvousSecret) return std::nullopt;
    auto bytes = base64Decode(*d.rendezvousSecret);
    if (!bytes || bytes->size() != secretBytes) return std::nullopt;
    return bytes;
}

// Stays at the largest value, since signed overflow is undefined. The count can come from the
// file, so it may already be there.
int64_t plusOneSaturating(int64_t n) {
    return n == std::numeric_limits<int64_t>::max() ? n : n + 1;
}

} // namespace

HostCapabilitySet Device::grants() const {
    HostCapabilitySet out;
    for (HostCapability c : capabilities)
        out.insert(c);
    return out;
}

std::string Device::shortID() const {
    // An id read from the file need not be hexadecimal; it is then shortened as if it were no
    // bytes at all.
    return VXDeviceKey::shortFingerprint(parseHex(id).value_or(Bytes{}));
}

std::string DeviceRegistry::Failure::description() const {
    switch (kind) {
    case Kind::unsafePermissions:
        return path.string() + " pode ser alterado por outros usuários; use chmod 600";
    case Kind::unreadable:
        return "não consegui ler " + path.string();
    }
    return "não consegui ler " + path.string();
}

fs::path DeviceRegistry::defaultURL() {
    std::string home;
    // An empty HOME counts as unset, and the user database is asked instead.
    if (const char* env = std::getenv("HOME"); env && *env) home = env;
    if (home.empty()) {
        passwd pw{};
        passwd* found = nullptr;
        // The strings that pw points to live in this buffer, so the folder is copied into home
        // before the block ends.
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir)
            home = found->pw_dir;
    }
    return fs::path(home) / ".vextor" / "devices.json";
}

DeviceRegistry::DeviceRegistry(std::optional<fs::path> url, double sessionGrace, Options options)
    : url_(std::move(url)), sessionGrace_(sessionGrace), options_(std::move(options)) {}

DeviceRegistry::~DeviceRegistry() {
    // Queued saves hold a bare pointer to this registry, so they must finish before its members
    // go.
    flush();
}

void DeviceRegistry::flush() {
    DispatchQueue* writer = nullptr;
    {
        std::lock_guard lock(writerLock_);
        writer = writer_.get(); // once made, it lives as long as the registry
    }
    // The empty job waits its turn behind the saves already queued. The wait happens outside
    // writerLock_, so saveLater is not held up meanwhile.
    if (writer) writer->sync([] {});
}

double DeviceRegistry::wallNow() const {
    if (options_.clock) return options_.clock();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void DeviceRegistry::warn(const std::string& text) const {
    if (options_.warn)
        options_.warn(text);
    else
        std::fprintf(stderr, "aviso: %s\n", text.c_str());
}

// MARK: - Access

bool DeviceRegistry::inSittingLocked(std::string_view id, double now) const {
    auto it = sittings_.find(id);
    if (it == sittings_.end()) return false;
    // The end of the grace is exclusive. With a grace of 30 and a disconnection at 100, the
    // sitting is still under way at 129.9 and over at 130.
    return it->second.connected || now < it->second.graceUntil;
}

// The order matters: revocation hides everything else, and expiry applies even during a sitting. A
// sitting is counted when it begins, so with a limit of 2 the second one runs with 2 used; the
// sitting check keeps the device active until that one and its grace are over.
AccessStatus DeviceRegistry::statusLocked(const Device& d, double now) const {
    if (d.revoked) return AccessStatus::revoked;
    if (d.expiresAt && now >= double(*d.expiresAt)) return AccessStatus::expired;
    if (!d.sessionLimit) return AccessStatus::active;
    if (d.sessionsUsed.value_or(0) >= *d.sessionLimit && !inSittingLocked(d.id, now))
        return AccessStatus::used;
    return AccessStatus::active;
}

std::optional<VXAuthorizedDevice> DeviceRegistry::lookup(ByteSpan fingerprint, double now) const {
    const std::string id = hex(fingerprint);
    std::lock_guard lock(lock_);
    auto it = devices_.find(id);
    // A revoked, expired or used-up device gets the same empty answer as an unknown one; refusal
    // explains the cases that may be told.
    if (it == devices_.end() || statusLocked(it->second, now) != AccessStatus::active)
        return std::nullopt;
    VXAuthorizedDevice out{it->second.id, it->second.name, {}};
    for (HostCapability c : it->second.capabilities)
        out.capabilities.emplace(rawValue(c));
    return out;
}

std::optional<VXDenial> DeviceRegistry::refusal(ByteSpan fingerprint, double now) const {
    const std::string id = hex(fingerprint);
    std::lock_guard lock(lock_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return std::nullopt;
    // Worked out afresh under its own lock, so a device that lookup has just turned down may be
    // active by now if its record changed in between.
    switch (statusLocked(it->second, now)) {
    case AccessStatus::expired:
        return VXDenial::expired;
    case AccessStatus::used:
        return VXDenial::sessionsUsed;
    case AccessStatus::active:
    case AccessStatus::revoked:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<AccessStatus> DeviceRegistry::status(std::string_view id, double now) const {
    std::lock_guard lock(lock_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return std::nullopt;
    return statusLocked(it->second, now);
}

void DeviceRegistry::noteConnected(std::string_view id, double now) {
    {
        std::lock_guard lock(lock_);
        auto it = devices_.find(id);
        if (it == devices_.end()) return;
        // Must be asked before the next line, which marks the device as connected and would make
        // the answer true every time.
        const bool wasInSitting = inSittingLocked(id, now);
        sittings_.insert_or_assign(std::string(id), Sitting{true, now});
        // A reconnection within the grace continues the same sitting: nothing is counted and
        // nothing needs saving, as sittings are kept in memory only.
        if (wasInSitting) return;
        it->second.sessionsUsed = plusOneSaturating(it->second.sessionsUsed.value_or(0));
        changedLocked();
    }
    saveLater();
}

void DeviceRegistry::noteDisconnected(std::string_view id, double now) {
    std::lock_guard lock(lock_);
    auto it = sittings_.find(id);
    if (it == sittings_.end()) return;
    it->second = Sitting{false, now + sessionGrace_};
}

// MARK: - Records

std::optional<Device> DeviceRegistry::device(std::string_view id) const {
    std::lock_guard lock(lock_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

std::vector<Device> DeviceRegistry::sortedLocked() const {
    std::vector<Device> out;
    out.reserve(devices_.size());
    for (const auto& [id, d] : devices_)
        out.push_back(d);
    // Times are whole seconds, so ties are possible; the stable sort leaves those in id order, the
    // order of the map.
    std::stable_sort(out.begin(), out.end(),
                     [](const Device& a, const Device& b) { return a.pairedAt > b.pairedAt; });
    return out;
}

std::vector<Device> DeviceRegistry::all() const {
    std::lock_guard lock(lock_);
    return sortedLocked();
}

Device DeviceRegistry::add(ByteSpan publicKey, std::string_view name,
                           HostCapabilitySet capabilities, AccessProfile profile,
                           std::optional<double> accessSeconds, std::optional<int64_t> sessions,
                           double now) {
    Device d;
    d.id = hex(VXDeviceKey::fingerprint(publicKey));
    d.name = cleanName(name);
    d.publicKey = base64Encode(publicKey);
    d.capabilities = listOf(clamp(profile, capabilities));
    d.pairedAt = wholeSecondsFloor(now);
    // Rounded down, so access may end up to a second early but not late: 60 seconds from 1000.7
    // gives 1060.
    if (accessSeconds && *accessSeconds > 0) d.expiresAt = wholeSecondsFloor(now + *accessSeconds);
    if (sessions && *sessions >= 1) d.sessionLimit = *sessions;
    // The full profile is stored as absent, and accessProfile turns that back into full.
    if (profile != AccessProfile::full) d.profile = profile;
    {
        std::lock_guard lock(lock_);
        devices_.insert_or_assign(d.id, d);
        // The same key gives the same id, so pairing again replaces the record. An old sitting
        // left here would let the first connection of the new pairing go uncounted.
        sittings_.erase(d.id);
        changedLocked();
    }
    saveNow();
    return d;
}

std::optional<Device> DeviceRegistry::setProfile(std::string_view id, AccessProfile profile) {
    if (profile == AccessProfile::guest) return std::nullopt;
    Device changed;
    {
        std::lock_guard lock(lock_);
        auto it = devices_.find(id);
        if (it == devices_.end() || it->second.revoked ||
            it->second.profile == AccessProfile::guest)
            return std::nullopt;
        Device& d = it->second;
        HostCapabilitySet caps = d.grants();
        // Narrowing the profile keeps no note of the capabilities it took away, so a move to full
        // adds the approval defaults to what is left. Setting full on a device that already has it
        // adds them too.
        if (profile == AccessProfile::full) caps = caps | HostCapabilities::approvalDefault;
        d.capabilities = listOf(clamp(profile, caps));
        d.profile = profile == AccessProfile::full ? std::nullopt : std::optional(profile);
        changedLocked();
        // Copied under the lock, so the caller gets this change and not a later one.
        changed = d;
    }
    saveNow();
    return changed;
}

bool DeviceRegistry::setCapabilities(std::string_view id, HostCapabilitySet caps) {
    {
        std::lock_guard lock(lock_);
        auto it = devices_.find(id);
        if (it == devices_.end()) return false;
        Device& d = it->second;
        HostCapabilitySet kept = clamp(d.accessProfile(), caps);
        d.capabilities = listOf(kept);
        // Consent goes with the capability: granting file transfer again later does not bring the
        // old consent back.
        if (!kept.contains(HostCapability::fileTransfer)) d.filesApprovedAt.reset();
        changedLocked();
    }
    saveNow();
    return true;
}

bool DeviceRegistry::revoke(std::string_view id, double now) {
    {
        std::lock_guard lock(lock_);
        auto it = devices_.find(id);
        // A second revocation changes nothing, so revokedAt keeps the time of the first.
        if (it == devices_.end() || it->second.revoked) return false;
        it->second.revoked = true;
        it->second.revokedAt = wholeSecondsFloor(now);
        it->second.rendezvousSecret.reset();
        changedLocked();
    }
    saveNow();
    return true;
}

std::vector<Device> DeviceRegistry::resolve(std::string_view text) const {
    std::string key;
    for (char c : text) {
        if (c == '-') continue;
        // Only ASCII letters are lowered, which is enough for hexadecimal ids: "ABCD-0123" becomes
        // "abcd0123".
        key.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    }
    if (text::characterCount(key) < 4) return {};
    std::vector<Device> out = all();
    std::erase_if(out, [&](const Device& d) { return !d.id.starts_with(key); });
    return out;
}

void DeviceRegistry::touch(std::string_view id, double now) {
    {
        std::lock_guard lock(lock_);
        auto it = devices_.find(id);
        if (it == devices_.end()) return;
        Device& d = it->second;
        // With 1000 stored, a connection at 1059 is skipped, save included, and one at 1060 is
        // stored.
        if (d.lastUsedAt && now - double(*d.lastUsedAt) < touchInterval) return;
        d.lastUsedAt = wholeSecondsFloor(now);
        changedLocked();
    }
    saveLater();
}

void DeviceRegistry::approveFiles(std::string_view id, double now) {
    {
        std::lock_guard lock(lock_);
        auto it = devices_.find(id);
        if (it == devices_.end() || !it->second.grants().contains(HostCapability::fileTransfer))
            return;
        it->second.filesApprovedAt = wholeSecondsFloor(now);
        changedLocked();
    }
    saveNow();
}

std::optional<Bytes> DeviceRegistry::rendezvousSecret(std::string_view id, bool create,
                                                      double now) {
    Bytes made(secretBytes);
    {
        std::lock_guard lock(lock_);
        auto it = devices_.find(id);
        if (it == devices_.end()) return std::nullopt;
        Device& d = it->second;
        if (statusLocked(d, now) != AccessStatus::active || d.profile == AccessProfile::guest)
            return std::nullopt;
        // A usable stored secret wins even when create is set, so the room does not change between
        // calls.
        if (auto stored = decodedSecret(d)) return stored;
        if (!create) return std::nullopt;
        // Made while the lock is held, so of two callers asking at once the second finds the
        // secret of the first. The comma expression counts the system's generator as successful
        // once it returns.
        const bool filled = options_.random ? options_.random(made) : (randomFill(made), true);
        if (!filled) return std::nullopt;
        d.rendezvousSecret = base64Encode(made);
        changedLocked();
    }
    saveLater();
    return made;
}

std::vector<DeviceRegistry::RendezvousDevice> DeviceRegistry::rendezvousDevices(double now) const {
    std::lock_guard lock(lock_);
    std::vector<RendezvousDevice> out;
    for (const Device& d : sortedLocked()) {
        // The same conditions as in rendezvousSecret, so both agree on which devices may have a
        // room.
        if (statusLocked(d, now) != AccessStatus::active || d.profile == AccessProfile::guest)
            continue;
        if (auto secret = decodedSecret(d)) out.push_back({d.id, std::move(*secret)});
    }
    return out;
}

std::vector<DeviceRegistry::RendezvousDevice> DeviceRegistry::rendezvousDevices() const {
    return rendezvousDevices(wallNow());
}

std::string DeviceRegistry::cleanName(std::string_view raw) {
    // Lossy first: a name is shown and stored as text, and stored text must always encode.
    const std::string decoded = text::decodeLossy(raw);
    std::string kept;
    kept.reserve(decoded.size());
    for (auto it = text::CodePoints(decoded).begin(); it != std::default_sentinel; ++it) {
        if (text::isControl(*it) || text::isFormat(*it)) continue;
        kept.append(decoded, it.offset(), it.length());
    }
    // Trimming comes after the removal, so white space that stood behind a removed character at
    // either end goes too.
    std::string_view trimmed = text::trimWhiteSpaceAndNewlines(kept);
    if (trimmed.empty()) return "Aparelho";
    return std::string(text::prefixCharacters(trimmed, 64));
}

} // namespace vx
