/*
 * Turns device records into JSON and back, and does the registry's reading at start-up and its
 * saves. load calls readFile once, which removes old temporaries, checks and reads the file
 * through a single descriptor, and takes either every record or none. A save copies the records
 * under the record lock, then encodes and writes them under the save lock alone, so access checks
 * do not wait for the disk. Version numbers tell a save whether there is anything new to write.
 * Decoding errors travel up as text and end in the warning about the file that was moved aside.
 */
#include "VXHostKit/access/DeviceRegistryFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "base/DispatchQueue.h"
#include "base/InternetDate.h"
#include "base/PrivateFiles.h"
#include "base/UniqueFd.h"

namespace vx {

using Device = DeviceRegistry::Device;
using json = nlohmann::json;

namespace {

// Takes typed values out of one record, with errors that name the record and the key. Records are
// counted from 1 in these messages, so index 0 reads "registro 1". The JSON object is held by
// reference and must outlive the reader.
struct Reader {
    const json& object;
    size_t index;

    std::string where(const char* key) const {
        return fmt::format("registro {}, \"{}\"", index + 1, key);
    }

    /// The value of a key, or nothing when it is missing or null.
    const json* optional(const char* key) const {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return nullptr;
        return &*it;
    }

    std::expected<const json*, std::string> required(const char* key) const {
        const json* v = optional(key);
        if (!v) return std::unexpected(fmt::format("registro {}: falta \"{}\"", index + 1, key));
        return v;
    }

    std::expected<std::string, std::string> string(const json& v, const char* key) const {
        if (!v.is_string()) return std::unexpected(where(key) + " não é um texto");
        return v.get<std::string>();
    }

    std::expected<int64_t, std::string> date(const json& v, const char* key) const {
        auto text = string(v, key);
        if (!text) return std::unexpected(text.error());
        auto seconds = parseInternetDate(*text);
        if (!seconds) return std::unexpected(where(key) + " não é uma data válida");
        return *seconds;
    }

