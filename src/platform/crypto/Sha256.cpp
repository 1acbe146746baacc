#include "platform/crypto/Sha256.h"

namespace vx {

Sha256Digest sha256(ByteSpan data) {
    return Sha256().update(data).finish();
}

Sha256::Sha256() {
    sha256_init(&ctx_);
}

Sha256& Sha256::update(ByteSpan data) {
    sha256_update(&ctx_, data.size(), data.data());
    return *this;
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest;
    // nettle resets the context after producing the digest.
    sha256_digest(&ctx_, digest.size(), digest.data());
    return digest;
}

} // namespace vx
