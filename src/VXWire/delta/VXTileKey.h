#pragma once
// Content keys of cached 64 x 64 tiles. Host and device derive the same key from a tile's packed
// NV12 bytes and the frame geometry, so a 16-byte reference names the same pixels on both sides.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "VXWire/session/VXPixelRect.h"
#include "base/Bytes.h"

namespace vx {

class VXTileKey {
public:
    static constexpr size_t length = 16;
    /// Side of a cached tile in pixels.
    static constexpr int64_t tileSize = 64;
    /// Pixel format code of NV12 tiles.
    static constexpr uint8_t formatNV12 = 0;

    /// The key of exactly 16 bytes; nothing for any other length.
    static std::optional<VXTileKey> make(ByteSpan bytes);
    /// The first 16 bytes of SHA-256 over "vx.tile.v1", the frame width and height (each clamped
    /// to 0...65535, u16 little-endian), the format byte, the tile side (u16 little-endian) and
    /// the tile's packed NV12 bytes.
    static VXTileKey of(ByteSpan tile, int64_t frameWidth, int64_t frameHeight,
                        uint8_t format = formatNV12, uint16_t tileSide = uint16_t(tileSize));

    const std::array<uint8_t, length>& bytes() const { return bytes_; }
    /// Two words for the filter's double hashing: bytes 0-7 and 8-15 little-endian, the second
    /// made odd so that it steps through every position of a power-of-two sized filter.
    std::pair<uint64_t, uint64_t> halves() const;

    bool operator==(const VXTileKey&) const = default;
    auto operator<=>(const VXTileKey&) const = default;

private:
    explicit VXTileKey(const std::array<uint8_t, length>& bytes) : bytes_(bytes) {}
    std::array<uint8_t, length> bytes_;
};

/// The squares of the tile grid that lie wholly inside a rectangle.
struct VXTileGrid {
    /// Row by row, left to right; empty when the rectangle or the tile side is empty.
    static std::vector<VXPixelRect> fullTiles(const VXPixelRect& rect, int64_t tile);
};

} // namespace vx

template <> struct std::hash<vx::VXTileKey> {
    size_t operator()(const vx::VXTileKey& k) const noexcept {
        // The key is a digest already: its first bytes are as good a hash as any.
        auto [h1, h2] = k.halves();
        return size_t(h1 ^ (h2 * 0x9E3779B97F4A7C15ull));
    }
};
