#pragma once
// Feedback kind 7: cached-tile references of a delta frame that the device could not resolve.
// The host forgets those keys and sends the pixels again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "VXWire/delta/VXTileKey.h"
#include "base/Bytes.h"

namespace vx {

struct VXCacheMiss {
    static constexpr uint8_t kind = 7;
    static constexpr size_t headerLength = 6;
    static constexpr size_t maxKeys = 32;

    uint32_t frameID = 0;
    std::vector<VXTileKey> keys;

    /// Kind, key count, frameID (u32 little-endian), then the keys; nothing for no keys or more
    /// than 32.
    std::optional<Bytes> encode() const;
    /// Nothing unless kind 7 with 1...32 keys and exactly 6 + 16n bytes.
    static std::optional<VXCacheMiss> parse(ByteSpan bytes);

    bool operator==(const VXCacheMiss&) const = default;
};

} // namespace vx
