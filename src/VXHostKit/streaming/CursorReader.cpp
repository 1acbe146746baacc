/*
 * Reads the pointer's place and image from the X connection and converts them into the types the
 * cursor policy sends. An image is scaled, its hotspot moved with it, and the finished shape is
 * named by a hash of its content.
 */
#include "VXHostKit/streaming/CursorReader.h"

#include <algorithm>
#include <cmath>

namespace vx {

std::optional<CursorSendPolicy::Point> CursorReader::location() {
    auto at = x11_.location();
    if (!at) return std::nullopt;
    return CursorSendPolicy::Point{double(at->x), double(at->y)};
}

std::optional<VXCursorShape> CursorReader::currentShape() {
    auto image = x11_.image();
    if (!image) return std::nullopt;
    return shapeFrom(*image);
}

std::optional<VXCursorShape> CursorReader::shapeFrom(const X11CursorImage& image) {
    const double w = image.width, h = image.height;
    if (!(w > 0) || !(h > 0)) return std::nullopt;
    // X cursors are 16 to 32 pixels: most arrive doubled, for the device's sharper screen.
    const double scale = std::min(64.0 / std::max(w, h), 2.0);
    // A 24 x 16 cursor is scaled by 2 to 48 x 32, a 128 x 64 one by 0.5 to 64 x 32; a very thin
    // side stays at least 1.
    auto side = [scale](double v) {
        return int32_t(std::clamp(std::round(v * scale), 1.0, double(VXCursorShape::maxSide)));
    };
    const int32_t W = side(w), H = side(h);
    // Rounding can step outside: hotspot 127 of 128 at scale 0.5 rounds to 64, and is held at 63.
    const int32_t hotX = int32_t(std::clamp(std::round(image.hotX * scale), 0.0, double(W - 1)));
    const int32_t hotY = int32_t(std::clamp(std::round(image.hotY * scale), 0.0, double(H - 1)));
    Bytes rgba = X11CursorReader::scaledRGBA(image, W, H);
    // Made with identifier 0 first, because the real one is computed from the finished shape.
    auto shape = VXCursorShape::make(0, W, H, hotX, hotY, std::move(rgba),
                                     uint32_t(std::lround(scale * 1000)));
    if (!shape) return std::nullopt;
    shape->shapeID = CursorSendPolicy::shapeID(*shape);
    return shape;
}

} // namespace vx
