/*
 * Keeps a device's P-256 key and the fingerprint of its paired host as two files in one folder,
 * and hands them back on later runs. Loading the key first checks the permissions of the folder
 * and the file, then either parses what is stored or, if asked to, generates and writes a new key.
 * The fingerprint goes to disk as a line of hex and is accepted back only at its exact length.
 * Nothing is cached between calls, so each one reads the disk again.
 */
#include "device/DeviceState.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/Hex.h"
#include "base/PrivateFiles.h"
#include "platform/crypto/P256.h"

namespace vx::device {

namespace {

constexpr const char* kKeyFile = "device.key";
constexpr const char* kHostFile = "host";

// Gives nothing only when the file can't be opened; an empty file gives empty bytes, so callers
// can tell the two apart.
std::optional<Bytes> readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    return Bytes(text.begin(), text.end());
}

} // namespace

std::expected<void, std::string>
DeviceState::checkPrivate(const std::filesystem::path& path) const {
    struct stat st {};
    // A path that can't be examined passes, which lets a first run, with no folder or key yet, get
    // as far as creating them. lstat looks at a symlink itself, not at its target.
    if (lstat(path.c_str(), &st) != 0) return {};
    // Any group or other bit refuses the path: 0600 passes, 0640 does not.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return std::unexpected(path.string() + " pode ser lido por outros (use chmod " +
                               (S_ISDIR(st.st_mode) ? "700" : "600") + ")");
    return {};
}

std::expected<VXDeviceKey, std::string> DeviceState::deviceKey(bool create) const {
    if (auto ok = checkPrivate(dir_); !ok) return std::unexpected(ok.error());
    const auto path = dir_ / kKeyFile;
    if (auto ok = checkPrivate(path); !ok) return std::unexpected(ok.error());
    if (auto bytes = readAll(path)) {
        // A stored key that doesn't parse is an error even with create set, so a damaged file is
        // reported and not replaced by a new identity.
        auto key = P256PrivateKey::fromX963(*bytes);
        if (!key) return std::unexpected(path.string() + " não é uma chave válida: " + key.error());
        return VXDeviceKey(*key);
    }
    if (!create)
        return std::unexpected("este aparelho ainda não tem chave: pareie antes (--pair-code ou "
                               "--pair-qr) ou use --token");
    if (auto made = makePrivateFolders(dir_); !made) return std::unexpected(made.error());
    auto key = P256PrivateKey::generate();
    if (!key) return std::unexpected("não consegui gerar a chave: " + key.error());
    auto x963 = key->x963();
    if (!x963) return std::unexpected("não consegui exportar a chave");
    if (auto written = writeFileAtomically(path, *x963); !written)
        return std::unexpected("não consegui gravar " + path.string() + ": " + written.error());
    return VXDeviceKey(*key);
}

std::optional<Bytes> DeviceState::pairedHost() const {
    auto bytes = readAll(dir_ / kHostFile);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    // Drops the newline that savePairedHost() writes, as well as trailing spaces, before the hex
    // is parsed.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    auto fingerprint = parseHex(text);
    if (!fingerprint || fingerprint->size() != 32) return std::nullopt;
    return fingerprint;
}

std::expected<void, std::string> DeviceState::savePairedHost(ByteSpan fingerprint) const {
    if (auto made = makePrivateFolders(dir_); !made) return std::unexpected(made.error());
    const std::string text = hex(fingerprint) + "\n";
    auto written = writeFileAtomically(dir_ / kHostFile, Bytes(text.begin(), text.end()));
    if (!written) return std::unexpected(written.error());
    return {};
}

} // namespace vx::device
