// The tile store kept between runs comes back whole and in its order of use, or not at all: a
// file cut short anywhere, one that claims more tiles than the budget, or one holding a tile of
// another size leaves the store as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "device/TileStoreFile.h"
#include "support/TestSupport.h"

namespace vx::device {
namespace {

// Saves a small tile store, reads it back, then damages the saved bytes in various ways and checks
// that each damaged file is rejected. The damage is done at byte offsets, so the second test
// relies on the layout it spells out: a header, then key, size and data for each tile. Every read
// goes into a fresh store, so a count of zero shows that nothing was kept.
constexpr size_t kTileBytes = 6144;

// Keys are seeded from i and data from 100 + i, so the same tiles come out on each call and a
// mix-up in order would show in a comparison.
std::vector<VXTileStore::Entry> someTiles(uint32_t n) {
    std::vector<VXTileStore::Entry> entries;
    for (uint32_t i = 0; i < n; ++i)
        entries.push_back({*VXTileKey::make(test::seededBytes(VXTileKey::length, i)),
                           test::seededBytes(kTileBytes, 100 + i)});
    return entries;
}

Bytes readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::filesystem::path& path, ByteSpan bytes) {
    // Truncation matters because the cases reuse one path: a short case must not keep the tail of
    // a longer one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(TileStoreFileTest, ComesBackInItsOrderOfUseIntoAMissingFolder) {
    test::TempDir dir;
    const auto path = dir / "state" / "tiles.bin";
    VXTileStore saved(VXTileStore::defaultMaxBytes);
    saved.restore(someTiles(3));
    saveTileStore(saved, path);
    // Only the owner may read or write the saved file; the mask leaves just the permission bits to
    // compare.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    VXTileStore read(VXTileStore::defaultMaxBytes);
    ASSERT_EQ(restoreTileStore(read, path), TileStoreRead::restored);
    EXPECT_EQ(read.entries(), saved.entries());

    VXTileStore none(VXTileStore::defaultMaxBytes);
    EXPECT_EQ(restoreTileStore(none, dir / "absent.bin"), TileStoreRead::absent);
    EXPECT_EQ(none.count(), 0u);
}

TEST(TileStoreFileTest, AFileCutShortOrOutOfBoundsIsNotHalfRestored) {
    test::TempDir dir;
    const auto path = dir / "tiles.bin";
    VXTileStore saved(VXTileStore::defaultMaxBytes);
    saved.restore(someTiles(2));
    saveTileStore(saved, path);
    const Bytes whole = readAll(path);
    // Four bytes of size sit between a tile's key and its data.
    const size_t header = 8, tile = VXTileKey::length + 4 + kTileBytes;
    ASSERT_EQ(whole.size(), header + 2 * tile);

    std::vector<Bytes> bad;
    // Includes an empty file, which is unreadable rather than absent, and a cut exactly after the
    // first tile, where only the header's count of two shows that something is missing.
    for (size_t cut : {size_t(0), size_t(3), header - 1, header, header + VXTileKey::length + 2,
                       header + tile - 1, header + tile, whole.size() - 1})
        bad.emplace_back(whole.begin(), whole.begin() + ptrdiff_t(cut));
    Bytes magic = whole;
    magic[0] = 'X';
    bad.push_back(magic);
    // More tiles than the budget holds, and a tile of another size.
    Bytes many = whole;
    const uint32_t tooMany = uint32_t(VXTileStore::defaultMaxBytes / kTileBytes) + 1;
    // Writes the count into header bytes 4 to 7, lowest byte first.
    for (int i = 0; i < 4; ++i)
        many[4 + size_t(i)] = uint8_t(tooMany >> (8 * i));
    bad.push_back(many);
    Bytes size = whole;
    // Changes one bit of the first tile's size field, leaving the data and the file's length as
    // they were.
    size[header + VXTileKey::length] ^= 1;
    bad.push_back(size);

    for (size_t i = 0; i < bad.size(); ++i) {
        writeAll(path, bad[i]);
        VXTileStore read(VXTileStore::defaultMaxBytes);
        EXPECT_EQ(restoreTileStore(read, path), TileStoreRead::unreadable) << "case " << i;
        EXPECT_EQ(read.count(), 0u) << "case " << i;
    }
}

} // namespace
} // namespace vx::device
