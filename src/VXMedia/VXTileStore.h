#pragma once
// The device's half of the tile cache: the 64 x 64 tiles it has shown, by content key, so that
// the host may send a 16-byte reference instead of a tile's pixels. The store keeps a byte
// budget, forgetting the least recently used tiles when it is exceeded; the resolver turns a
// delta frame's references into pixels, or into the keys to report missing.
//
// The store locks itself and may be used from any thread; the resolver holds no state.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VXWire/delta/VXDeltaFrame.h"
#include "VXWire/delta/VXTileBloom.h"
#include "VXWire/delta/VXTileKey.h"
#include "VXWire/session/VXPixelRect.h"
#include "base/Bytes.h"

namespace vx {

class VXTileStore {
public:
    /// A tile with its key, as saved and restored.
    struct Entry {
        VXTileKey key;
        Bytes nv12;

        bool operator==(const Entry&) const = default;
    };
    /// An applied pixel region: its rectangle and its packed NV12 bytes.
    struct Applied {
        VXPixelRect rect;
        ByteSpan nv12;
    };

    /// The device's budget: 12000 tiles of 64 x 64.
    static constexpr int64_t defaultMaxBytes = 12000 * 6144;

    explicit VXTileStore(int64_t maxBytes);
    VXTileStore(const VXTileStore&) = delete;
    VXTileStore& operator=(const VXTileStore&) = delete;

    int64_t maxBytes() const { return maxBytes_; }
    int64_t bytes() const;
    size_t count() const;
    /// In no particular order.
    std::vector<VXTileKey> keys() const;

    /// The tile when it is held with exactly this hash; a hit makes it the most recently used.
    std::optional<Bytes> tile(const VXTileKey& key, uint32_t hash);
    /// Inserts or replaces, then forgets the least recently used tiles down to 90 % of the
    /// budget when it is exceeded.
    void insert(const VXTileKey& key, Bytes nv12);
    /// Every tile, least recently used first.
    std::vector<Entry> entries() const;
    /// Inserts in the given order under one hold of the lock: the last becomes the most
    /// recently used, so entries() then restore() keeps the order of use.
    void restore(std::vector<Entry> entries);
    /// Forgets every tile; the logical clock keeps counting.
    void removeAll();
    /// A Bloom filter of every key held, sized for the count (at least one).
    VXTileBloom inventory() const;

    /// Stores the whole grid-aligned 64 x 64 tiles of applied regions, keyed with the frame's
    /// size. Regions whose bytes are not exactly their rectangle's packed size are skipped.
    void storeApplied(std::span<const Applied> regions, int64_t frameWidth, int64_t frameHeight);

    /// The packed NV12 bytes of `tile` cut out of the packed bytes of `rect`. Empty when the
    /// tile does not lie inside the rectangle at an even offset, or `nv12` is not exactly the
    /// rectangle's packed size: the bytes may come from the network.
    static Bytes crop(ByteSpan nv12, const VXPixelRect& rect, const VXPixelRect& tile);

private:
    struct Held {
        Bytes nv12;
        uint32_t hash = 0;
        uint64_t use = 0;
    };
    void insertLocked(const VXTileKey& key, Bytes nv12);

    const int64_t maxBytes_;
    mutable std::mutex lock_;
    std::unordered_map<VXTileKey, Held> tiles_;
    uint64_t clock_ = 0;
    int64_t bytes_ = 0;
};

struct VXTileCacheResolver {
    /// What a delta frame becomes once its references are looked up.
    struct Outcome {
        enum class Kind : uint8_t { pixels, miss, corrupt };

        Kind kind = Kind::corrupt;
        /// For pixels: the rectangle of every region but the copies, in frame order, with its
        /// packed NV12 bytes at the same index (the regions themselves stay in the frame).
        std::vector<VXPixelRect> rects;
        std::vector<Bytes> bytes;
        /// For miss: the keys not held (or held with another hash), in frame order.
        std::vector<VXTileKey> missing;

        static Outcome corrupt() { return {}; }

        bool operator==(const Outcome&) const = default;
    };

    /// Decodes the pixel regions and looks the references up in the store. A region that does
    /// not decode, a reference that is not a 16-byte key, or a held tile that does not fill its
    /// region's rectangle makes the frame corrupt.
    static Outcome resolve(const VXDeltaFrame& frame, VXTileStore& store);
    /// After the frame was applied: stores the tiles of its raw and compressed regions, `resolved`
    /// being the bytes of resolve()'s pixels outcome for the same frame.
    static void didApply(const VXDeltaFrame& frame, std::span<const Bytes> resolved,
                         VXTileStore& store);
};

} // namespace vx
