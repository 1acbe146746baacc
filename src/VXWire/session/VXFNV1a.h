#pragma once
// 32-bit FNV-1a: a cheap check that region and tile bytes arrived intact and match what the
// sender meant. It is not an identity: tiles are named by SHA-256 keys (VXTileKey).

#include <cstddef>
#include <cstdint>

#include "base/Bytes.h"

namespace vx {

struct VXFNV1a {
    static constexpr uint32_t offsetBasis = 2166136261u;
    static constexpr uint32_t prime = 16777619u;

    /// Continues a hash over more bytes; start from offsetBasis.
    static uint32_t update(uint32_t hash, ByteSpan bytes) {
        for (uint8_t b : bytes)
            hash = (hash ^ b) * prime;
        return hash;
    }
    static uint32_t hash32(ByteSpan bytes) { return update(offsetBasis, bytes); }
    static uint32_t hash32(const uint8_t* data, size_t count) { return hash32({data, count}); }
};

} // namespace vx
