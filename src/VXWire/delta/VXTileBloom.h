#pragma once
// What the device's tile store holds, as a Bloom filter it sends to the host in an inventory
// request (method field 20 of a control request): about 10 bits per tile, at most 8 KiB.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "VXWire/delta/VXTileKey.h"
#include "base/Bytes.h"

namespace vx {

class VXTileBloom {
public:
    static constexpr size_t maxBytes = 8192;
    static constexpr uint32_t maxHashes = 8;

    /// A filter of 1...8192 bytes and 1...8 hashes; nothing otherwise.
    static std::optional<VXTileBloom> make(Bytes bits, uint32_t hashCount);
    /// An empty filter for about `entries` tiles: 10 bits each, at least 8 bytes, at most 8192,
    /// with 7 hashes.
    static VXTileBloom forEntries(int64_t entries);

    void insert(const VXTileKey& key);
    /// False means the key was never inserted; true means it probably was.
    bool mayContain(const VXTileKey& key) const;

    /// Bit p is bit p % 8 (least significant first) of byte p / 8.
    const Bytes& bits() const { return bits_; }
    uint32_t hashCount() const { return hashCount_; }

    bool operator==(const VXTileBloom&) const = default;

private:
    VXTileBloom(Bytes bits, uint32_t hashCount) : bits_(std::move(bits)), hashCount_(hashCount) {}
    template <typename Visit> bool eachPosition(const VXTileKey& key, Visit&& visit) const;

    Bytes bits_;
    uint32_t hashCount_;
};

/// The body of the inventory request: 1 the filter's bits, 2 its hash count, 3 the number of
/// tiles it was built from, 4 the tile side; zero and empty fields left out.
struct VXTileInventory {
    /// Absent when the body carries no valid filter; the host then keeps what it had.
    std::optional<VXTileBloom> bloom;
    uint32_t entries = 0;

    static Bytes body(const VXTileBloom& bloom, uint32_t entries, uint32_t tileSize);
    /// Read leniently: a body that is not protobuf gives an absent filter and 0 entries; the
    /// tile side is not read.
    static VXTileInventory parse(ByteSpan body);

    bool operator==(const VXTileInventory&) const = default;
};

} // namespace vx