    std::expected<int64_t, std::string> integer(const json& v, const char* key) const {
        // The library also reports unsigned numbers as integers, and it parses plain non-negative
        // ones as unsigned, so this branch is left with the negative ones from a file. Unsigned
        // values above the int64_t range fall through to the error.
        if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
        if (v.is_number_unsigned() &&
            v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
            return int64_t(v.get<uint64_t>());
        if (v.is_number_float()) {
            double d = v.get<double>();
            // Accepts 3.0 or 1e3 but not 2.5, whose truncation is 2. The bounds lie just inside
            // the int64_t range, because converting a double beyond it is undefined.
            if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return int64_t(d);
        }
        return std::unexpected(where(key) + " não é um número inteiro");
    }

    // Keeps two cases apart: a missing or null key succeeds with an empty optional, while a value
    // of the wrong type is an error. The read argument is called with the value and its key.
    template <typename T, typename F>
    std::expected<std::optional<T>, std::string> maybe(const char* key, F read) const {
        const json* v = optional(key);
        if (!v) return std::optional<T>{};
        auto value = read(*v, key);
        if (!value) return std::unexpected(value.error());
        return std::optional<T>(std::move(*value));
    }
};

// Stores the value in target or makes the enclosing function return the error. The loop that runs
// once makes the macro a single statement, and expr is evaluated once.
#define VX_TRY(target, expr)                                                                       \
    do {                                                                                           \
        auto vx_try_value = (expr);                                                                \
        if (!vx_try_value) return std::unexpected(vx_try_value.error());                           \
        target = std::move(*vx_try_value);                                                         \
    } while (false)

// Stops at the first problem, and decode then refuses the whole file. Keys not asked for here are
// ignored, and the next save drops them, since encode writes only the fields it knows.
std::expected<Device, std::string> decodeDevice(const json& object, size_t index) {
    if (!object.is_object())
        return std::unexpected(fmt::format("registro {} não é um objeto", index + 1));
    Reader r{object, index};
    auto str = [&](const json& v, const char* key) { return r.string(v, key); };
    auto date = [&](const json& v, const char* key) { return r.date(v, key); };
    auto integer = [&](const json& v, const char* key) { return r.integer(v, key); };

    Device d;
    const json* v = nullptr;
    VX_TRY(v, r.required("id"));
    VX_TRY(d.id, r.string(*v, "id"));
    VX_TRY(v, r.required("name"));
    VX_TRY(d.name, r.string(*v, "name"));
    VX_TRY(v, r.required("publicKey"));
    VX_TRY(d.publicKey, r.string(*v, "publicKey"));
    VX_TRY(v, r.required("capabilities"));
    if (!v->is_array()) return std::unexpected(r.where("capabilities") + " não é uma lista");
    for (const json& item : *v) {
        if (!item.is_string())
            return std::unexpected(r.where("capabilities") + " tem um item que não é texto");
        // An unknown capability is an error, so the file is set aside whole instead of being saved
        // again later without it.
        auto capability = hostCapability(item.get_ref<const std::string&>());
        if (!capability)
            return std::unexpected(fmt::format("registro {}: capacidade desconhecida \"{}\"",
                                               index + 1, item.get_ref<const std::string&>()));
        d.capabilities.push_back(*capability);
    }
    VX_TRY(v, r.required("pairedAt"));
    VX_TRY(d.pairedAt, r.date(*v, "pairedAt"));
    VX_TRY(d.lastUsedAt, r.maybe<int64_t>("lastUsedAt", date));
    // Required, so that a record lacking it is not taken for one that was never revoked.
    VX_TRY(v, r.required("revoked"));
    if (!v->is_boolean()) return std::unexpected(r.where("revoked") + " não é verdadeiro ou falso");
    d.revoked = v->get<bool>();
    VX_TRY(d.revokedAt, r.maybe<int64_t>("revokedAt", date));
    std::optional<std::string> profile;
    VX_TRY(profile, r.maybe<std::string>("profile", str));
    if (profile) {
        d.profile = accessProfile(*profile);
        // Must be an error: an empty profile means the full one, so an unknown word would
        // otherwise widen the device's access.
        if (!d.profile)
            return std::unexpected(
                fmt::format("registro {}: perfil desconhecido \"{}\"", index + 1, *profile));
    }
    VX_TRY(d.expiresAt, r.maybe<int64_t>("expiresAt", date));
    VX_TRY(d.sessionLimit, r.maybe<int64_t>("sessionLimit", integer));
    VX_TRY(d.sessionsUsed, r.maybe<int64_t>("sessionsUsed", integer));
    VX_TRY(d.rendezvousSecret, r.maybe<std::string>("rendezvousSecret", str));
    VX_TRY(d.filesApprovedAt, r.maybe<int64_t>("filesApprovedAt", date));
    return d;
}

#undef VX_TRY

} // namespace

std::string DeviceRegistryFile::encode(std::span<const Device> devices) {
    json list = json::array();
    for (const Device& d : devices) {
        // The library keeps object keys sorted, so the file's key order does not depend on the
        // order of these lines. Optional fields are written only when set, and reading a missing
        // key gives the empty value back.
        json o = json::object();
        o["id"] = d.id;
        o["name"] = d.name;
        o["publicKey"] = d.publicKey;
        json caps = json::array();
        for (HostCapability c : d.capabilities)
            caps.push_back(rawValue(c));
        o["capabilities"] = std::move(caps);
        o["pairedAt"] = formatInternetDate(d.pairedAt);
        if (d.lastUsedAt) o["lastUsedAt"] = formatInternetDate(*d.lastUsedAt);
        o["revoked"] = d.revoked;
        if (d.revokedAt) o["revokedAt"] = formatInternetDate(*d.revokedAt);
        if (d.profile) o["profile"] = rawValue(*d.profile);
        if (d.expiresAt) o["expiresAt"] = formatInternetDate(*d.expiresAt);
        if (d.sessionLimit) o["sessionLimit"] = *d.sessionLimit;
        if (d.sessionsUsed) o["sessionsUsed"] = *d.sessionsUsed;
        if (d.rendezvousSecret) o["rendezvousSecret"] = *d.rendezvousSecret;
        if (d.filesApprovedAt) o["filesApprovedAt"] = formatInternetDate(*d.filesApprovedAt);
        list.push_back(std::move(o));
    }
    // Names are valid UTF-8 by construction; replacing keeps a save from ever failing on text.
    return list.dump(2, ' ', false, json::error_handler_t::replace);
}

std::expected<std::vector<Device>, std::string> DeviceRegistryFile::decode(std::string_view text) {
    // With exceptions switched off, malformed text gives a discarded value. Empty text is
    // malformed too, while "[]" is a registry without devices.
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) return std::unexpected("JSON malformado");
    if (!root.is_array()) return std::unexpected("o conteúdo não é uma lista");
    std::vector<Device> devices;
    devices.reserve(root.size());
    for (size_t i = 0; i < root.size(); ++i) {
        auto device = decodeDevice(root[i], i);
        if (!device) return std::unexpected(device.error());
        devices.push_back(std::move(*device));
    }
    return devices;
}

// For "devices.json" and process 1234 this gives ".devices.json.1234.tmp". removeStaleTemporaries
// takes the same pattern apart, so the two must change together.
std::string DeviceRegistryFile::temporaryName(const std::string& fileName, long pid) {
    return fmt::format(".{}.{}.tmp", fileName, pid);
}

// MARK: - Reading and writing the file

namespace {

namespace fs = std::filesystem;

/// Far beyond tens of records; a larger file is not read into memory.
constexpr off_t largestFile = 16 << 20;

// The mask 022 holds the write bits of group and others: mode 0600 leaves 0, while 0664 leaves 020
// and is refused. A file of another owner is refused whatever its mode.
bool othersMayChange(const struct stat& st) {
    return (st.st_mode & 022) != 0 || st.st_uid != ::getuid();
}

/// Temporaries of saves that never finished: ours (the pid was another process's before) and
/// those of processes that no longer exist. A live process's temporary is left alone.
void removeStaleTemporaries(const fs::path& path) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // Appended piece by piece: g++ 12 misreads the temporaries of "." + name + "." as an
    // overlapping copy (-Wrestrict) once they are inlined.
    std::string prefix = ".";
    prefix += path.filename().string();
    prefix += '.';
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return;
    while (const dirent* entry = ::readdir(folder)) {
        std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        // In ".devices.json.1234.tmp" the prefix has 14 characters of 22 and ".tmp" has 4, which
        // leaves "1234". In ".devices.json.tmp" prefix and suffix share a dot, so 17 - 14 - 4
        // wraps to a huge count; substr then yields "tmp", which the digit check rejects.
        std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        long pid = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // The whole middle part must be a positive number. Zero and negative values would make
        // kill address process groups instead of one process.
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0)
            continue;
        // Signal 0 only asks whether the process exists. Only ESRCH means it is gone; a refusal
        // for lack of permission means it is alive, so its file stays.
        const bool gone = pid == long(::getpid()) || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH);
        if (gone) ::unlinkat(::dirfd(folder), entry->d_name, 0);
    }
    ::closedir(folder);
}

