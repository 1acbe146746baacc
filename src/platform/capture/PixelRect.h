#pragma once
#include <algorithm>
#include <cstdint>

namespace vx {

/// A rectangle of whole pixels; empty when either side is 0 or less.
struct PixelRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    int32_t right() const { return x + width; }
    int32_t bottom() const { return y + height; }
    int64_t area() const { return empty() ? 0 : int64_t(width) * height; }

    PixelRect intersection(const PixelRect& o) const {
        int32_t l = std::max(x, o.x), t = std::max(y, o.y);
        int32_t r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
        return r > l && b > t ? PixelRect{l, t, r - l, b - t} : PixelRect{};
    }
    /// The smallest rectangle holding both; an empty side does not count.
    PixelRect united(const PixelRect& o) const {
        if (empty()) return o;
        if (o.empty()) return *this;
        int32_t l = std::min(x, o.x), t = std::min(y, o.y);
        int32_t r = std::max(right(), o.right()), b = std::max(bottom(), o.bottom());
        return {l, t, r - l, b - t};
    }
    bool contains(const PixelRect& o) const {
        return o.x >= x && o.y >= y && o.right() <= right() && o.bottom() <= bottom();
    }
    PixelRect translated(int32_t dx, int32_t dy) const { return {x + dx, y + dy, width, height}; }

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

} // namespace vx
