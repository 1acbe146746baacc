/*
 * Keeps tiles in a hash map with a running byte total and a logical clock that orders their use.
 * For a delta frame, resolve() turns regions into pixels or missing keys, the caller applies them,
 * and didApply() then cuts the new pixels into tiles for later references. The public methods that
 * touch the map take the lock themselves, while crop() and the resolver work on their arguments
 * alone.
 */
#include "VXMedia/VXTileStore.h"

#include <algorithm>
#include <cstring>

#include "VXWire/media/VXNV12.h"
#include "VXWire/session/VXFNV1a.h"

namespace vx {

VXTileStore::VXTileStore(int64_t maxBytes) : maxBytes_(maxBytes) {}

int64_t VXTileStore::bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

size_t VXTileStore::count() const {
    std::lock_guard guard(lock_);
    return tiles_.size();
}

std::vector<VXTileKey> VXTileStore::keys() const {
    std::lock_guard guard(lock_);
    std::vector<VXTileKey> out;
    out.reserve(tiles_.size());
    for (const auto& [key, held] : tiles_)
        out.push_back(key);
    return out;
}

std::optional<Bytes> VXTileStore::tile(const VXTileKey& key, uint32_t hash) {
    std::lock_guard guard(lock_);
    auto it = tiles_.find(key);
    // A tile held under another hash counts as not held, and its place in the order of use stays
    // as it was.
    if (it == tiles_.end() || it->second.hash != hash) return std::nullopt;
    it->second.use = ++clock_;
    return it->second.nv12;
}

void VXTileStore::insert(const VXTileKey& key, Bytes nv12) {
    std::lock_guard guard(lock_);
    insertLocked(key, std::move(nv12));
}

// The caller holds `lock_`. The mutex is not recursive, so restore() must come here rather than
// through insert().
void VXTileStore::insertLocked(const VXTileKey& key, Bytes nv12) {
    ++clock_;
    // Hash and size are taken before the bytes are moved into the entry.
    const uint32_t hash = VXFNV1a::hash32(nv12);
    const int64_t added = int64_t(nv12.size());
    auto [it, fresh] = tiles_.try_emplace(key);
    // A replaced tile's size comes off the total first, or the total would drift upwards with each
    // replacement.
    if (!fresh) bytes_ -= int64_t(it->second.nv12.size());
    it->second = Held{std::move(nv12), hash, clock_};
    bytes_ += added;
    if (bytes_ <= maxBytes_) return;

    // Free a tenth of the budget at once, so that a full store sorts once per many insertions
    // rather than on each. Uses are distinct (one clock step per insertion and hit), so the order
    // is total and the tile just inserted goes last.
    const int64_t target = maxBytes_ - maxBytes_ / 10;
    // With the default budget, the 12001st tile of 6144 bytes exceeds it; the target is 10800
    // tiles, so the 1201 least recently used go. The pointers refer to keys inside the map, which
    // stay put until erased.
    std::vector<std::pair<uint64_t, const VXTileKey*>> byUse;
    byUse.reserve(tiles_.size());
    for (const auto& [k, held] : tiles_)
        byUse.emplace_back(held.use, &k);
    std::sort(byUse.begin(), byUse.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // The keys are copied because erasing destroys the entries that `byUse` points into.
    std::vector<VXTileKey> doomed;
    int64_t remaining = bytes_;
    // Stops only at the target: a tile larger than the target by itself is dropped too, even when
    // just inserted.
    for (const auto& [use, k] : byUse) {
        if (remaining <= target) break;
        remaining -= int64_t(tiles_.find(*k)->second.nv12.size());
        doomed.push_back(*k);
    }
    for (const VXTileKey& k : doomed)
        tiles_.erase(k);
    bytes_ = remaining;
}

std::vector<VXTileStore::Entry> VXTileStore::entries() const {
    std::lock_guard guard(lock_);
    // Sorting pointers leaves the tiles themselves in place; the lock keeps the entries alive
    // until they are copied out.
    std::vector<std::pair<uint64_t, const std::pair<const VXTileKey, Held>*>> byUse;
    byUse.reserve(tiles_.size());
    for (const auto& entry : tiles_)
        byUse.emplace_back(entry.second.use, &entry);
    std::sort(byUse.begin(), byUse.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> out;
    out.reserve(byUse.size());
    for (const auto& [use, entry] : byUse)
        out.push_back(Entry{entry->first, entry->second.nv12});
    return out;
}

// The budget applies during the loop, so when the entries do not fit, the later, more recently
// used ones survive.
void VXTileStore::restore(std::vector<Entry> entries) {
    std::lock_guard guard(lock_);
    for (Entry& e : entries)
        insertLocked(e.key, std::move(e.nv12));
}

void VXTileStore::removeAll() {
    std::lock_guard guard(lock_);
    tiles_.clear();
    bytes_ = 0;
}

// A Bloom filter can report a key that was never inserted, so a match is no proof that the tile is
// held; tile() decides that.
VXTileBloom VXTileStore::inventory() const {
    std::lock_guard guard(lock_);
    VXTileBloom bloom = VXTileBloom::forEntries(std::max<int64_t>(int64_t(tiles_.size()), 1));
    for (const auto& [key, held] : tiles_)
        bloom.insert(key);
    return bloom;
}

// Takes no lock of its own: cropping and key making run unlocked, and insert() locks per tile, so
// other threads may get in between.
void VXTileStore::storeApplied(std::span<const Applied> regions, int64_t frameWidth,
                               int64_t frameHeight) {
    for (const Applied& region : regions) {
        if (int64_t(region.nv12.size()) != VXNV12::byteCount(region.rect)) continue;
        for (const VXPixelRect& square : VXTileGrid::fullTiles(region.rect, VXTileKey::tileSize)) {
            Bytes bytes = crop(region.nv12, region.rect, square);
            // A region at an odd coordinate ends here: from x = 1 to a tile at x = 64 the offset
            // is 63, which crop() refuses.
            if (bytes.empty()) continue;
            const VXTileKey key =
                VXTileKey::of(bytes, frameWidth, frameHeight, VXTileKey::formatNV12,
                              uint16_t(VXTileKey::tileSize));
            insert(key, std::move(bytes));
        }
    }
}

Bytes VXTileStore::crop(ByteSpan nv12, const VXPixelRect& rect, const VXPixelRect& tile) {
    const int64_t dx = tile.x - rect.x, dy = tile.y - rect.y;
    // NV12 shares one chroma pair among 2 x 2 pixels, so an odd offset would split a pair. The
    // containment and size tests keep the copies below within `nv12`.
    if (tile.isEmpty() || !rect.contains(tile) || dx % 2 != 0 || dy % 2 != 0 ||
        int64_t(nv12.size()) != VXNV12::byteCount(rect))
        return {};
    const size_t w = size_t(tile.width), stride = size_t(rect.width);
    Bytes out(size_t(VXNV12::byteCount(tile)));
    uint8_t* dst = out.data();
    const uint8_t* src = nv12.data() + size_t(dy) * stride + size_t(dx);
    for (int64_t i = 0; i < tile.height; ++i, src += stride, dst += w)
        std::memcpy(dst, src, w);
    // The chroma plane follows the luma plane, with half the rows but the same row length in
    // bytes, so `dy` is halved and `dx` is not. For the tile at (64, 64) of a 128 x 128 rectangle,
    // luma starts at 64 * 128 + 64 = 8256 and chroma at 16384 + 32 * 128 + 64 = 20544.
    src = nv12.data() + size_t(rect.width * rect.height) + size_t(dy / 2) * stride + size_t(dx);
    for (int64_t j = 0; j < tile.height / 2; ++j, src += stride, dst += w)
        std::memcpy(dst, src, w);
    return out;
}

VXTileCacheResolver::Outcome VXTileCacheResolver::resolve(const VXDeltaFrame& frame,
                                                          VXTileStore& store) {
    Outcome out;
    out.kind = Outcome::Kind::pixels;
    out.rects.reserve(frame.regions.size());
    out.bytes.reserve(frame.regions.size());
    for (const VXDeltaRegion& region : frame.regions) {
        // Copies carry no pixels to resolve and take no slot in the output, so its indices count
        // only the other regions.
        if (region.codec == VXDeltaCodec::copy) continue;
        if (region.codec == VXDeltaCodec::cachedRef) {
            auto key = VXTileKey::make(region.payload);
            if (!key) return Outcome::corrupt();
            auto held = store.tile(*key, region.hash);
            if (!held) {
                // The loop goes on after a miss to gather the remaining missing keys in one pass.
                // A corrupt region found later still overrides the miss.
                out.missing.push_back(*key);
                continue;
            }
            // A reference names a tile of its own size; any other rectangle could not take the
            // held bytes.
            if (int64_t(held->size()) != VXNV12::byteCount(region.rect)) return Outcome::corrupt();
            out.rects.push_back(region.rect);
            out.bytes.push_back(std::move(*held));
            continue;
        }
        auto bytes = region.decodedNV12();
        if (!bytes) return Outcome::corrupt();
        out.rects.push_back(region.rect);
        out.bytes.push_back(std::move(*bytes));
    }
    // One missing tile withholds the pixels of the whole frame, so the caller never gets a partial
    // set.
    if (!out.missing.empty()) {
        out.kind = Outcome::Kind::miss;
        out.rects.clear();
        out.bytes.clear();
    }
    return out;
}

void VXTileCacheResolver::didApply(const VXDeltaFrame& frame, std::span<const Bytes> resolved,
                                   VXTileStore& store) {
    // These entries only view the bytes in `resolved`, which must stay unchanged until
    // storeApplied() returns.
    std::vector<VXTileStore::Applied> applied;
    size_t i = 0;
    for (const VXDeltaRegion& region : frame.regions) {
        if (region.codec == VXDeltaCodec::copy) continue;
        if (i >= resolved.size()) break;
        // The index advances for references too, matching resolve(). For the regions copy,
        // cachedRef, raw, the raw one takes resolved[1]; advancing only for stored codecs would
        // pair it with the reference's bytes.
        const ByteSpan bytes = resolved[i++];
        // References are passed over because their tiles came out of the store in resolve().
        if (region.codec == VXDeltaCodec::raw || region.codec == VXDeltaCodec::lz4 ||
            region.codec == VXDeltaCodec::lzfse)
            applied.push_back({region.rect, bytes});
    }
    store.storeApplied(applied, frame.width, frame.height);
}

} // namespace vx
