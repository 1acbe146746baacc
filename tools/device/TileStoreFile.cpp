/*
 * Saves a tile store to one binary file and loads it back into a store. Saving writes a temporary
 * file beside the target and renames it over only once the stream has closed without error.
 * Loading gathers and checks the tiles in a local list first, so the store is touched only after
 * the last one has passed.
 */
#include "device/TileStoreFile.h"

#include <array>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace vx::device {

namespace {

/// Bounds of a saved tile store read back: the budget's tiles, each exactly one tile's bytes.
constexpr uint32_t kTileBytes = 6144;
constexpr uint32_t kMaxSavedTiles = uint32_t(VXTileStore::defaultMaxBytes / kTileBytes);
constexpr char kTileMagic[4] = {'V', 'X', 'T', 'S'};

} // namespace

void saveTileStore(const VXTileStore& store, const std::filesystem::path& path) {
    const std::filesystem::path temporary = path.string() + ".tmp";
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return;
    // Low byte first on any host: 6144 is 0x1800, written as 00 18 00 00.
    auto u32 = [&out](uint32_t v) {
        const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        out.write(b, 4);
    };
    const std::vector<VXTileStore::Entry> entries = store.entries();
    out.write(kTileMagic, 4);
    u32(uint32_t(entries.size()));
    for (const VXTileStore::Entry& e : entries) {
        out.write(reinterpret_cast<const char*>(e.key.bytes().data()), VXTileKey::length);
        u32(uint32_t(e.nv12.size()));
        out.write(reinterpret_cast<const char*>(e.nv12.data()), std::streamsize(e.nv12.size()));
    }
    // Closing flushes what is still buffered, so a full disk shows in the test below, before the
    // old file is replaced.
    out.close();
    if (!out) {
        std::filesystem::remove(temporary, ignored);
        return;
    }
    // Done under the temporary name, so that the rename brings the narrowed rights with it.
    std::filesystem::permissions(
        temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        ignored);
    std::filesystem::rename(temporary, path, ignored);
}

TileStoreRead restoreTileStore(VXTileStore& store, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return TileStoreRead::absent;
    auto u32 = [&in](uint32_t& v) {
        unsigned char b[4];
        if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
        // Widened before shifting: a byte of 128 or more shifted by 24 would not fit a signed int.
        v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return true;
    };
    char magic[4];
    uint32_t count = 0;
    // The count is bounded before reserve(), so a damaged one asks for no more than the budget's
    // tiles.
    if (!in.read(magic, 4) || std::memcmp(magic, kTileMagic, 4) != 0 || !u32(count) ||
        count > kMaxSavedTiles)
        return TileStoreRead::unreadable;
    std::vector<VXTileStore::Entry> entries;
    entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::array<uint8_t, VXTileKey::length> key;
        uint32_t size = 0;
        if (!in.read(reinterpret_cast<char*>(key.data()), VXTileKey::length) || !u32(size) ||
            size != kTileBytes)
            return TileStoreRead::unreadable;
        Bytes nv12(size);
        if (!in.read(reinterpret_cast<char*>(nv12.data()), size)) return TileStoreRead::unreadable;
        entries.push_back({*VXTileKey::make(key), std::move(nv12)});
    }
    store.restore(std::move(entries));
    return TileStoreRead::restored;
}

} // namespace vx::device
