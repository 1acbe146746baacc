#pragma once
// SHA-256 on nettle, in one call or fed piece by piece.

#include <array>
#include <cstdint>
#include <nettle/sha2.h>

#include "base/Bytes.h"

namespace vx {

using Sha256Digest = std::array<uint8_t, 32>;

/// The SHA-256 digest of the bytes.
Sha256Digest sha256(ByteSpan data);

/// Incremental SHA-256: update with the pieces in order, then finish. finish() leaves the object
/// ready for a new message.
class Sha256 {
public:
    static constexpr size_t digestSize = 32;

    Sha256();
    Sha256& update(ByteSpan data);
    Sha256Digest finish();

private:
    sha256_ctx ctx_;
};

} // namespace vx
