#pragma once
// The host's long-lived P-256 key and the fresh self-signed certificate the QUIC listener presents
// with it. Devices pin the public key (QR codes carry it and are signed with it), so losing or
// replacing the key file unpairs every device: the file is only ever created, never overwritten.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/TlsIdentity.h"
#include "platform/crypto/X509Certificate.h"

namespace vx {

class VXSelfSignedIdentity {
public:
    struct Failure {
        enum class Kind {
            key,         // "chave: " + text
            certificate, // "certificado inválido"
            identity,    // "chave e certificado não combinam"
            fileSystem,  // the key's folder could not be made; text is the system's description
        };
        Kind kind;
        std::string text;

        static Failure key(std::string text) { return {Kind::key, std::move(text)}; }
        /// The text shown to the operator.
        std::string description() const;
        bool operator==(const Failure&) const = default;
    };

    struct LoadOptions {
        /// The moment the certificate is built for, in Unix seconds; the wall clock when absent.
        std::optional<int64_t> nowUnix;
        /// Receives the warning when a new key could not be saved (the key still serves this run,
        /// but the next start makes another one and every pairing is lost). Without it, the
        /// warning goes to standard error as an "aviso:" line.
        std::function<void(const std::string&)> warn;
    };

    /// `~/.vextor/host-identity.key` of the current user.
    static std::filesystem::path defaultKeyPath();

    /// Loads the key from `location` or, when no file is there, creates one and saves it; builds a
    /// new certificate for it with `commonName`. Without a location the key lives only in memory.
    /// A file that exists but cannot be read or holds no valid key is an error and stays as it is.
    static std::expected<VXSelfSignedIdentity, Failure>
    load(const std::optional<std::filesystem::path>& location, std::string_view commonName,
         const LoadOptions& options = {});

    /// What the TLS listener presents.
    const TlsIdentity& identity() const { return identity_; }
    const X509Certificate& certificate() const { return identity_.certificate(); }
    /// SHA-256 of publicKeyX963(), 32 bytes.
    const Bytes& fingerprint() const { return fingerprint_; }
    /// 0x04, X, Y: 65 bytes.
    const Bytes& publicKeyX963() const { return identity_.privateKey().publicKeyX963(); }
    const P256PrivateKey& privateKey() const { return identity_.privateKey(); }

    /// DER ECDSA P-256 signature over the SHA-256 digest of `message`; nothing when signing fails.
    std::optional<Bytes> sign(ByteSpan message) const;

    /// SHA-256 of a public key's 65-byte point.
    static Bytes fingerprint(ByteSpan publicKeyX963);

    /// The host's short form: the first 8 bytes (all when fewer) in lower-case hexadecimal, two
    /// bytes per group, groups joined by ":" ("0123:4567:89ab:cdef").
    static std::string shortForm(ByteSpan fingerprint);

private:
    VXSelfSignedIdentity(TlsIdentity identity, Bytes fingerprint)
        : identity_(std::move(identity)), fingerprint_(std::move(fingerprint)) {}

    TlsIdentity identity_;
    Bytes fingerprint_;
};

} // namespace vx
