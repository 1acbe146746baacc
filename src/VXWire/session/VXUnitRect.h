#pragma once
// A rectangle in display units: 0 is the left or top edge, 65535 the right or bottom edge, so it
// holds whatever the pixel sizes of the capture and of the device's view.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/Bytes.h"

namespace vx {

struct VXUnitRect {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t w = 0;
    uint16_t h = 0;

    /// From finite fractions of the display: the edges are clamped to 0...1 and converted with
    /// VXCursorState::unit; a far edge at or before the near one gives an empty side.
    static VXUnitRect fromFractions(double fx, double fy, double fw, double fh);

    /// Whether the rectangle stays on the display (x + w and y + h at most 65535).
    bool isInside() const { return uint32_t(x) + w <= 65535 && uint32_t(y) + h <= 65535; }
    bool isEmpty() const { return w == 0 || h == 0; }

    double fx() const { return x / 65535.0; }
    double fy() const { return y / 65535.0; }
    double fw() const { return w / 65535.0; }
    double fh() const { return h / 65535.0; }

    /// Appends x, y, w, h as four little-endian u16 (8 bytes).
    void write(Bytes& out) const;

    bool operator==(const VXUnitRect&) const = default;
};

} // namespace vx

template <> struct std::hash<vx::VXUnitRect> {
    size_t operator()(const vx::VXUnitRect& r) const noexcept {
        uint64_t v = (uint64_t(r.x) << 48) | (uint64_t(r.y) << 32) | (uint64_t(r.w) << 16) | r.h;
        return std::hash<uint64_t>{}(v);
    }
};
