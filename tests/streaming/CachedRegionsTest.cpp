/*
 * Checks how changed rectangles of an NV12 picture become tile references plus pixel strips, and
 * that a device painting them ends up with the host's pixels. The split is tested alone first,
 * then through DeltaFrameBuilder::regions, whose result holds the regions to send, the keys
 * referenced (refs) and the keys of whole tiles sent as pixels (stored). A TileCacheSession
 * decides what may be referenced, so each test prepares it first: either a frame is sent and
 * acknowledged, or an inventory is claimed for the client. Pictures come from seeded noise, so
 * keys repeat from run to run.
 */
#include <gtest/gtest.h>

#include <random>

#include "VXHostKit/streaming/DeltaFrameBuilder.h"
#include "VXHostKit/streaming/TileCacheSplit.h"
#include "VXMedia/VXTileStore.h"
#include "VXWire/media/VXNV12.h"

namespace vx {
namespace {

// Every pixel differs from its neighbours, so every tile has its own key.
NV12Image noise(int32_t w, int32_t h, uint32_t seed) {
    NV12Image img(w, h);
    std::mt19937 rng(seed);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            img.y()[size_t(r) * img.yStride() + size_t(c)] = uint8_t(rng());
    for (int32_t r = 0; r < img.chromaHeight(); ++r)
        for (int32_t c = 0; c < 2 * img.chromaWidth(); ++c)
            img.uv()[size_t(r) * img.uvStride() + size_t(c)] = uint8_t(rng());
    return img;
}

// The key covers the tile's bytes and the frame size, rounded down to even: a picture 301 wide is
// keyed as 300. Without the same rounding as the builder, the expected keys would not match the
// reported ones.
VXTileKey keyAt(const NV12Image& img, const VXPixelRect& t) {
    return VXTileKey::of(VXNV12::copy(t, img), img.width() & ~1, img.height() & ~1);
}

std::unique_ptr<TileCacheSession> activeCache() {
    auto cache = std::make_unique<TileCacheSession>(true);
    cache->setClientSupportsCache(true);
    return cache;
}

// Gives the session an inventory without sending a frame, as if the client already held these
// tiles of the picture. Keys depend on pixels, so the picture passed here must be the one built
// from later.
void claim(TileCacheSession& cache, const NV12Image& img, const std::vector<VXPixelRect>& tiles) {
    VXTileBloom bloom = VXTileBloom::forEntries(1000);
    for (const VXPixelRect& t : tiles)
        bloom.insert(keyAt(img, t));
    cache.setInventory(bloom, uint32_t(tiles.size()));
}

std::vector<VXPixelRect> rectsOf(const std::vector<VXDeltaRegion>& regions) {
    std::vector<VXPixelRect> out;
    for (const auto& r : regions)
        out.push_back(r.rect);
    return out;
}

TEST(TileCacheSplit, CutsTheRectangleAroundCoveredTiles) {
    using R = VXPixelRect;
    // Tiles lie on a 64-pixel grid counted from the frame's origin, not from the rectangle. With x
    // from 32 to 232 and the tile at 64 covered, the strips are 32 to 64 and 128 to 232, so 32 and
    // 104 wide. In the case with strips above and below, y runs from 40 to 180: only the tile row
    // 64 to 128 fits whole, leaving 24 rows above and 52 below.
    const struct {
        const char* name;
        R rect;
        std::vector<R> covered;
        std::vector<R> strips;
    } cases[] = {
        {"nothing covered", {32, 0, 200, 64}, {}, {{32, 0, 200, 64}}},
        {"no whole tile", {2, 2, 62, 62}, {{0, 0, 64, 64}}, {{2, 2, 62, 62}}},
        {"first of two covered, margins join the runs",
         {32, 0, 200, 64},
         {{64, 0, 64, 64}},
         {{32, 0, 32, 64}, {128, 0, 104, 64}}},
        {"second of two covered, right margin after it",
         {32, 0, 200, 64},
         {{128, 0, 64, 64}},
         {{32, 0, 96, 64}, {192, 0, 40, 64}}},
        {"all covered",
         {64, 64, 128, 128},
         {{64, 64, 64, 64}, {128, 64, 64, 64}, {64, 128, 64, 64}, {128, 128, 64, 64}},
         {}},
        {"strips above and below",
         {30, 40, 200, 140},
         {{64, 64, 64, 64}},
         {{30, 40, 200, 24}, {30, 64, 34, 64}, {128, 64, 102, 64}, {30, 128, 200, 52}}},
        {"a row without covered tiles is one full strip",
         {0, 0, 128, 128},
         {{64, 0, 64, 64}},
         {{0, 0, 64, 64}, {0, 64, 128, 64}}},
        {"a covered tile in the middle of a row",
         {0, 0, 192, 64},
         {{64, 0, 64, 64}},
         {{0, 0, 64, 64}, {128, 0, 64, 64}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TileCacheSplit::pixelRects(c.rect, c.covered, 64), c.strips);
    }
}

TEST(CachedRegions, HeldTilesGoAsReferencesAndTheDevicePaintsTheSamePicture) {
    NV12Image host = noise(256, 192, 1);
    // The first rectangle is exactly four whole tiles; the second holds the whole tile at the
    // origin and a margin 32 wide that can't be a tile.
    const std::vector<VXPixelRect> rects{{64, 64, 128, 128}, {0, 0, 96, 64}};
    auto cache = activeCache();

    // First showing: everything as pixels; the whole tiles are reported for storing.
    auto first = DeltaFrameBuilder::regions(&host, rects, VXDeltaCodec::lz4, *cache);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->refs.empty());
    EXPECT_EQ(rectsOf(first->regions), rects);
    // Order matters in this comparison: rectangle by rectangle as passed in, and inside one from
    // left to right, then down.
    const std::vector<VXTileKey> whole{
        keyAt(host, {64, 64, 64, 64}), keyAt(host, {128, 64, 64, 64}),
        keyAt(host, {64, 128, 64, 64}), keyAt(host, {128, 128, 64, 64}),
        keyAt(host, {0, 0, 64, 64})};
    EXPECT_EQ(first->stored, whole);

    // The device applies it and stores the tiles under the same keys.
    VXTileStore store(VXTileStore::defaultMaxBytes);
    VXDeltaFrame f1;
    f1.frameID = 1;
    f1.width = first->width;
    f1.height = first->height;
    f1.regions = first->regions;
    auto o1 = VXTileCacheResolver::resolve(f1, store);
    ASSERT_EQ(o1.kind, VXTileCacheResolver::Outcome::Kind::pixels);
    VXTileCacheResolver::didApply(f1, o1.bytes, store);
    // The session gets the same two key lists the builder returned, under the frame number that is
    // then acknowledged. The second build below relies on both calls.
    cache->sent(1, first->stored, first->refs);
    cache->acked(1);

    // Second showing: the four tiles of the first rectangle and the one of the second are
    // references; the second rectangle's right margin is left as pixels.
    auto second = DeltaFrameBuilder::regions(&host, rects, VXDeltaCodec::lz4, *cache);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->refs, whole);
    EXPECT_TRUE(second->stored.empty());
    // Pixel strips come first and the references follow in the order of refs, so the margin of the
    // second rectangle leads the list.
    EXPECT_EQ(rectsOf(second->regions), (std::vector<VXPixelRect>{{64, 0, 32, 64},
                                                                  {64, 64, 64, 64},
                                                                  {128, 64, 64, 64},
                                                                  {64, 128, 64, 64},
                                                                  {128, 128, 64, 64},
                                                                  {0, 0, 64, 64}}));
    VXDeltaFrame f2 = f1;
    f2.frameID = 2;
    f2.regions = second->regions;
    // Encoding and parsing again makes the resolver work on what the wire carries, so a reference
    // that doesn't survive the format fails here.
    auto parsed = VXDeltaFrame::parse(f2.encode());
    ASSERT_TRUE(parsed);
    auto o2 = VXTileCacheResolver::resolve(*parsed, store);
    ASSERT_EQ(o2.kind, VXTileCacheResolver::Outcome::Kind::pixels);
    // Another seed gives the device different pixels to begin with, so an area that no region
    // paints shows up as a mismatch below.
    NV12Image device = noise(256, 192, 2);
    for (size_t i = 0; i < o2.rects.size(); ++i)
        VXNV12::paste(o2.bytes[i], o2.rects[i], device);
    for (const VXPixelRect& r : rects)
        EXPECT_EQ(VXNV12::copy(r, device), VXNV12::copy(r, host)) << r.description();
}

TEST(CachedRegions, TooManyStripsSendTheRectanglesAsPixels) {
    NV12Image img = noise(512, 1024, 3);
    const std::vector<VXPixelRect> rects{{0, 0, 512, 1024}};
    // Every other tile referenced: 4 references and 4 strips per tile row, 128 regions.
    std::vector<VXPixelRect> checker;
    // The picture is 8 tiles wide and 16 high. Taking columns 0, 2, 4 and 6 leaves no two
    // uncovered tiles side by side, so no strips can join within a row.
    for (int64_t r = 0; r < 16; ++r)
        for (int64_t c = 0; c < 8; c += 2)
            checker.push_back({c * 64, r * 64, 64, 64});
    auto cache = activeCache();
    claim(*cache, img, checker);

    auto built = DeltaFrameBuilder::regions(&img, rects, VXDeltaCodec::raw, *cache);
    ASSERT_TRUE(built);
    EXPECT_TRUE(built->refs.empty());
    EXPECT_EQ(rectsOf(built->regions), rects);
    // All 8 x 16 tiles are reported, including the 64 the client already claimed, because each one
    // now travels as pixels.
    EXPECT_EQ(built->stored.size(), 128u);
    EXPECT_EQ(cache->stats().tooManyRegions, 1);

    // Half as many rows make exactly as many regions as a frame takes.
    auto fewer = DeltaFrameBuilder::regions(&img, std::vector<VXPixelRect>{{0, 0, 512, 512}},
                                            VXDeltaCodec::raw, *cache);
    ASSERT_TRUE(fewer);
    // Eight tile rows with 4 references and 4 strips each give 32 + 32 = 64 regions; the counter
    // below stays at 1 because this build did not fall back.
    EXPECT_EQ(fewer->refs.size(), 32u);
    EXPECT_EQ(fewer->regions.size(), 64u);
    EXPECT_EQ(cache->stats().tooManyRegions, 1);
}

TEST(CachedRegions, WithoutReferencesTheRegionsAreThePlainBuildersAndInvalidInputGivesNothing) {
    NV12Image img = noise(301, 130, 4); // rounded to 300 x 130
    const std::vector<VXPixelRect> rects{{0, 0, 300, 66}, {32, 66, 64, 64}};
    TileCacheSession inactive(false);
    // A claimed tile makes the test sharper: even with an inventory that has the first tile, an
    // inactive session must yield no reference.
    claim(inactive, img, {{0, 0, 64, 64}});
    auto cached = DeltaFrameBuilder::regions(&img, rects, VXDeltaCodec::lz4, inactive);
    auto plain = DeltaFrameBuilder::regions(&img, rects, VXDeltaCodec::lz4);
    ASSERT_TRUE(cached && plain);
    EXPECT_EQ(cached->width, 300);
    EXPECT_EQ(cached->regions, plain->regions);
    EXPECT_TRUE(cached->refs.empty());
    // Four whole tiles in the first rectangle (x 0 ... 192), none in the unaligned second.
    EXPECT_EQ(cached->stored,
              (std::vector{keyAt(img, {0, 0, 64, 64}), keyAt(img, {64, 0, 64, 64}),
                           keyAt(img, {128, 0, 64, 64}), keyAt(img, {192, 0, 64, 64})}));

    auto cache = activeCache();
    // No rectangles at all, an odd x, and a right edge at 256 + 46 = 302 in a frame 300 wide. In
    // the last two lists the first rectangle is valid, so one bad entry must void the whole
    // result.
    for (const auto& bad : std::vector<std::vector<VXPixelRect>>{
             {}, {{0, 0, 64, 64}, {1, 0, 64, 64}}, {{0, 0, 64, 64}, {256, 0, 46, 64}}}) {
        EXPECT_FALSE(DeltaFrameBuilder::regions(&img, bad, VXDeltaCodec::lz4, *cache));
    }
    EXPECT_FALSE(DeltaFrameBuilder::regions(nullptr, rects, VXDeltaCodec::lz4, *cache));
}

} // namespace
} // namespace vx
