/*
 * Checks the store of picture tiles on the receiving side and the resolver that puts it to use.
 * The store finds a tile by key, checks it against a hash, and forgets the least recently used
 * when over its byte budget. For a frame, resolve runs first and turns regions into pixels,
 * reading references from the store; it may instead report missing keys or a corrupt frame. After
 * that didApply takes the same frame and those pixels and stores the whole tiles they cover, so
 * later frames can refer to them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "VXMedia/VXTileStore.h"
#include "VXWire/media/VXNV12.h"
#include "VXWire/session/VXFNV1a.h"

namespace vx {
namespace {

// A 64 by 64 tile in NV12: 4096 bytes of luma and 2048 of chroma.
constexpr int64_t tileBytes = 6144;

// 31 is odd, so two different seeds give tiles that differ in every byte, and the same seed gives
// the same tile again.
Bytes tileOf(uint8_t seed) {
    Bytes b(tileBytes);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(seed * 31 + i * 7 + i / 64);
    return b;
}

// The picture size is part of making the key, so it has to match the width and height in frameOf,
// or stored tiles would not be found.
VXTileKey keyOf(const Bytes& tile) {
    return VXTileKey::of(tile, 1920, 1080);
}

// A picture whose every pixel differs from its neighbours, so a misplaced row or column in a
// crop changes the key.
NV12Image pattern(int32_t w, int32_t h, uint32_t seed) {
    NV12Image img(w, h);
    // A fixed seed gives the same picture on each run. Rows are stepped by stride, which need not
    // equal the width.
    std::mt19937 rng(seed);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            img.y()[size_t(r) * img.yStride() + size_t(c)] = uint8_t(rng());
    for (int32_t r = 0; r < img.chromaHeight(); ++r)
        for (int32_t c = 0; c < 2 * img.chromaWidth(); ++c)
            img.uv()[size_t(r) * img.uvStride() + size_t(c)] = uint8_t(rng());
    return img;
}

// The payload is the tile's key, while the hash is that of the tile's pixels, so a key match can
// still be checked against the content.
VXDeltaRegion ref(const VXPixelRect& rect, const Bytes& tile) {
    const VXTileKey key = keyOf(tile);
    return VXDeltaRegion(rect, VXDeltaCodec::cachedRef, VXFNV1a::hash32(tile),
                         Bytes(key.bytes().begin(), key.bytes().end()));
}

VXDeltaFrame frameOf(std::vector<VXDeltaRegion> regions) {
    VXDeltaFrame f;
    f.frameID = 7;
    f.width = 1920;
    f.height = 1080;
    f.tileSize = 16;
    f.regions = std::move(regions);
    return f;
}

TEST(VXTileStore, ReplacingAKeyKeepsOneEntryAndCountsOnlyTheNewBytes) {
    VXTileStore store(VXTileStore::defaultMaxBytes);
    const Bytes a = tileOf(1);
    const VXTileKey key = keyOf(a);
    // The 100 bytes stand under the same key first, so a total that forgot to subtract them would
    // be 6244.
    store.insert(key, Bytes(100, 1));
    store.insert(key, a);
    EXPECT_EQ(store.count(), 1u);
    EXPECT_EQ(store.bytes(), tileBytes);
    EXPECT_EQ(store.tile(key, VXFNV1a::hash32(a)), a);
}

TEST(VXTileStore, OverBudgetForgetsTheLeastRecentlyUsedDownToNinetyPercent) {
    VXTileStore store(10 * tileBytes);
    std::vector<Bytes> tiles;
    for (uint8_t i = 0; i < 11; ++i)
        tiles.push_back(tileOf(i));
    for (int i = 0; i < 10; ++i)
        store.insert(keyOf(tiles[size_t(i)]), tiles[size_t(i)]);
    // Exactly at the budget nothing is dropped.
    EXPECT_EQ(store.bytes(), 10 * tileBytes);

    // Tile 0 is read just before (a hit renews it); tile 1 is asked for with a wrong hash, which
    // renews nothing.
    ASSERT_TRUE(store.tile(keyOf(tiles[0]), VXFNV1a::hash32(tiles[0])));
    EXPECT_EQ(store.tile(keyOf(tiles[1]), VXFNV1a::hash32(tiles[1]) ^ 1), std::nullopt);

    // The eleventh tile makes 67584 bytes against a budget of 61440. Dropping one would fit, but
    // trimming goes on to 90%, 55296 bytes or nine tiles, so the two oldest, 1 and 2, go.
    store.insert(keyOf(tiles[10]), tiles[10]);
    EXPECT_EQ(store.count(), 9u);
    EXPECT_EQ(store.bytes(), 9 * tileBytes);
    // A hit here renews the tile as well, so these checks change the order of use; they come after
    // the last insertion.
    auto held = [&](int i) {
        return store.tile(keyOf(tiles[size_t(i)]), VXFNV1a::hash32(tiles[size_t(i)])).has_value();
    };
    EXPECT_FALSE(held(1));
    EXPECT_FALSE(held(2));
    for (int i : {0, 3, 4, 5, 6, 7, 8, 9, 10})
        EXPECT_TRUE(held(i)) << i;
}

TEST(VXTileStore, EntriesRestoreIntoAnotherStoreInTheSameOrderOfUse) {
    VXTileStore store(VXTileStore::defaultMaxBytes);
    std::vector<Bytes> tiles;
    for (uint8_t i = 0; i < 5; ++i) {
        tiles.push_back(tileOf(i));
        store.insert(keyOf(tiles.back()), tiles.back());
    }
    ASSERT_TRUE(store.tile(keyOf(tiles[1]), VXFNV1a::hash32(tiles[1])));
    // Entries come least recently used first. The read of tile 1 moved it to the end, giving 0, 2,
    // 3, 4, 1.
    auto saved = store.entries();
    ASSERT_EQ(saved.size(), 5u);
    EXPECT_EQ(saved.front().key, keyOf(tiles[0]));
    EXPECT_EQ(saved.back().key, keyOf(tiles[1]));

    // Three tiles take 18432 of these 18532 bytes, so 3, 4 and 1 remain.
    VXTileStore loaded(3 * tileBytes + 100);
    loaded.restore(saved);
    EXPECT_EQ(loaded.entries(), std::vector(saved.end() - 3, saved.end()))
        << "a smaller budget keeps the most recently used";
    VXTileStore same(VXTileStore::defaultMaxBytes);
    same.restore(saved);
    EXPECT_EQ(same.entries(), saved);

    same.removeAll();
    EXPECT_EQ(same.count(), 0u);
    EXPECT_EQ(same.bytes(), 0);
}

TEST(VXTileStore, InventoryNamesWhatIsHeld) {
    VXTileStore store(VXTileStore::defaultMaxBytes);
    // An empty store gives a filter of the size for one entry with no bit set, not one of no size.
    EXPECT_EQ(store.inventory(), VXTileBloom::forEntries(1));
    EXPECT_TRUE(std::all_of(store.inventory().bits().begin(), store.inventory().bits().end(),
                            [](uint8_t b) { return b == 0; }));
    std::vector<VXTileKey> keys;
    for (uint8_t i = 0; i < 50; ++i) {
        keys.push_back(keyOf(tileOf(i)));
        store.insert(keys.back(), tileOf(i));
    }
    const VXTileBloom bloom = store.inventory();
    EXPECT_EQ(bloom.bits().size(), VXTileBloom::forEntries(50).bits().size());
    for (const VXTileKey& k : keys)
        EXPECT_TRUE(bloom.mayContain(k));
    // A Bloom filter never denies a key it was given but may claim one it was not. This holds for
    // this fixed tile, not for all absent keys.
    EXPECT_FALSE(bloom.mayContain(keyOf(tileOf(200))));
}

TEST(VXTileStore, CropRefusesWhatWouldReadOutsideTheRegion) {
    // Covers columns 64 to 191, so a tile at 160 would end at 224. The one at 65 lies inside and
    // is refused only for being odd: a chroma sample spans two columns.
    const VXPixelRect rect{64, 0, 128, 64};
    const Bytes nv12(size_t(VXNV12::byteCount(rect)), 9);
    const struct {
        const char* name;
        VXPixelRect tile;
        size_t length;
        bool ok;
    } cases[] = {
        {"inside", {128, 0, 64, 64}, nv12.size(), true},
        {"past the right edge", {160, 0, 64, 64}, nv12.size(), false},
        {"left of the region", {0, 0, 64, 64}, nv12.size(), false},
        {"odd offset", {65, 0, 64, 64}, nv12.size(), false},
        {"short bytes", {128, 0, 64, 64}, nv12.size() - 1, false},
        {"empty tile", {128, 0, 0, 64}, nv12.size(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out = VXTileStore::crop(ByteSpan(nv12).first(c.length), rect, c.tile);
        // A refusal is an empty result, so callers can tell it by size.
        EXPECT_EQ(out.size(), c.ok ? size_t(tileBytes) : 0u);
    }
}

// The device must name a tile exactly as the host does from its captured picture, or no
// reference would ever hit.
TEST(VXTileCacheResolver, AppliedRegionsStoreTheirWholeTilesUnderTheHostsKeys) {
    NV12Image img = pattern(1920, 1080, 4);
    const struct {
        const char* name;
        VXPixelRect rect;
        // The tiles on the 64-pixel grid that lie wholly within rect. Columns 32 to 159 hold only
        // the tile at 64, and rows 62 to 191 hold those at 64 and 128.
        std::vector<VXPixelRect> tiles;
    } cases[] = {
        {"two tiles", {64, 0, 128, 64}, {{64, 0, 64, 64}, {128, 0, 64, 64}}},
        {"one wholly inside", {32, 0, 128, 64}, {{64, 0, 64, 64}}},
        {"odd rows below", {128, 62, 64, 130}, {{128, 64, 64, 64}, {128, 128, 64, 64}}},
        {"smaller than a tile", {0, 0, 62, 64}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VXTileStore store(VXTileStore::defaultMaxBytes);
        VXDeltaFrame frame =
            frameOf({VXDeltaRegion(c.rect, VXNV12::copy(c.rect, img), VXDeltaCodec::lz4)});
        auto outcome = VXTileCacheResolver::resolve(frame, store);
        ASSERT_EQ(outcome.kind, VXTileCacheResolver::Outcome::Kind::pixels);
        VXTileCacheResolver::didApply(frame, outcome.bytes, store);
        EXPECT_EQ(store.count(), c.tiles.size());
        for (const VXPixelRect& t : c.tiles) {
            // The key is made here straight from the picture, without the frame, so a hit shows
            // that both ways name the tile alike.
            const Bytes host = VXNV12::copy(t, img);
            EXPECT_EQ(store.tile(VXTileKey::of(host, 1920, 1080), VXFNV1a::hash32(host)), host)
                << t.description();
        }
    }
}

TEST(VXTileCacheResolver, ReferencesBecomePixelsMissesOrACorruptFrame) {
    NV12Image img = pattern(256, 128, 8);
    VXTileStore store(VXTileStore::defaultMaxBytes);
    const VXPixelRect heldRect{0, 0, 64, 64}, goneRect{64, 0, 64, 64}, otherRect{128, 0, 64, 64};
    const Bytes held = VXNV12::copy(heldRect, img), gone = VXNV12::copy(goneRect, img),
                other = VXNV12::copy(otherRect, img);
    // Only this tile is stored; references to the other two must miss.
    store.insert(keyOf(held), held);
    const VXDeltaRegion raw(VXPixelRect{0, 64, 32, 16}, VXNV12::copy({0, 64, 32, 16}, img),
                            VXDeltaCodec::raw);
    VXDeltaRegion badRaw = raw;
    // One flipped bit makes the region fail its hash check, which corrupts the frame.
    badRaw.hash ^= 1;
    VXDeltaRegion shortKey = ref(heldRect, held);
    shortKey.payload.pop_back();
    VXDeltaRegion wrongHash = ref(heldRect, held);
    // The key is held but the content does not match, so this is a miss that asks for the tile
    // again, not a corrupt frame.
    wrongHash.hash ^= 1;

    using K = VXTileCacheResolver::Outcome::Kind;
    // Rects pair with the resolved pixels, so a copy region, which has none, is left out. A miss
    // lists all the absent keys in region order and gives no pixels. Corruption outranks a miss,
    // even when the missing reference comes first. A 32 by 32 rectangle needs 1536 bytes, so a
    // tile of 6144 cannot fill it.
    const struct {
        const char* name;
        std::vector<VXDeltaRegion> regions;
        K kind;
        std::vector<VXPixelRect> rects;
        std::vector<VXTileKey> missing;
    } cases[] = {
        {"copy and two raw",
         {VXDeltaRegion::copy({0, 96, 64, 32}, 0, 0), raw, raw},
         K::pixels,
         {raw.rect, raw.rect},
         {}},
        {"a held reference", {raw, ref(heldRect, held)}, K::pixels, {raw.rect, heldRect}, {}},
        {"two references not held",
         {raw, ref(goneRect, gone), ref(heldRect, held), ref(otherRect, other)},
         K::miss,
         {},
         {keyOf(gone), keyOf(other)}},
        {"held with another hash", {wrongHash}, K::miss, {}, {keyOf(held)}},
        {"a 15-byte key", {raw, shortKey}, K::corrupt, {}, {}},
        {"a region that does not decode", {ref(goneRect, gone), badRaw}, K::corrupt, {}, {}},
        {"a held tile larger than its rectangle", {ref({0, 0, 32, 32}, held)}, K::corrupt, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = VXTileCacheResolver::resolve(frameOf(c.regions), store);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.rects, c.rects);
        EXPECT_EQ(outcome.missing, c.missing);
        if (c.kind == K::pixels) {
            ASSERT_EQ(outcome.bytes.size(), c.rects.size());
            EXPECT_EQ(outcome.bytes.back(), VXNV12::copy(c.rects.back(), img));
        }
    }
}

TEST(VXTileCacheResolver, ReferencedTilesAreNotStoredAgainAndHitsBeforeAMissCountAsUse) {
    NV12Image img = pattern(256, 128, 9);
    std::vector<Bytes> tiles;
    for (int64_t c = 0; c < 4; ++c)
        tiles.push_back(VXNV12::copy({c * 64, 0, 64, 64}, img));
    // Room for exactly three tiles.
    VXTileStore store(3 * tileBytes);
    for (int i = 0; i < 3; ++i)
        store.insert(keyOf(tiles[size_t(i)]), tiles[size_t(i)]);

    // Tile 0, the oldest, is hit by a frame that then misses: it becomes the most recently used,
    // so the next insertion over budget evicts tiles 1 and 2 instead.
    auto missed = VXTileCacheResolver::resolve(
        frameOf({ref({0, 0, 64, 64}, tiles[0]), ref({192, 0, 64, 64}, tiles[3])}), store);
    EXPECT_EQ(missed.kind, VXTileCacheResolver::Outcome::Kind::miss);
    store.insert(keyOf(tiles[3]), tiles[3]);
    // The fourth tile makes 24576 bytes. 90% of the budget is 16588, less than three tiles, so two
    // are dropped and tiles 0 and 3 stay.
    EXPECT_EQ(store.count(), 2u);
    EXPECT_TRUE(store.tile(keyOf(tiles[0]), VXFNV1a::hash32(tiles[0])));

    // Only the pixel region's tile is stored by the frame that referenced tile 0.
    VXDeltaFrame frame = frameOf({ref({0, 0, 64, 64}, tiles[0]),
                                  VXDeltaRegion({64, 0, 64, 64}, tiles[1], VXDeltaCodec::lz4)});
    auto outcome = VXTileCacheResolver::resolve(frame, store);
    ASSERT_EQ(outcome.kind, VXTileCacheResolver::Outcome::Kind::pixels);
    // Starts empty, so whatever it holds afterwards was put there by didApply.
    VXTileStore fresh(VXTileStore::defaultMaxBytes);
    VXTileCacheResolver::didApply(frame, outcome.bytes, fresh);
    EXPECT_EQ(fresh.keys(), std::vector{keyOf(tiles[1])});

    // A short resolved list stores only what it pairs.
    VXTileStore none(VXTileStore::defaultMaxBytes);
    VXTileCacheResolver::didApply(frame, std::span(outcome.bytes).first(1), none);
    // The one entry passed belongs to the reference, which is not stored, and the pixel region has
    // nothing left to pair with.
    EXPECT_EQ(none.count(), 0u);
}

} // namespace
} // namespace vx
