#pragma once
// P-256 keys and ECDSA with SHA-256 on GnuTLS. Keys cross our boundaries only in their raw X9.63
// forms: the 65-byte public point (0x04, X, Y) and the 97-byte private form (0x04, X, Y, D), every
// number big-endian and exactly 32 bytes. Signatures are DER (a SEQUENCE of the INTEGERs r and s).

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/Bytes.h"

struct gnutls_privkey_st;

namespace vx {

struct P256 {
    static constexpr size_t coordinateBytes = 32;
    static constexpr size_t publicKeyBytes = 65;
    static constexpr size_t privateKeyBytes = 97;
    /// A DER signature of two 32-byte numbers is at most 72 bytes; peers may send up to this.
    static constexpr size_t maxSignatureBytes = 80;

    /// True only for 65 bytes that start with 0x04 and name a point of the curve. GnuTLS imports
    /// any coordinates without complaint, so every use of a received key goes through this.
    static bool isValidPublicKey(ByteSpan publicKey);

    /// True only for the strict DER form SEQUENCE { INTEGER r, INTEGER s }: definite minimal
    /// lengths, minimal positive integers, nothing after the sequence.
    static bool isDERSignature(ByteSpan signature);

    /// Verifies a DER ECDSA signature over the SHA-256 digest of `message`. False for a key that is
    /// not a valid point, a signature that is not strict DER, or a signature that does not verify.
    static bool verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature);

    /// The 65-byte point from two big-endian coordinates as GnuTLS hands them out: shorter than
    /// 32 bytes (leading zeros dropped) or with a 0x00 in front. Nothing when a value needs more
    /// than 32 bytes.
    static std::optional<Bytes> pointFromCoordinates(ByteSpan x, ByteSpan y);

    /// The public key as a PEM SubjectPublicKeyInfo, for outside tools; nothing for an invalid key.
    static std::optional<std::string> publicKeyPEM(ByteSpan publicKey);
};

/// A software P-256 private key. Copies share one immutable key.
class P256PrivateKey {
public:
    /// A fresh random key; the error is GnuTLS's description.
    static std::expected<P256PrivateKey, std::string> generate();

    /// A key from its 97-byte X9.63 private form. Refuses a wrong length, a missing 0x04, a point
    /// off the curve and a scalar that does not belong to the point.
    static std::expected<P256PrivateKey, std::string> fromX963(ByteSpan bytes);

    /// The 65-byte public point.
    const Bytes& publicKeyX963() const;

    /// The 97-byte private form (secret: write it only to a private file); nothing when GnuTLS
    /// cannot export the key.
    std::optional<Bytes> x963() const;

    /// DER ECDSA signature over the SHA-256 digest of `message`; the error is GnuTLS's description.
    std::expected<Bytes, std::string> sign(ByteSpan message) const;

    /// The GnuTLS key, owned by this object.
    gnutls_privkey_st* native() const;

private:
    struct Impl;
    explicit P256PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    static std::expected<P256PrivateKey, std::string> adopt(gnutls_privkey_st* key);
    std::shared_ptr<const Impl> impl_;
};

} // namespace vx
