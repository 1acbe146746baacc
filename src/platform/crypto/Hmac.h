#pragma once
// HMAC-SHA256 on nettle, in one call or fed piece by piece.

#include <nettle/hmac.h>

#include "base/Bytes.h"
#include "platform/crypto/Sha256.h"

namespace vx {

/// HMAC-SHA256 of the message under the key (a key of any length, as HMAC defines).
Sha256Digest hmacSha256(ByteSpan key, ByteSpan message);

/// Incremental HMAC-SHA256. finish() leaves the object ready for a new message under the same
/// key.
class HmacSha256 {
public:
    explicit HmacSha256(ByteSpan key);
    HmacSha256& update(ByteSpan data);
    Sha256Digest finish();

private:
    hmac_sha256_ctx ctx_;
};

} // namespace vx
