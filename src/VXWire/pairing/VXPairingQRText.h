#pragma once
// The text inside the pairing QR code: "vxpair1:" and, in unpadded base64url, an envelope holding
// the encoded body and the host's signature over it. The body bytes are carried as signed, so the
// device verifies exactly what the host signed rather than a re-encoding.

#include <expected>
#include <string>
#include <string_view>

#include "VXWire/pairing/VXPairingQRBody.h"
#include "VXWire/session/VXLabels.h"
#include "base/Base64Url.h"
#include "base/Bytes.h"

namespace vx {

struct VXPairingQRText {
    static constexpr std::string_view prefix = "vxpair1:";
    /// Leads the signed message, so that a QR signature can never pass for another signature
    /// made with the host key.
    static constexpr std::string_view signatureDomain = VXLabels::qrSignature;

    /// What a QR text carries.
    struct Decoded {
        /// The body exactly as carried: the bytes the signature covers.
        Bytes bodyBytes;
        VXPairingQRBody body;
        /// A DER ECDSA signature, 1 to 80 bytes.
        Bytes signature;

        bool operator==(const Decoded&) const = default;
    };

    /// The bytes the host signs: the signature domain followed by the body bytes.
    static Bytes signedMessage(ByteSpan body);

    /// The QR text of a body and its signature. Checks no limits.
    static std::string encode(ByteSpan body, ByteSpan signature);

    /// Reads a QR text, white space and line breaks around it ignored. Failures, the first one
    /// found: `tooLong` (tested before the prefix), `notOurs`, `malformed`, then the body's own.
    /// The signature and the expiry are left to the caller.
    static std::expected<Decoded, VXPairingQRBody::Failure> decode(std::string_view text);

    static std::string base64urlEncode(ByteSpan bytes) { return vx::base64urlEncode(bytes); }
    static std::optional<Bytes> base64urlDecode(std::string_view text) {
        return vx::base64urlDecode(text);
    }
};

} // namespace vx
