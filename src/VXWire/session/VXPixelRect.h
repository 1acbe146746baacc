#pragma once
// A rectangle in pixels of the full frame: what delta regions, region NACKs and tile grids are
// made of.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vx {

/// A pixel coordinate or size as the 16-bit field that carries it: clamped to 0...65535.
constexpr uint16_t clampedU16(int64_t v) {
    return uint16_t(std::clamp<int64_t>(v, 0, 65535));
}

struct VXPixelRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;

    int64_t maxX() const { return x + width; }
    int64_t maxY() const { return y + height; }
    int64_t area() const { return width * height; }
    bool isEmpty() const { return width < 1 || height < 1; }

    bool intersects(const VXPixelRect& o) const {
        return x < o.maxX() && o.x < maxX() && y < o.maxY() && o.y < maxY();
    }
    /// The bounding box of both (`union` is taken by the language), empty rectangles included as
    /// they are.
    VXPixelRect unionWith(const VXPixelRect& o) const {
        int64_t nx = std::min(x, o.x);
        int64_t ny = std::min(y, o.y);
        return {nx, ny, std::max(maxX(), o.maxX()) - nx, std::max(maxY(), o.maxY()) - ny};
    }
    /// The overlap; nothing when the two do not overlap.
    std::optional<VXPixelRect> intersection(const VXPixelRect& o) const {
        int64_t nx = std::max(x, o.x);
        int64_t ny = std::max(y, o.y);
        int64_t mx = std::min(maxX(), o.maxX());
        int64_t my = std::min(maxY(), o.maxY());
        if (nx >= mx || ny >= my) return std::nullopt;
        return VXPixelRect{nx, ny, mx - nx, my - ny};
    }
    bool contains(const VXPixelRect& o) const {
        return o.x >= x && o.y >= y && o.maxX() <= maxX() && o.maxY() <= maxY();
    }
    /// "1920x1080@0,0".
    std::string description() const;

    bool operator==(const VXPixelRect&) const = default;
};

} // namespace vx

template <> struct std::hash<vx::VXPixelRect> {
    size_t operator()(const vx::VXPixelRect& r) const noexcept {
        size_t h = 0;
        for (int64_t v : {r.x, r.y, r.width, r.height})
            h = h * 1000003u ^ std::hash<int64_t>{}(v);
        return h;
    }
};
