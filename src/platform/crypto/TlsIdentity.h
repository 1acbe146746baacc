#pragma once
// A certificate paired with the private key of its public key: what a TLS server presents.

#include <expected>
#include <optional>
#include <string>

#include "platform/crypto/P256.h"
#include "platform/crypto/X509Certificate.h"

struct gnutls_certificate_credentials_st;

namespace vx {

class TlsIdentity {
public:
    /// The pair, or nothing when the certificate has no P-256 key or its key is not the public
    /// half of `privateKey`: a server presenting such a pair fails every handshake.
    static std::optional<TlsIdentity> create(const X509Certificate& certificate,
                                             const P256PrivateKey& privateKey);

    const X509Certificate& certificate() const { return certificate_; }
    const P256PrivateKey& privateKey() const { return privateKey_; }

    /// Makes `credentials` present this certificate and key; GnuTLS copies both, so the
    /// credentials do not depend on this object afterwards. Fails with GnuTLS's description.
    std::expected<void, std::string> install(gnutls_certificate_credentials_st* credentials) const;

private:
    TlsIdentity(X509Certificate certificate, P256PrivateKey privateKey)
        : certificate_(std::move(certificate)), privateKey_(std::move(privateKey)) {}
    X509Certificate certificate_;
    P256PrivateKey privateKey_;
};

} // namespace vx
