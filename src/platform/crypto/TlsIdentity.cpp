/*
 * Pairs a certificate with its private key and loads the pair into GnuTLS credentials. create
 * compares the two public points, so install can rely on a matching pair.
 */
#include "platform/crypto/TlsIdentity.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace vx {

std::optional<TlsIdentity> TlsIdentity::create(const X509Certificate& certificate,
                                               const P256PrivateKey& privateKey) {
    auto certificateKey = certificate.publicKeyX963();
    if (!certificateKey || *certificateKey != privateKey.publicKeyX963()) return std::nullopt;
    return TlsIdentity(certificate, privateKey);
}

std::expected<void, std::string>
TlsIdentity::install(gnutls_certificate_credentials_st* credentials) const {
    gnutls_x509_privkey_t key = nullptr;
    // This produces a separate key object that must be released here on both outcomes, whereas crt
    // below is only borrowed from certificate_.
    int rc = gnutls_privkey_export_x509(privateKey_.native(), &key);
    if (rc < 0) return std::unexpected(gnutls_strerror(rc));
    gnutls_x509_crt_t crt = certificate_.native();
    rc = gnutls_certificate_set_x509_key(credentials, &crt, 1, key);
    gnutls_x509_privkey_deinit(key);
    if (rc < 0) return std::unexpected(gnutls_strerror(rc));
    return {};
}

} // namespace vx
