#pragma once
// A device's P-256 signing key. Its public half is the device's identity: the host stores the
// SHA-256 fingerprint of it when the device pairs and checks signatures against it afterwards.

#include <functional>
#include <optional>
#include <string>

#include "base/Bytes.h"
#include "platform/crypto/P256.h"

namespace vx {

struct VXDeviceKey {
    /// Signs message bytes: DER ECDSA over the SHA-256 digest; nothing when signing fails.
    using Signer = std::function<std::optional<Bytes>(ByteSpan)>;

    /// The uncompressed public point, 65 bytes: 0x04, X, Y.
    Bytes publicKey;
    /// True when the private key lives in a hardware key store. This system has none: its keys
    /// are software keys.
    bool hardwareBacked = false;
    /// The only holder of the private key.
    Signer signer;

    VXDeviceKey(Bytes publicKey, bool hardwareBacked, Signer signer)
        : publicKey(std::move(publicKey)), hardwareBacked(hardwareBacked),
          signer(std::move(signer)) {}

    /// From a software key: its public half, not hardware-backed, signing with it.
    explicit VXDeviceKey(const P256PrivateKey& software);

    /// A fresh software key.
    static VXDeviceKey generate();

    std::optional<Bytes> sign(ByteSpan message) const;

    /// SHA-256 of publicKey, 32 bytes.
    Bytes fingerprint() const { return fingerprint(publicKey); }

    /// SHA-256 of the given bytes, whatever their length.
    static Bytes fingerprint(ByteSpan publicKey);

    /// Upper-case hexadecimal of the fingerprint; from 12 digits on, its first 12 in three groups
    /// of four joined by "-" ("ABCD-0123-4567"); shorter texts whole.
    static std::string shortFingerprint(ByteSpan fingerprint);

    /// True only for a 65-byte valid uncompressed P-256 point, a DER signature and a signature
    /// that verifies over the SHA-256 digest of `message`.
    static bool verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature);
};

} // namespace vx
