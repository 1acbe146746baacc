/*
 * Turns a QR body into signed text and back. Both directions build the signed message with
 * VXPairingQRText::signedMessage over the encoded body bytes, so a host and a device agree only
 * while that step is the same on both sides. Reading runs decode, signature, then expiry, and
 * gives a VXPairingQR only when all three pass.
 */
#include "VXLink/VXPairingQR.h"

#include "VXWire/pairing/VXPairingQRText.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/Sha256.h"

namespace vx {

using Failure = VXPairingQRBody::Failure;

std::optional<std::string> VXPairingQR::make(const VXPairingQRBody& body, const Signer& sign) {
    Bytes bodyBytes = body.encoded();
    // An empty Signer counts as a failed signing; calling it would throw std::bad_function_call.
    std::optional<Bytes> signature =
        sign ? sign(VXPairingQRText::signedMessage(bodyBytes)) : std::nullopt;
    if (!signature) return std::nullopt;
    return VXPairingQRText::encode(bodyBytes, *signature);
}

std::expected<VXPairingQR, Failure> VXPairingQR::read(std::string_view text, double nowUnix,
                                                      double clockSlack) {
    auto decoded = VXPairingQRText::decode(text);
    if (!decoded) return std::unexpected(decoded.error());
    // P256::verify refuses a key off the curve and a signature that is not DER: every one of
    // these is the same refusal to the user.
    if (!P256::verify(decoded->body.hostPublicKey,
                      VXPairingQRText::signedMessage(decoded->bodyBytes), decoded->signature))
        return std::unexpected(Failure::signature);
    // The slack extends only the late side: with expiresUnix 1000 and a slack of 30, nowUnix 1030
    // still passes and 1031 is expired.
    uint64_t expires = decoded->body.expiresUnix;
    if (expires == 0 || nowUnix > double(expires) + clockSlack)
        return std::unexpected(Failure::expired);
    return VXPairingQR(std::move(decoded->body));
}

Bytes VXPairingQR::hostFingerprint() const {
    Sha256Digest d = sha256(body.hostPublicKey);
    return Bytes(d.begin(), d.end());
}

Bytes VXPairingQR::newToken() {
    return randomBytes(VXPairingQRBody::Limits::tokenBytes);
}

} // namespace vx
