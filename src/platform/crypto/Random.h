#pragma once
// Random bytes for keys, tokens and nonces, from GnuTLS's key-grade generator.

#include <array>
#include <cstdint>
#include <span>

#include "base/Bytes.h"

namespace vx {

/// Fills the span with random bytes. A generator failure ends the process: no caller could
/// carry on safely with bytes that are not random.
void randomFill(std::span<uint8_t> out);

/// `count` random bytes.
Bytes randomBytes(size_t count);

/// N random bytes in an array.
template <size_t N> std::array<uint8_t, N> randomArray() {
    std::array<uint8_t, N> out;
    randomFill(out);
    return out;
}

} // namespace vx
