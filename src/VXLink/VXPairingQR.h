#pragma once
// The QR flow of pairing: the host signs the QR body with its host key; the device accepts a QR
// only when the signature verifies with the key inside the body and the code has not expired,
// and later pins that key when it connects.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "VXWire/pairing/VXPairingQRBody.h"
#include "base/Bytes.h"

namespace vx {

class VXPairingQR {
public:
    /// Signs message bytes with the host key: DER ECDSA P-256 over SHA-256; nothing on failure.
    using Signer = std::function<std::optional<Bytes>(ByteSpan)>;

    /// A body whose signature and expiry were checked.
    VXPairingQRBody body;

    /// The QR text of `body`, signed by `sign`; nothing when signing fails.
    static std::optional<std::string> make(const VXPairingQRBody& body, const Signer& sign);

    /// Reads a QR text: the text's own failures pass through; `signature` unless the body's key
    /// is a valid P-256 point and the signature verifies with it over the body bytes exactly as
    /// carried; `expired` when `nowUnix` is past expiresUnix + clockSlack, or the body has no
    /// expiry.
    static std::expected<VXPairingQR, VXPairingQRBody::Failure>
    read(std::string_view text, double nowUnix, double clockSlack);

    /// SHA-256 of the body's host key, 32 bytes.
    Bytes hostFingerprint() const;

    /// A one-time QR token: 16 bytes from the key-grade random generator.
    static Bytes newToken();

    bool operator==(const VXPairingQR&) const = default;

private:
    explicit VXPairingQR(VXPairingQRBody body) : body(std::move(body)) {}
};

} // namespace vx
