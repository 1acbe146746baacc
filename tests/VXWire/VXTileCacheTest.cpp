/*
 * Pins the tile cache formats byte by byte: how a tile becomes a 16-byte key, how a key sets bits
 * in a Bloom filter, and how filters and lists of missing keys are laid out in messages. Keys come
 * from literal hex, from a counter or from hashed tile bytes, and the filter and cache miss tests
 * build on them. The filter's bits are sent as they are, so a reader has to compute the same
 * positions as the writer; a changed expected value here means a changed format.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <unordered_set>

#include "VXWire/delta/VXCacheMiss.h"
#include "VXWire/delta/VXTileBloom.h"
#include "VXWire/delta/VXTileKey.h"
#include "VXWire/frame/Proto.h"
#include "VXWire/media/VXNV12.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

// The text must spell exactly 16 bytes, since make returns nothing for other lengths and the
// result is dereferenced at once.
VXTileKey key(std::string_view hexText) {
    return *VXTileKey::make(test::hexBytes(hexText));
}

// Distinct numbers give distinct keys, because i itself stands in bytes 8 to 11. The
// multiplication, modulo 2^32, varies the first half too, which the filter needs: 0 and 1 both get
// the step 1 once its lowest bit is forced, and differ by their start alone.
VXTileKey keyNumbered(uint32_t i) {
    Bytes b(16, 0);
    storeLE32(b.data(), i * 2654435761u);
    storeLE32(b.data() + 8, i);
    return *VXTileKey::make(b);
}

// The same seed gives the same tile on each run, as the C++ standard fixes the mt19937 sequence.
// The tile is the upper right quarter of the picture, so the copy has to honour the x offset and
// the stride. It holds 64 * 64 bytes of Y and 64 * 32 of UV, 6144 together.
Bytes tileOf(uint32_t seed) {
    NV12Image img(128, 128);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < img.yStride() * 128; ++i)
        img.y()[i] = uint8_t(rng());
    for (size_t i = 0; i < img.uvStride() * 64; ++i)
        img.uv()[i] = uint8_t(rng());
    return VXNV12::copy({64, 0, 64, 64}, img);
}

// sha256sum, a reader nobody here wrote, over the input assembled by hand.
TEST(VXTileKey, IsTheFirstHalfOfSha256OverLabelGeometryAndTile) {
    if (!test::haveProgram("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
    Bytes tile = tileOf(1);
    ASSERT_EQ(tile.size(), 6144u);
    struct Case {
        int64_t width, height;
        const char* geometry; // width, height, format, tile side as they go into the hash
    };
    // Width and height enter the hash as 16-bit little-endian numbers: 1920 is 0x0780, hence 80
    // 07. Values out of range are clamped, not wrapped: 70000 becomes 65535 and -3 becomes 0.
    const Case cases[] = {
        {1920, 1080, "8007 3804 00 4000"},
        {70000, -3, "ffff 0000 00 4000"},
    };
    for (const auto& c : cases) {
        Bytes input = bytesOf("vx.tile.v1");
        Bytes geometry = test::hexBytes(c.geometry);
        input.insert(input.end(), geometry.begin(), geometry.end());
        input.insert(input.end(), tile.begin(), tile.end());
        auto sum = test::run("sha256sum", textOf(input));
        ASSERT_EQ(sum.status, 0);
        // sha256sum prints the digest first, and 32 of its 64 hex digits are the 16 bytes of a
        // key.
        EXPECT_EQ(hex(VXTileKey::of(tile, c.width, c.height).bytes()), sum.out.substr(0, 32))
            << c.geometry;
    }
}

TEST(VXTileKey, DependsOnEveryInput) {
    Bytes tile = tileOf(2);
    const VXTileKey k = VXTileKey::of(tile, 1920, 1080);
    // Spelling out format 0 and tile side 64 changes nothing, as they are the defaults.
    EXPECT_EQ(VXTileKey::of(tile, 1920, 1080, 0, 64), k);
    Bytes other = tile;
    other.back() ^= 1;
    // A set drops equal keys, so a size of six proves that k and its five variants, each one
    // change away, all differ.
    std::set<VXTileKey> keys{k,
                             VXTileKey::of(other, 1920, 1080),
                             VXTileKey::of(tile, 1921, 1080),
                             VXTileKey::of(tile, 1920, 1088),
                             VXTileKey::of(tile, 1920, 1080, 1),
                             VXTileKey::of(tile, 1920, 1080, 0, 32)};
    EXPECT_EQ(keys.size(), 6u);
}

TEST(VXTileKey, BytesOrderAndHalves) {
    EXPECT_EQ(VXTileKey::make(Bytes(15)), std::nullopt);
    EXPECT_EQ(VXTileKey::make(Bytes(17)), std::nullopt);
    VXTileKey a = key("0102030405060708 0a0b0c0d0e0f1011");
    EXPECT_EQ(hex(a.bytes()), "01020304050607080a0b0c0d0e0f1011");
    // Both halves are read little-endian, and bit 0 of the second is then set: byte 8 is 0a, so
    // the number ends in 0b.
    EXPECT_EQ(a.halves().first, 0x0807060504030201u);
    EXPECT_EQ(a.halves().second, 0x11100f0e0d0c0b0bu);

    // Keys that differ only in the last byte split differently; bit 0 of byte 8 is lost to the
    // odd step.
    EXPECT_NE(key("00000000000000000000000000000000").halves(),
              key("00000000000000000000000000000001").halves());
    EXPECT_EQ(key("00000000000000000000000000000000").halves(),
              key("00000000000000000100000000000000").halves());

    // Keys compare byte by byte from the front. As little-endian numbers these two would order the
    // other way, 0xff00 against 0x0001.
    EXPECT_LT(key("00ff0000000000000000000000000000"), key("01000000000000000000000000000000"));
    EXPECT_LT(key("0100000000000000000000000000000a"), key("0100000000000000000000000000000b"));
    std::unordered_set<VXTileKey> set{a, a, keyNumbered(1)};
    EXPECT_EQ(set.size(), 2u);
}

TEST(VXTileBloom, Sizing) {
    struct Case {
        int64_t entries;
        size_t bytes;
    };
    // Ten bits per entry, rounded up to whole bytes and held between 8 and 8192: 7 entries need 70
    // bits, so 9 bytes, and 6553 need 65530 bits, so 8192. Negative counts get the minimum, and
    // INT64_MAX, whose tenfold does not fit in 64 bits, still gets the maximum.
    const Case cases[] = {{INT64_MIN, 8}, {-1, 8},      {0, 8},          {5, 8},
                          {6, 8},         {7, 9},       {100, 125},      {6552, 8190},
                          {6553, 8192},   {6554, 8192}, {1000000, 8192}, {INT64_MAX, 8192}};
    for (const auto& c : cases) {
        VXTileBloom b = VXTileBloom::forEntries(c.entries);
        EXPECT_EQ(b.bits(), Bytes(c.bytes, 0)) << c.entries;
        EXPECT_EQ(b.hashCount(), 7u) << c.entries;
    }
    // A filter takes 1 to 8192 bytes and 1 to 8 hashes; both ends of each range are tried here.
    EXPECT_FALSE(VXTileBloom::make(Bytes(), 7));
    EXPECT_FALSE(VXTileBloom::make(Bytes(8193), 7));
    EXPECT_FALSE(VXTileBloom::make(Bytes(8), 0));
    EXPECT_FALSE(VXTileBloom::make(Bytes(8), 9));
    EXPECT_TRUE(VXTileBloom::make(Bytes(1), 1));
    EXPECT_TRUE(VXTileBloom::make(Bytes(8192), 8));
}

TEST(VXTileBloom, DoubleHashingPositions) {
    // h1 = 2^64 - 1, h2 = 3 in a 72-bit filter: h1 + h2 wraps to 2 before the remainder, so the
    // positions are 15, 2, 5 (not 15, 18, 21).
    VXTileKey k = key("ffffffffffffffff 0300000000000000");
    auto f = *VXTileBloom::make(Bytes(9), 3);
    f.insert(k);
    // Bit n sits in byte n / 8, counted from the lowest bit: 2 and 5 make 0x24 in byte 0, and 15
    // makes 0x80 in byte 1.
    EXPECT_EQ(hex(f.bits()), "248000000000000000");
    EXPECT_TRUE(f.mayContain(k));

    // Bit 0 of byte 8 is forced: h2 = 1 steps through neighbouring bits, from bit 16.
    auto g = *VXTileBloom::make(Bytes(8), 8);
    g.insert(key("1000000000000000 0000000000000000"));
    EXPECT_EQ(hex(g.bits()), "0000ff0000000000");
}

TEST(VXTileBloom, AnswersForWhatWasInserted) {
    auto small = *VXTileBloom::make(Bytes(8), 7);
    for (uint32_t i = 0; i < 50; ++i)
        EXPECT_FALSE(small.mayContain(keyNumbered(i)));
    small.insert(keyNumbered(1));
    EXPECT_TRUE(small.mayContain(keyNumbered(1)));

    VXTileBloom f = VXTileBloom::forEntries(1000);
    for (uint32_t i = 0; i < 1000; ++i)
        f.insert(VXTileKey::of(bytesOf(std::to_string(i)), 64, 64));
    int falsePositives = 0;
    for (uint32_t i = 0; i < 1000; ++i) {
        ASSERT_TRUE(f.mayContain(VXTileKey::of(bytesOf(std::to_string(i)), 64, 64)));
        // Height 66 instead of 64 gives keys that were not inserted, so a hit here is a false
        // positive. The keys derive from fixed text, so the count does not vary between runs.
        falsePositives += f.mayContain(VXTileKey::of(bytesOf(std::to_string(i)), 64, 66));
    }
    // About 1% at 10 bits and 7 hashes per entry.
    EXPECT_LT(falsePositives, 40);
}

TEST(VXTileInventory, BodyFieldsAndLenientReading) {
    auto bloom = *VXTileBloom::make(Bytes{0x01, 0x80}, 3);
    Bytes body = VXTileInventory::body(bloom, 300, 64);
    // The keys 0a, 10, 18 and 20 stand for fields 1 to 4: the filter's bits, its hash count 3,
    // then 300 as the varint ac 02, and 64 as 40.
    EXPECT_EQ(hex(body), "0a020180"
                         "1003"
                         "18ac02"
                         "2040");
    EXPECT_EQ(VXTileInventory::parse(body), (VXTileInventory{bloom, 300}));
    // Zero fields are left out.
    EXPECT_EQ(hex(VXTileInventory::body(bloom, 0, 0)), "0a0201801003");

    auto message = [](auto fill) {
        ProtoWriter w;
        fill(w);
        return w.take();
    };
    struct Case {
        const char* what;
        Bytes body;
        VXTileInventory want;
    };
    // Bad parts are dropped one by one instead of failing the whole message: hash count 9 costs
    // the filter, but the 12 beside it survives. Numbers keep their low 32 bits, so 2^32 + 2 reads
    // as 2. In the last case the second bits field is over the size limit and would leave no
    // filter if it won.
    const Case cases[] = {
        {"not protobuf", test::hexBytes("0a05"), {}},
        {"empty", {}, {}},
        {"hash count 9",
         message([](ProtoWriter& w) {
             w.bytes(1, Bytes(8));
             w.uint(2, 9);
             w.uint(3, 12);
         }),
         {std::nullopt, 12}},
        {"hash count beyond 32 bits, low bits 2",
         message([](ProtoWriter& w) {
             w.bytes(1, Bytes(8));
             w.uint(2, (1ull << 32) + 2);
             w.uint(3, (1ull << 32) + 5);
         }),
         {VXTileBloom::make(Bytes(8), 2), 5}},
        {"bits as a varint",
         message([](ProtoWriter& w) {
             w.uint(1, 5);
             w.uint(2, 7);
         }),
         {}},
        {"no bits", message([](ProtoWriter& w) { w.uint(2, 7); }), {}},
        {"first occurrence wins",
         message([](ProtoWriter& w) {
             w.bytes(1, Bytes(2));
             w.bytes(1, Bytes(9000));
             w.uint(2, 1);
         }),
         {VXTileBloom::make(Bytes(2), 1), 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VXTileInventory::parse(c.body), c.want) << c.what;
}

TEST(VXTileGrid, FullTilesOnly) {
    using R = VXPixelRect;
    struct Case {
        R rect;
        int64_t tile;
        std::vector<R> tiles;
    };
    // Tiles lie on a grid counted from 0, not from the rectangle's corner: 10 to 130 contains just
    // the tile from 64 to 128 on each axis. They come row by row, left to right.
    const Case cases[] = {
        {{0, 0, 128, 64}, 64, {{0, 0, 64, 64}, {64, 0, 64, 64}}},
        {{10, 10, 120, 120}, 64, {{64, 64, 64, 64}}},
        {{0, 0, 63, 200}, 64, {}},
        {{64, 64, 64, 64}, 64, {{64, 64, 64, 64}}},
        {{0, 0, 128, 128},
         64,
         {{0, 0, 64, 64}, {64, 0, 64, 64}, {0, 64, 64, 64}, {64, 64, 64, 64}}},
        {{0, 0, 128, 128}, 0, {}},
        {{0, 0, 0, 128}, 64, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VXTileGrid::fullTiles(c.rect, c.tile), c.tiles) << c.rect.description();
    }
}

TEST(VXCacheMiss, LayoutAndLimits) {
    VXCacheMiss miss{0x01020304, {key("000102030405060708090a0b0c0d0e0f")}};
    // One byte of kind (7), one of key count, the number in four little-endian bytes, then 16
    // bytes per key. With 32 keys that makes 6 + 16 * 32 = 518.
    EXPECT_EQ(hex(*miss.encode()), "070104030201000102030405060708090a0b0c0d0e0f");

    VXCacheMiss full{77, {}};
    for (uint32_t i = 0; i < 32; ++i)
        full.keys.push_back(keyNumbered(i));
    Bytes wire = *full.encode();
    EXPECT_EQ(wire.size(), 518u);
    EXPECT_EQ(VXCacheMiss::parse(wire), full);

    EXPECT_EQ((VXCacheMiss{1, {}}.encode()), std::nullopt);
    VXCacheMiss over = full;
    over.keys.push_back(keyNumbered(99));
    EXPECT_EQ(over.encode(), std::nullopt);

    auto edited = [&](size_t at, uint8_t v) {
        Bytes b = wire;
        b[at] = v;
        return b;
    };
    // Count and length agree at 33 keys, so the limit of 32 is the one reason left to refuse it.
    Bytes thirtyThree = edited(1, 33);
    thirtyThree.resize(6 + 16 * 33);
    Bytes longer = wire;
    longer.push_back(0);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The length must match the count exactly: 31 keys would take 502 bytes, not 518. Count 0 is
    // refused even though its six bytes are a complete header.
    const Case refused[] = {
        {"count 33", thirtyThree},  {"count 0", Bytes{7, 0, 0, 0, 0, 0}},
        {"one byte extra", longer}, {"count says 31", edited(1, 31)},
        {"kind 6", edited(0, 6)},   {"5 bytes", Bytes{7, 1, 0, 0, 0}},
    };
    for (const auto& c : refused)
        EXPECT_EQ(VXCacheMiss::parse(c.bytes), std::nullopt) << c.what;
}

} // namespace
} // namespace vx
