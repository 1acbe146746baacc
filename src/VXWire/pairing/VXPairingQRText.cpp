#include "VXWire/pairing/VXPairingQRText.h"

#include <algorithm>

#include "VXWire/frame/Proto.h"
#include "base/Text.h"

namespace vx {

namespace {

using Failure = VXPairingQRBody::Failure;

constexpr int64_t envelopeBodyField = 1;
constexpr int64_t envelopeSignatureField = 2;

} // namespace

Bytes VXPairingQRText::signedMessage(ByteSpan body) {
    // Sized first and copied into: g++ 12 misreads inserts into a vector too small for them as
    // writes past its end (-Wstringop-overflow, -Warray-bounds) once they are inlined.
    Bytes out(signatureDomain.size() + body.size());
    const auto next = std::copy(signatureDomain.begin(), signatureDomain.end(), out.begin());
    std::copy(body.begin(), body.end(), next);
    return out;
}

std::string VXPairingQRText::encode(ByteSpan body, ByteSpan signature) {
    ProtoWriter envelope;
    envelope.bytes(envelopeBodyField, body);
    envelope.bytes(envelopeSignatureField, signature);
    std::string text(prefix);
    text += vx::base64urlEncode(envelope.bytes());
    return text;
}

std::expected<VXPairingQRText::Decoded, Failure> VXPairingQRText::decode(std::string_view text) {
    std::string_view trimmed = text::trimWhiteSpaceAndNewlines(text);
    // Length first: an oversized text is refused as corrupt before anything reads it further.
    if (trimmed.size() > VXPairingQRBody::Limits::maxText) return std::unexpected(Failure::tooLong);
    if (!trimmed.starts_with(prefix)) return std::unexpected(Failure::notOurs);
    auto envelopeBytes = vx::base64urlDecode(trimmed.substr(prefix.size()));
    if (!envelopeBytes) return std::unexpected(Failure::malformed);
    auto envelope = ProtoMessage::parse(*envelopeBytes);
    if (!envelope) return std::unexpected(Failure::malformed);
    ByteSpan bodyBytes = envelope->data(envelopeBodyField);
    ByteSpan signature = envelope->data(envelopeSignatureField);
    if (signature.empty() || signature.size() > VXPairingQRBody::Limits::maxSignatureBytes)
        return std::unexpected(Failure::malformed);
    auto body = VXPairingQRBody::parse(bodyBytes);
    if (!body) return std::unexpected(body.error());
    return Decoded{Bytes(bodyBytes.begin(), bodyBytes.end()), std::move(*body),
                   Bytes(signature.begin(), signature.end())};
}

} // namespace vx
