/*
 * Decides whether a pointer state or cursor image is due, by comparing with the last state
 * returned and the set of identifiers already asked for. It also maps a point into a rectangle and
 * names shapes by hash.
 */
#include "VXHostKit/streaming/CursorSendPolicy.h"

namespace vx {

std::optional<VXCursorState> CursorSendPolicy::next(bool visible, uint16_t x, uint16_t y,
                                                    uint32_t shapeID, uint64_t nowUs) {
    // All fields must match and the keepalive must still be running to stay silent; a suppressed
    // state uses up no sequence number.
    if (last_ && last_->visible == visible && last_->x == x && last_->y == y &&
        last_->shapeID == shapeID && nowUs - lastSentUs_ < keepaliveUs_)
        return std::nullopt;
    ++seq_;
    VXCursorState state{visible, seq_, x, y, shapeID, nowUs};
    last_ = state;
    lastSentUs_ = nowUs;
    return state;
}

bool CursorSendPolicy::needsShape(uint32_t shapeID) {
    return shapesSent_.insert(shapeID).second;
}

std::optional<std::pair<uint16_t, uint16_t>> CursorSendPolicy::fraction(Point p, Rect rect) {
    if (!(rect.width > 0) || !(rect.height > 0)) return std::nullopt;
    // Half-open edges give a point on the border of two adjoining rectangles to just one; a NaN
    // coordinate fails too.
    if (!(p.x >= rect.x && p.x < rect.x + rect.width && p.y >= rect.y &&
          p.y < rect.y + rect.height))
        return std::nullopt;
    return std::pair{VXCursorState::unit((p.x - rect.x) / rect.width),
                     VXCursorState::unit((p.y - rect.y) / rect.height)};
}

// The shape's own shapeID is left out of the hash, so it may still be unset here.
uint32_t CursorSendPolicy::shapeID(const VXCursorShape& shape) {
    uint32_t h = 2166136261u;
    auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 16777619u;
    };
    mix(uint8_t(shape.width));
    mix(uint8_t(shape.height));
    mix(uint8_t(shape.hotspotX));
    mix(uint8_t(shape.hotspotY));
    for (uint8_t b : shape.rgba)
        mix(b);
    return h == 0 ? 1 : h;
}

} // namespace vx
