/*
 * Writes and reads the cache-miss message, with the same key limits both ways.
 */
#include "VXWire/delta/VXCacheMiss.h"

namespace vx {

std::optional<Bytes> VXCacheMiss::encode() const {
    // The limit of 32 also guarantees that the count fits its single byte.
    if (keys.empty() || keys.size() > maxKeys) return std::nullopt;
    ByteWriter w(headerLength + VXTileKey::length * keys.size());
    w.u8(kind);
    w.u8(uint8_t(keys.size()));
    w.u32le(frameID);
    for (const auto& k : keys)
        w.bytes(k.bytes());
    return w.take();
}

std::optional<VXCacheMiss> VXCacheMiss::parse(ByteSpan bytes) {
    if (bytes.size() < headerLength || bytes[0] != kind) return std::nullopt;
    const size_t n = bytes[1];
    // The exact length, 38 bytes for two keys, ensures that every 16-byte slice below lies within
    // the input.
    if (n == 0 || n > maxKeys || bytes.size() != headerLength + VXTileKey::length * n)
        return std::nullopt;
    VXCacheMiss miss;
    miss.frameID = loadLE32(bytes.data() + 2);
    miss.keys.reserve(n);
    for (size_t i = 0; i < n; ++i)
        miss.keys.push_back(*VXTileKey::make(bytes.subspan(headerLength + 16 * i, 16)));
    return miss;
}

} // namespace vx