/// Renames the file to "<name>.bad-<seconds>" in its folder, never over another file.
std::expected<fs::path, std::string> moveAside(const fs::path& path, int64_t seconds) {
    int lastError = 0;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        fs::path target = path;
        // The first try gives "devices.json.bad-1000" for second 1000, the next one
        // "devices.json.bad-1000-2".
        target += attempt == 1 ? fmt::format(".bad-{}", seconds)
                               : fmt::format(".bad-{}-{}", seconds, attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        lastError = errno;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the no-replace flag: a second name that must be new, then
            // the old name goes.
            if (::link(path.c_str(), target.c_str()) == 0) {
                ::unlink(path.c_str());
                return target;
            }
            // The error of link replaces that of the rename, so a taken name leads to the next
            // attempt here as well.
            lastError = errno;
        }
        // Only a taken name is worth another try; any other error would come back for each name.
        if (lastError != EEXIST) break;
    }
    return std::unexpected(systemErrorText(lastError));
}

} // namespace

std::expected<std::shared_ptr<DeviceRegistry>, DeviceRegistry::Failure>
DeviceRegistry::load(std::optional<fs::path> url, double sessionGrace, Options options) {
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<DeviceRegistry> registry(
        new DeviceRegistry(std::move(url), sessionGrace, std::move(options)));
    if (registry->url_) {
        if (auto failure = registry->readFile()) return std::unexpected(*failure);
    }
    return registry;
}

