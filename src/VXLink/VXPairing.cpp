/*
 * Computes the values a pairing rests on: a random nonce, the hash that commits to it, and the
 * short code drawn from both fingerprints and both nonces. Nothing is stored; two sides agree only
 * if they feed in the same bytes in the same order.
 */
#include "VXLink/VXPairing.h"

#include <fmt/format.h>

#include "VXWire/session/VXLabels.h"
#include "base/Text.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/Sha256.h"

namespace vx {

Bytes VXPairing::nonce() {
    return randomBytes(nonceLength);
}

Bytes VXPairing::commitment(ByteSpan publicKey, ByteSpan nonce) {
    Sha256Digest d =
        Sha256().update(bytesOf(VXLabels::commitment)).update(publicKey).update(nonce).finish();
    return Bytes(d.begin(), d.end());
}

std::string VXPairing::sas(ByteSpan hostFingerprint, ByteSpan deviceFingerprint, ByteSpan hostNonce,
                           ByteSpan deviceNonce) {
    Sha256Digest d = Sha256()
                         .update(bytesOf(VXLabels::sas))
                         .update(hostFingerprint)
                         .update(deviceFingerprint)
                         .update(hostNonce)
                         .update(deviceNonce)
                         .finish();
    // A digest starting 00 0F 42 47 reads as 1000007, leaves 7 and gives "000007".
    return fmt::format("{:06}", loadBE32(d.data()) % 1'000'000);
}

std::string VXPairing::display(std::string_view code) {
    if (text::characterCount(code) != 6) return std::string(code);
    // The split falls after three characters, not three bytes, so a multi-byte character is never
    // cut.
    std::string_view head = text::prefixCharacters(code, 3);
    return std::string(head) + " " + std::string(code.substr(head.size()));
}

bool VXPairing::equal(ByteSpan a, ByteSpan b) {
    return constantTimeEqual(a, b);
}

} // namespace vx
