/*
 * Turns a stored or newly made P-256 key into a TLS identity with a certificate built anew on each
 * load. load gets the key from loadOrCreateKey, signs a certificate with it, parses that
 * certificate back and pairs both in a TlsIdentity; the first step that fails ends the load with a
 * Failure. The fingerprint depends on the public key alone, so it stays the same across restarts
 * as long as the key file does, while the certificate changes. sign uses the same private key.
 */
#include "VXLink/VXSelfSignedIdentity.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/Hex.h"
#include "base/PrivateFiles.h"
#include "base/UniqueFd.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/Sha256.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

using Failure = VXSelfSignedIdentity::Failure;

/// The key file's bytes; nothing when there is no file; an error text for every other failure.
std::expected<std::optional<Bytes>, std::string> readKeyFile(const fs::path& path) {
    // O_NONBLOCK so that a FIFO put in the key's place cannot hang the start.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // Only ENOENT means there is no key yet. An error such as EACCES must stay an error, or
        // the caller would make a new key although one exists.
        if (errno == ENOENT) return std::optional<Bytes>{};
        return std::unexpected(systemErrorText(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(systemErrorText(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected("não é um arquivo comum");
    // Checked before reading, so a file of the wrong length is refused without taking any of its
    // bytes as a key.
    if (st.st_size != off_t(P256::privateKeyBytes))
        return std::unexpected(
            fmt::format("{} bytes em vez de {}", st.st_size, P256::privateKeyBytes));
    Bytes bytes(P256::privateKeyBytes);
    size_t got = 0;
    // read may return fewer bytes than asked for, so the loop goes on from got until the buffer is
    // full. A signal (EINTR) only repeats the call, and 0 means the file ended early, as when it
    // shrank after fstat; the length check below reports that.
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(systemErrorText(errno));
        if (n == 0) break;
        got += size_t(n);
    }
    if (got != bytes.size())
        return std::unexpected(fmt::format("{} bytes em vez de {}", got, P256::privateKeyBytes));
    return std::optional<Bytes>(std::move(bytes));
}

// Three outcomes of the read lead to different ends: an error or an invalid key stops here, a
// valid key is returned as it is, and only an empty optional goes on to generate and save a key.
std::expected<P256PrivateKey, Failure>
loadOrCreateKey(const std::optional<fs::path>& location,
                const VXSelfSignedIdentity::LoadOptions& options) {
    if (location) {
        auto read = readKeyFile(*location);
        auto unreadable = [&](const std::string& why) {
            return Failure::key("arquivo " + location->string() + " ilegível: " + why);
        };
        if (!read) return std::unexpected(unreadable(read.error()));
        if (*read) {
            auto key = P256PrivateKey::fromX963(**read);
            if (!key) return std::unexpected(unreadable(key.error()));
            return *key;
        }
    }
    auto key = P256PrivateKey::generate();
    if (!key) return std::unexpected(Failure::key(key.error()));
    // Without a location nothing touches the disk, and the key is gone when the process ends.
    if (!location) return *key;

    // A folder that cannot be made fails the load, whereas a file that cannot be written below
    // only warns and still returns the key.
    auto folders = makePrivateFolders(location->parent_path());
    if (!folders) return std::unexpected(Failure{Failure::Kind::fileSystem, folders.error()});
    auto bytes = key->x963();
    auto saved = bytes ? writeFileAtomically(*location, *bytes)
                       : std::expected<void, std::string>(std::unexpected("sem forma externa"));
    if (!saved) {
        std::string warning = fmt::format(
            "chave do host não salva em {}: {}; a próxima execução criará outra chave e os "
            "aparelhos pareados terão de parear de novo",
            location->string(), saved.error());
        if (options.warn)
            options.warn(warning);
        else
            std::fprintf(stderr, "aviso: %s\n", warning.c_str());
    }
    return *key;
}

} // namespace

std::string VXSelfSignedIdentity::Failure::description() const {
    switch (kind) {
    case Kind::key:
        return "chave: " + text;
    case Kind::certificate:
        return "certificado inválido";
    case Kind::identity:
        return "chave e certificado não combinam";
    case Kind::fileSystem:
        return text;
    }
    // Reached only if kind holds a value outside the enumeration; each named kind returns above.
    return text;
}

fs::path VXSelfSignedIdentity::defaultKeyPath() {
    const char* home = std::getenv("HOME");
    // An unset and an empty HOME are treated alike: both fall back to the home folder in the user
    // database.
    std::string base = home && *home ? home : "";
    if (base.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid())) base = pw->pw_dir;
    }
    return fs::path(base) / ".vextor" / "host-identity.key";
}

std::expected<VXSelfSignedIdentity, VXSelfSignedIdentity::Failure>
VXSelfSignedIdentity::load(const std::optional<fs::path>& location, std::string_view commonName,
                           const LoadOptions& options) {
    auto key = loadOrCreateKey(location, options);
    if (!key) return std::unexpected(key.error());
    const Bytes& publicKey = key->publicKeyX963();
    if (publicKey.size() != P256::publicKeyBytes)
        return std::unexpected(Failure::key("sem chave pública"));

    // nowUnix replaces the clock, which lets a caller fix the moment the certificate is built for.
    int64_t now = options.nowUnix.value_or(int64_t(std::time(nullptr)));
    // A fresh random serial on each load keeps certificates made from the same key
    // distinguishable.
    Bytes serial = randomBytes(X509Certificate::serialBytes);
    auto der = X509Certificate::makeSelfSigned(*key, publicKey, commonName, now, serial);
    if (!der) return std::unexpected(Failure::key("assinatura: " + der.error()));
    auto certificate = X509Certificate::fromDER(*der);
    if (!certificate) return std::unexpected(Failure{Failure::Kind::certificate, {}});
    // Certificate and key are joined last, and a refusal here is reported as the two not matching.
    auto identity = TlsIdentity::create(*certificate, *key);
    if (!identity) return std::unexpected(Failure{Failure::Kind::identity, {}});
    return VXSelfSignedIdentity(std::move(*identity), fingerprint(publicKey));
}

std::optional<Bytes> VXSelfSignedIdentity::sign(ByteSpan message) const {
    auto signature = privateKey().sign(message);
    if (!signature) return std::nullopt;
    return std::move(*signature);
}

Bytes VXSelfSignedIdentity::fingerprint(ByteSpan publicKeyX963) {
    Sha256Digest digest = sha256(publicKeyX963);
    return Bytes(digest.begin(), digest.end());
}

std::string VXSelfSignedIdentity::shortForm(ByteSpan fingerprint) {
    ByteSpan head = fingerprint.first(std::min<size_t>(fingerprint.size(), 8));
    std::string out;
    // Steps two bytes at a time, and the min lets the last group hold a single byte: 01 23 45 67
    // 89 gives "0123:4567:89". An empty fingerprint gives an empty text.
    for (size_t i = 0; i < head.size(); i += 2) {
        if (i > 0) out.push_back(':');
        out += hex(head.subspan(i, std::min<size_t>(2, head.size() - i)));
    }
    return out;
}

} // namespace vx
