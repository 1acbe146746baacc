/*
 * Wraps a nettle HMAC context: the constructor keys it, update absorbs data and returns the object
 * for chaining, finish extracts the full-size tag.
 */
#include "platform/crypto/Hmac.h"

namespace vx {

Sha256Digest hmacSha256(ByteSpan key, ByteSpan message) {
    return HmacSha256(key).update(message).finish();
}

HmacSha256::HmacSha256(ByteSpan key) {
    hmac_sha256_set_key(&ctx_, key.size(), key.data());
}

HmacSha256& HmacSha256::update(ByteSpan data) {
    hmac_sha256_update(&ctx_, data.size(), data.data());
    return *this;
}

Sha256Digest HmacSha256::finish() {
    Sha256Digest mac;
    hmac_sha256_digest(&ctx_, mac.size(), mac.data());
    return mac;
}

} // namespace vx
