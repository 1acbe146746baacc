#pragma once
// X.509 certificates as GnuTLS holds them, and the self-signed certificate our TLS listener
// presents: built by our own DER writer so that every byte of it is ours to state.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"
#include "platform/crypto/P256.h"

struct gnutls_x509_crt_int;

namespace vx {

class X509Certificate {
public:
    /// notBefore lies this far before the moment of building (clocks of peers disagree).
    static constexpr int64_t backdateSeconds = 86'400;
    /// notAfter lies this far after the moment of building (3,650 days).
    static constexpr int64_t lifetimeSeconds = 315'360'000;
    static constexpr size_t serialBytes = 8;

    /// The DER bytes of a self-signed X.509 v3 certificate for a P-256 key: the serial from
    /// `serial` (8 random bytes; the top bit of the first is cleared so the number is positive),
    /// issuer and subject CN = `commonName`, validity from `nowUnix` - 1 day to `nowUnix` + 3650
    /// days, no extensions, signed ecdsa-with-SHA256 with `key`. Fails with GnuTLS's description
    /// when signing fails.
    static std::expected<Bytes, std::string> makeSelfSigned(const P256PrivateKey& key,
                                                            ByteSpan publicKeyX963,
                                                            std::string_view commonName,
                                                            int64_t nowUnix, ByteSpan serial);

    /// A certificate from DER; nothing when GnuTLS rejects the bytes.
    static std::optional<X509Certificate> fromDER(ByteSpan der);

    const Bytes& der() const;

    /// The 65-byte public point of a P-256 certificate; nothing for any other key.
    std::optional<Bytes> publicKeyX963() const;

    /// The GnuTLS certificate, owned by this object.
    gnutls_x509_crt_int* native() const;

private:
    struct Impl;
    explicit X509Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

} // namespace vx
