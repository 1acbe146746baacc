/*
 * Builds a self-signed P-256 certificate as DER and wraps parsed certificates for reading.
 * makeSelfSigned only returns bytes; fromDER turns such bytes into an object holding both the
 * GnuTLS handle and the exact input.
 */
#include "platform/crypto/X509Certificate.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>

#include "platform/crypto/Der.h"

namespace vx {

namespace {

// These arrays hold the encoded arcs only; DER::oid adds the tag and length.
constexpr std::array<uint8_t, 8> oidEcdsaWithSha256{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr std::array<uint8_t, 3> oidCommonName{0x55, 0x04, 0x03};
constexpr std::array<uint8_t, 7> oidEcPublicKey{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<uint8_t, 8> oidPrime256v1{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// An X.501 name nests three levels: a sequence of sets of attributes. With one attribute in the
// set, the DER ordering of sets is met without sorting.
Bytes name(std::string_view commonName) {
    Bytes attribute = DER::seq({DER::oid(oidCommonName), DER::utf8String(commonName)});
    Bytes rdn = DER::set({attribute});
    return DER::seq({rdn});
}

} // namespace

struct X509Certificate::Impl {
    gnutls_x509_crt_t crt = nullptr;
    Bytes der;
    ~Impl() {
        if (crt) gnutls_x509_crt_deinit(crt);
    }
};

std::expected<Bytes, std::string>
X509Certificate::makeSelfSigned(const P256PrivateKey& key, ByteSpan publicKeyX963,
                                std::string_view commonName, int64_t nowUnix, ByteSpan serial) {
    Bytes serialBytes(serial.begin(), serial.end());
    // A first byte of 0xFF becomes 0x7F, so DER::integer adds no 0x00 in front. An empty serial is
    // left alone and encodes as zero.
    if (!serialBytes.empty()) serialBytes[0] &= 0x7F;
    // X.509 requires the same algorithm identifier inside the signed part and beside the
    // signature, so one value serves both.
    Bytes algorithm = DER::seq({DER::oid(oidEcdsaWithSha256)});
    Bytes subject = name(commonName);
    // Version numbers count from zero, so 2 means v3.
    const uint8_t version3[] = {0x02};
    // The same name stands first as issuer and then as subject, around the validity. With nowUnix
    // 1,000,000 the validity runs from 913,600 to 316,360,000.
    Bytes tbs = DER::seq({
        DER::explicitTag(0, DER::integer(version3)),
        DER::integer(serialBytes),
        algorithm,
        subject,
        DER::seq({DER::validityTime(nowUnix - backdateSeconds),
                  DER::validityTime(nowUnix + lifetimeSeconds)}),
        subject,
        DER::seq({DER::seq({DER::oid(oidEcPublicKey), DER::oid(oidPrime256v1)}),
                  DER::bitString(publicKeyX963)}),
    });
    // The signature covers these exact bytes, so the same tbs must go into the result unchanged.
    auto signature = key.sign(tbs);
    if (!signature) return std::unexpected(signature.error());
    return DER::seq({tbs, algorithm, DER::bitString(*signature)});
}

std::optional<X509Certificate> X509Certificate::fromDER(ByteSpan der) {
    auto impl = std::make_shared<Impl>();
    // impl owns the handle at once, so a rejected import releases it on return.
    if (gnutls_x509_crt_init(&impl->crt) < 0) return std::nullopt;
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
    if (gnutls_x509_crt_import(impl->crt, &d, GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
    impl->der.assign(der.begin(), der.end());
    return X509Certificate(std::move(impl));
}

const Bytes& X509Certificate::der() const {
    return impl_->der;
}

std::optional<Bytes> X509Certificate::publicKeyX963() const {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{nullptr, 0}, y{nullptr, 0};
    if (gnutls_x509_crt_get_pk_ecc_raw(impl_->crt, &curve, &x, &y) < 0) return std::nullopt;
    std::optional<Bytes> point;
    if (curve == GNUTLS_ECC_CURVE_SECP256R1)
        point = P256::pointFromCoordinates({x.data, x.size}, {y.data, y.size});
    // Both buffers belong to this function after a successful call, so they are freed for other
    // curves too.
    gnutls_free(x.data);
    gnutls_free(y.data);
    return point;
}

gnutls_x509_crt_int* X509Certificate::native() const {
    return impl_->crt;
}

} // namespace vx
