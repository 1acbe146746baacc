/*
 * Derives content keys for picture tiles and finds the grid tiles a rectangle fully covers. A key
 * is a truncated digest over a label, the frame geometry and the pixels, so equal pixels in frames
 * of different size get different keys. Both ends must feed the digest identical bytes in
 * identical order, or their keys stop matching.
 */
#include "VXWire/delta/VXTileKey.h"

#include <algorithm>
#include <string_view>

#include "platform/crypto/Sha256.h"

namespace vx {

namespace {
constexpr std::string_view label = "vx.tile.v1";
} // namespace

std::optional<VXTileKey> VXTileKey::make(ByteSpan bytes) {
    if (bytes.size() != length) return std::nullopt;
    std::array<uint8_t, length> b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return VXTileKey(b);
}

VXTileKey VXTileKey::of(ByteSpan tile, int64_t frameWidth, int64_t frameHeight, uint8_t format,
                        uint16_t tileSide) {
    // Fixed-width fields keep the geometry's length constant, so it cannot run into the tile
    // bytes.
    uint8_t geometry[7];
    storeLE16(geometry, clampedU16(frameWidth));
    storeLE16(geometry + 2, clampedU16(frameHeight));
    geometry[4] = format;
    storeLE16(geometry + 5, tileSide);
    Sha256 sha;
    sha.update(ByteSpan(reinterpret_cast<const uint8_t*>(label.data()), label.size()))
        .update(geometry)
        .update(tile);
    Sha256Digest digest = sha.finish();
    std::array<uint8_t, length> b;
    std::copy_n(digest.begin(), length, b.begin());
    return VXTileKey(b);
}

std::pair<uint64_t, uint64_t> VXTileKey::halves() const {
    return {loadLE64(bytes_.data()), loadLE64(bytes_.data() + 8) | 1};
}

std::vector<VXPixelRect> VXTileGrid::fullTiles(const VXPixelRect& rect, int64_t tile) {
    std::vector<VXPixelRect> out;
    if (rect.width < 1 || rect.height < 1 || tile < 1) return out;
    // Rounds up to the first grid line at or after the edge. With tile 64 and x from 10 to 200, c0
    // is 73 / 64 = 1; columns 1 and 2 fit, and column 3 would end at 256.
    const int64_t c0 = (rect.x + tile - 1) / tile;
    const int64_t r0 = (rect.y + tile - 1) / tile;
    for (int64_t r = r0; (r + 1) * tile <= rect.maxY(); ++r)
        for (int64_t c = c0; (c + 1) * tile <= rect.maxX(); ++c)
            out.push_back({c * tile, r * tile, tile, tile});
    return out;
}

} // namespace vx
