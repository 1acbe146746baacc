/*
 * Checks when the host may refer to a tile the client already holds instead of sending its pixels.
 * Tiles sent as pixels wait with their frame number until an acknowledgement confirms them; the
 * client's inventory, a Bloom filter, can vouch for further ones. A reported miss overrides both
 * until the tile is sent and acknowledged again. The remaining tests cover the bounds on pending
 * frames, confirmed keys and missed keys, and what each kind of reset keeps.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "VXHostKit/streaming/TileCacheSession.h"

namespace vx {
namespace {

// The low two bytes of i serve as the tile's content, so the same i gives the same key in every
// test, and values from 0 to 65535 differ in content.
VXTileKey key(int i) {
    const uint8_t b[2] = {uint8_t(i), uint8_t(i >> 8)};
    return VXTileKey::of(b, 1920, 1080);
}

// Covers from up to but not including to.
std::vector<VXTileKey> keys(int from, int to) {
    std::vector<VXTileKey> out;
    for (int i = from; i < to; ++i)
        out.push_back(key(i));
    return out;
}

// A Bloom filter never denies a key that was inserted, so the tests can rely on it claiming all of
// these.
VXTileBloom bloomOf(const std::vector<VXTileKey>& ks) {
    VXTileBloom b = VXTileBloom::forEntries(int64_t(ks.size()));
    for (const VXTileKey& k : ks)
        b.insert(k);
    return b;
}

VXCacheMiss missOf(std::vector<VXTileKey> ks) {
    return VXCacheMiss{9, std::move(ks)};
}

// Both the constructor's flag and the client's support are needed before the cache is active.
std::unique_ptr<TileCacheSession> activeCache(TileCacheSession::Config config = {}) {
    auto cache = std::make_unique<TileCacheSession>(true, config);
    cache->setClientSupportsCache(true);
    return cache;
}

TEST(TileCacheSession, NothingIsReferencedOrCountedUnlessEnabledAndSupported) {
    const auto a = keys(0, 1);
    for (auto [enabled, supports] : {std::pair{false, true}, {true, false}, {false, false}}) {
        SCOPED_TRACE(::testing::Message() << enabled << supports);
        TileCacheSession cache(enabled);
        cache.setClientSupportsCache(supports);
        // The inventory and the acknowledgement below would each make a[0] referable in an active
        // cache.
        cache.setInventory(bloomOf(a), 1);
        cache.sent(1, a, a);
        cache.acked(1);
        EXPECT_FALSE(cache.active());
        EXPECT_FALSE(cache.canReference(a[0]));
        EXPECT_EQ(cache.knownKeys(), 0);
        // Only the inventory's entry count is taken over while inactive.
        EXPECT_EQ(cache.stats(), (TileCacheSession::Counters{0, 0, 0, 0, 0, 0, 1}));
    }
}

TEST(TileCacheSession, AcknowledgedTilesAreConfirmedAndMissesWithdrawThem) {
    auto cache = activeCache();
    const auto a = keys(0, 2), b = keys(2, 3);
    // The first list holds tiles carried as pixels, the second those merely referenced; only the
    // first needs confirming.
    cache->sent(5, a, {});
    cache->sent(6, b, {});
    EXPECT_FALSE(cache->canReference(a[0])) << "sent but not yet acknowledged";
    // An acknowledgement covers its own frame and the earlier ones, so 4 confirms neither 5 nor 6.
    cache->acked(4);
    EXPECT_EQ(cache->knownKeys(), 0);
    cache->acked(5);
    EXPECT_EQ(cache->knownKeys(), 2);
    EXPECT_TRUE(cache->canReference(a[0]));
    EXPECT_FALSE(cache->canReference(b[0]));

    // The inventory still claims a[0], but the device said it lost it.
    cache->setInventory(bloomOf(a), 2);
    cache->miss(missOf({a[0]}));
    EXPECT_FALSE(cache->canReference(a[0]));
    EXPECT_TRUE(cache->canReference(a[1]));
    // Carried again as pixels and acknowledged, it is held once more.
    cache->sent(7, std::vector{a[0]}, std::vector{a[1]});
    cache->acked(7);
    EXPECT_TRUE(cache->canReference(a[0]));
    EXPECT_TRUE(cache->canReference(b[0])) << "frame 6 is acknowledged by 7";

    const auto s = cache->stats();
    EXPECT_EQ(s.refs, 1);
    // Equals the one reference made in frame 7.
    EXPECT_EQ(s.rawBytesAvoided, 6144);
    // Two tiles in frame 5, one in frame 6, and a[0] again in frame 7.
    EXPECT_EQ(s.stored, 4);
    EXPECT_EQ(s.confirmed, 4) << "a[0] counts once, though confirmed twice";
    EXPECT_EQ(s.misses, 1);
    EXPECT_EQ(s.inventoryEntries, 2);
}

TEST(TileCacheSession, AcknowledgementsCompareAcrossTheWrapAndPendingFramesAreBounded) {
    auto cache = activeCache();
    cache->sent(0xFFFFFFFFu, keys(0, 1), {});
    // Frame 1 comes two after 0xFFFFFFFF once the counter wraps; a plain comparison would take it
    // for older and confirm nothing.
    cache->acked(1);
    EXPECT_TRUE(cache->canReference(key(0)));

    auto bounded = activeCache();
    // Frames 100 to 164 are one more than the 64 that may be pending, and 200 acknowledges
    // whatever is left of them.
    for (int i = 0; i < 65; ++i)
        bounded->sent(uint32_t(100 + i), keys(i, i + 1), {});
    bounded->acked(200);
    EXPECT_EQ(bounded->knownKeys(), 64);
    EXPECT_FALSE(bounded->canReference(key(0))) << "the oldest pending frame was dropped";
    EXPECT_TRUE(bounded->canReference(key(1)));
}

TEST(TileCacheSession, InventoryAndResetKeepWhatTheyShould) {
    auto cache = activeCache();
    const auto a = keys(0, 3);
    cache->setInventory(bloomOf(a), 3);
    // Without a filter the call changes nothing: the old inventory stays, and so does its count of
    // 3 rather than 99.
    cache->setInventory(std::nullopt, 99);
    EXPECT_TRUE(cache->canReference(a[0]));
    EXPECT_EQ(cache->stats().inventoryEntries, 3);

    cache->sent(1, keys(10, 11), {});
    cache->sent(2, keys(11, 12), {});
    cache->acked(1);
    cache->miss(missOf({a[1]}));
    // This reset drops only the pending frame 2. Client support, confirmed keys, the inventory and
    // the reported miss of a[1] all remain.
    cache->reset(false);
    cache->acked(2);
    EXPECT_TRUE(cache->active());
    EXPECT_TRUE(cache->canReference(key(10)));
    EXPECT_FALSE(cache->canReference(key(11))) << "pending frames are forgotten";
    EXPECT_FALSE(cache->canReference(a[1]));
    EXPECT_TRUE(cache->canReference(a[2]));

    // The full reset also drops client support, confirmed keys and the inventory, so support has
    // to be announced again.
    cache->reset(true);
    EXPECT_FALSE(cache->active());
    cache->setClientSupportsCache(true);
    EXPECT_EQ(cache->knownKeys(), 0);
    EXPECT_FALSE(cache->canReference(a[2])) << "no inventory";
    EXPECT_EQ(cache->stats().confirmed, 1) << "counters are never reset";
}

TEST(TileCacheSession, EvictionForgetsTheLeastRecentlyUsedAndBreaksTiesByKey) {
    // The first value caps the confirmed keys at 10.
    auto cache = activeCache({10, 64, 4096});
    cache->sent(1, keys(0, 10), {});
    cache->acked(1);
    // Keys 0...4 referenced together: one use value, newer than the rest.
    cache->sent(2, {}, keys(0, 5));
    // Key 10 becomes the eleventh key, one over the cap. Frame 2 refreshed keys 0...4, so the two
    // forgotten come from the others.
    cache->sent(3, keys(10, 11), {});
    cache->acked(3);
    EXPECT_EQ(cache->knownKeys(), 9); // 11 - 10 + 10 / 10 = 2 forgotten
    EXPECT_FALSE(cache->canReference(key(5)));
    EXPECT_FALSE(cache->canReference(key(6)));
    for (int i : {0, 1, 2, 3, 4, 7, 8, 9, 10})
        EXPECT_TRUE(cache->canReference(key(i))) << i;

    // Now keys 0...4 are the oldest and tie: the smallest key bytes go first.
    for (int i = 11; i < 13; ++i) {
        cache->sent(uint32_t(i + 1), keys(i, i + 1), {});
        // A reference counts as use when it is sent: frames 111 and 112 are never acknowledged,
        // yet they keep keys 7...10 newer than 0...4.
        cache->sent(uint32_t(i + 100), {}, keys(7, 11));
        cache->acked(uint32_t(i + 1));
    }
    auto tied = keys(0, 5);
    // Ties follow the order of the key bytes, which need not be the order of the numbers they were
    // made from.
    std::sort(tied.begin(), tied.end());
    // 10 keys, then 11 after key 12: 2 forgotten.
    EXPECT_EQ(cache->knownKeys(), 9);
    EXPECT_FALSE(cache->canReference(tied[0]));
    EXPECT_FALSE(cache->canReference(tied[1]));
    EXPECT_TRUE(cache->canReference(tied[2]));
}

TEST(TileCacheSession, ACutOfMissedKeysKeepsTheNewestReports) {
    // The last value caps the remembered misses at 4.
    auto cache = activeCache({12000, 64, 4});
    const auto a = keys(0, 5);
    // The inventory claims all five, so only a remembered miss can make canReference refuse one.
    cache->setInventory(bloomOf(a), 5);
    cache->miss(missOf({a[0], a[1]}));
    cache->miss(missOf({a[2], a[3]}));
    cache->miss(missOf({a[0]})); // reported again: now among the newest
    cache->miss(missOf({a[4]}));
    // Counts every reported key, repeats included: 2 + 2 + 1 + 1.
    EXPECT_EQ(cache->stats().misses, 6);
    // Five missed keys exceed 4: the two newest reports stay, the rest is forgotten and the
    // inventory speaks for them again.
    EXPECT_FALSE(cache->canReference(a[4]));
    EXPECT_FALSE(cache->canReference(a[0]));
    for (int i : {1, 2, 3})
        EXPECT_TRUE(cache->canReference(a[size_t(i)])) << i;
}

} // namespace
} // namespace vx
