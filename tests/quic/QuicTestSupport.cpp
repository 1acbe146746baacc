/*
 * Makes a fresh TLS identity for the QUIC tests. GnuTLS generates a P-256 key and a certificate
 * signed with that same key. Both are then exported to plain bytes and read back through the
 * project's own parsers, which yield the certificate and key that the identity is built from.
 */
#include "quic/QuicTestSupport.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

namespace vx::test {

namespace {
// Appends a big-endian number as exactly 32 bytes. A 33-byte export with a leading zero loses that
// zero, and a 31-byte one gains a zero in front. The value itself must fit in 32 bytes, or 32 - n
// would wrap.
void putPadded(Bytes& out, const gnutls_datum_t& d) {
    const uint8_t* p = d.data;
    size_t n = d.size;
    while (n > 32 && *p == 0) {
        ++p;
        --n;
    }
    out.insert(out.end(), 32 - n, 0);
    out.insert(out.end(), p, p + n);
}
} // namespace

TlsIdentity makeQuicIdentity() {
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
    EXPECT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              0);
    EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    time_t now = time(nullptr);
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 86400);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "vx test host", 12);
    gnutls_x509_crt_set_key(crt, key);
    // Issuer and subject are the same certificate, which makes it self-signed. Signing comes last
    // because the signature covers the fields set above.
    EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);

    Bytes certificateDer, privateKey;
    gnutls_datum_t der{nullptr, 0};
    EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), 0);
    certificateDer.assign(der.data, der.data + der.size);
    // GnuTLS allocated this buffer for the caller, so it is freed once copied.
    gnutls_free(der.data);

    gnutls_ecc_curve_t curve;
    gnutls_datum_t x, y, k;
    EXPECT_EQ(gnutls_x509_privkey_export_ecc_raw(key, &curve, &x, &y, &k), 0);
    // X9.63 layout: the uncompressed-point marker, then x, y and the private scalar, 1 + 3 * 32 =
    // 97 bytes. The fixed widths are what let the parser find each part.
    privateKey.push_back(0x04);
    putPadded(privateKey, x);
    putPadded(privateKey, y);
    putPadded(privateKey, k);
    gnutls_free(x.data);
    gnutls_free(y.data);
    gnutls_free(k.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    auto certificate = X509Certificate::fromDER(certificateDer);
    auto ours = P256PrivateKey::fromX963(privateKey);
    EXPECT_TRUE(certificate && ours);
    auto identity = TlsIdentity::create(*certificate, *ours);
    EXPECT_TRUE(identity);
    return *identity;
}

} // namespace vx::test