std::optional<DeviceRegistry::Failure> DeviceRegistry::readFile() {
    const fs::path& path = *url_;
    removeStaleTemporaries(path);
    auto unreadable = [&] { return Failure{Failure::Kind::unreadable, path}; };
    auto unsafe = [&] { return Failure{Failure::Kind::unsafePermissions, path}; };

    // Opened once, without blocking (a FIFO in the file's place must not hang the start); every
    // check below is made on this descriptor.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        // No file, or a path that runs through something that is not a folder, means that nothing
        // has been saved yet.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        struct stat st {};
        // Chooses the more useful failure: a file of another user with mode 0600 cannot be opened,
        // but its owner shows in stat, so the permissions are reported.
        if (::stat(path.c_str(), &st) == 0 && othersMayChange(st)) return unsafe();
        return unreadable();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unreadable();
    if (othersMayChange(st)) return unsafe();
    if (!S_ISREG(st.st_mode) || st.st_size > largestFile) return unreadable();

    std::string text;
    text.resize(size_t(st.st_size));
    size_t got = 0;
    for (;;) {
        // The size from fstat is only a first guess, as the file may grow meanwhile. A file of
        // 1000 bytes fills the buffer, which then grows to 5096 so that the next read can return 0
        // and mark the end. Growth stops at largestFile.
        if (got == text.size()) {
            if (text.size() >= size_t(largestFile)) break;
            text.resize(std::min(text.size() + 4096, size_t(largestFile)));
        }
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable();
        if (n == 0) break;
        got += size_t(n);
    }
    // Drops the zero bytes left over from growing the buffer, which would make the JSON malformed.
    text.resize(got);

    auto decoded = DeviceRegistryFile::decode(text);
    if (!decoded) {
        // The records must not be lost to the first save of an empty registry: the file is kept
        // under a new name and the registry starts without devices.
        auto moved = moveAside(path, wholeSecondsFloor(wallNow()));
        // Without the move, the first save would overwrite the old contents, so the registry
        // refuses to start.
        if (!moved) return unreadable();
        warn(fmt::format("aparelhos: {} não é um registro válido ({}); guardado como {}; começando "
                         "sem aparelhos",
                         path.string(), decoded.error(), moved->string()));
        return std::nullopt;
    }
    std::lock_guard lock(lock_);
    for (Device& d : *decoded) {
        // Copied beforehand, because d is moved from in the call below.
        std::string id = d.id;
        // Of two records with the same id, the later one wins. version_ is not raised, so what was
        // just read counts as saved already.
        devices_.insert_or_assign(std::move(id), std::move(d));
    }
    return std::nullopt;
}

void DeviceRegistry::saveNow() {
    if (!url_) return;
    // Held until the write is over, so an older snapshot cannot land on top of a newer one.
    std::lock_guard saving(saveLock_);
    std::vector<Device> snapshot;
    uint64_t version = 0;
    {
        std::lock_guard lock(lock_);
        if (version_ == savedVersion_) return; // a save under way wrote this state already
        // Read together with the snapshot. If a change raises version_ from 7 to 8 during the
        // write, savedVersion_ becomes 7 and the save for 8 still has work to do.
        version = version_;
        snapshot = sortedLocked();
    }
    const fs::path& path = *url_;
    const std::string text = DeviceRegistryFile::encode(snapshot);
    // A failure here does not stop the attempt to write; it is kept because it explains a failed
    // write better than the write's own error.
    auto folders = makePrivateFolders(path.parent_path());
    auto written = writeFileAtomically(
        path, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        DeviceRegistryFile::temporaryName(path.filename().string(), long(::getpid())));
    if (written) {
        savedVersion_ = version;
        return;
    }
    // savedVersion_ stays as it was, so the next save tries again. The change itself remains in
    // force in memory, and the caller learns of the failure only through this warning.
    warn(fmt::format("não consegui salvar {}: {}", path.string(),
                     folders ? written.error() : folders.error()));
}

void DeviceRegistry::saveLater() {
    if (!url_) return;
    std::lock_guard lock(writerLock_);
    // Made on first use: most registries of a process's life never need it before a connect.
    if (!writer_) writer_ = std::make_unique<DispatchQueue>("vx.registry");
    // Several queued saves cost little: the first writes the newest state and the others find the
    // versions equal. The bare this is valid because the destructor waits for the queue.
    writer_->async([this] { saveNow(); });
}

} // namespace vx
