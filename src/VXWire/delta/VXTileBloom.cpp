#include "VXWire/delta/VXTileBloom.h"

#include "VXWire/frame/Proto.h"

namespace vx {

std::optional<VXTileBloom> VXTileBloom::make(Bytes bits, uint32_t hashCount) {
    if (bits.empty() || bits.size() > maxBytes || hashCount < 1 || hashCount > maxHashes)
        return std::nullopt;
    return VXTileBloom(std::move(bits), hashCount);
}

VXTileBloom VXTileBloom::forEntries(int64_t entries) {
    // 10 x entries <= 56 exactly when entries <= 5; testing the count itself keeps a very
    // negative one from overflowing the product.
    size_t bytes = 8;
    if (entries > int64_t(maxBytes)) // 10 bits each fill the largest filter long before this
        bytes = maxBytes;
    else if (entries > 5)
        bytes = std::min<size_t>(size_t(10 * entries + 7) / 8, maxBytes);
    return VXTileBloom(Bytes(bytes, 0), 7);
}

// Double hashing: position i is h1 + i * h2 (wrapping) modulo the filter's bit count.
template <typename Visit>
bool VXTileBloom::eachPosition(const VXTileKey& key, Visit&& visit) const {
    auto [h, step] = key.halves();
    const uint64_t m = uint64_t(bits_.size()) * 8;
    for (uint32_t i = 0; i < hashCount_; ++i, h += step)
        if (!visit(h % m)) return false;
    return true;
}

void VXTileBloom::insert(const VXTileKey& key) {
    eachPosition(key, [this](uint64_t p) {
        bits_[p / 8] |= uint8_t(1u << (p % 8));
        return true;
    });
}

bool VXTileBloom::mayContain(const VXTileKey& key) const {
    return eachPosition(key, [this](uint64_t p) { return (bits_[p / 8] >> (p % 8)) & 1; });
}

Bytes VXTileInventory::body(const VXTileBloom& bloom, uint32_t entries, uint32_t tileSize) {
    ProtoWriter w;
    w.bytes(1, bloom.bits());
    w.uint(2, bloom.hashCount());
    w.uint(3, entries);
    w.uint(4, tileSize);
    return w.take();
}

VXTileInventory VXTileInventory::parse(ByteSpan body) {
    auto m = ProtoMessage::parse(body);
    if (!m) return {};
    auto data = m->data(1);
    return {VXTileBloom::make(Bytes(data.begin(), data.end()), uint32_t(m->uint(2))),
            uint32_t(m->uint(3))};
}

} // namespace vx
