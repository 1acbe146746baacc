#include "VXLink/VXDeviceKey.h"

#include <cstdio>
#include <cstdlib>

#include "base/Hex.h"
#include "platform/crypto/Sha256.h"

namespace vx {

VXDeviceKey::VXDeviceKey(const P256PrivateKey& software)
    : publicKey(software.publicKeyX963()), hardwareBacked(false),
      signer([software](ByteSpan message) -> std::optional<Bytes> {
          auto signature = software.sign(message);
          if (!signature) return std::nullopt;
          return std::move(*signature);
      }) {}

VXDeviceKey VXDeviceKey::generate() {
    auto key = P256PrivateKey::generate();
    if (!key) {
        // Only a failing random generator stops GnuTLS from making a key; nothing can go on
        // safely then (the random helpers end the process for the same reason).
        std::fprintf(stderr, "fatal: no P-256 key could be generated: %s\n", key.error().c_str());
        std::abort();
    }
    return VXDeviceKey(*key);
}

std::optional<Bytes> VXDeviceKey::sign(ByteSpan message) const {
    if (!signer) return std::nullopt;
    return signer(message);
}

Bytes VXDeviceKey::fingerprint(ByteSpan publicKey) {
    Sha256Digest digest = sha256(publicKey);
    return Bytes(digest.begin(), digest.end());
}

std::string VXDeviceKey::shortFingerprint(ByteSpan fingerprint) {
    std::string digits = hexUpper(fingerprint);
    if (digits.size() < 12) return digits;
    return digits.substr(0, 4) + "-" + digits.substr(4, 4) + "-" + digits.substr(8, 4);
}

bool VXDeviceKey::verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature) {
    return P256::verify(publicKey, message, signature);
}

} // namespace vx
