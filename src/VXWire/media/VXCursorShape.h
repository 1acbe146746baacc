#pragma once
// A cursor image, sent once per distinct shape as an unasked host message on the rpc channel:
// field 20 of the message holds the shape (1 shapeID, 2 width, 3 height, 4 hotspotX,
// 5 hotspotY, 7 scale, 6 rgba).

#include <cstdint>
#include <optional>

#include "base/Bytes.h"

namespace vx {

struct VXCursorShape {
    static constexpr int maxSide = 64;

    uint32_t shapeID = 0;
    /// Image size in pixels, 1...64.
    int width = 0;
    int height = 0;
    /// Hotspot from the top-left corner, inside the image.
    int hotspotX = 0;
    int hotspotY = 0;
    /// width x height x 4 bytes: premultiplied sRGB red, green, blue, alpha.
    Bytes rgba;
    /// Image pixels per cursor point, times 1000.
    uint32_t scale = 0;

    /// A shape within the limits (sides 1...64, hotspot inside, rgba exactly w x h x 4 bytes);
    /// nothing otherwise.
    static std::optional<VXCursorShape> make(uint32_t shapeID, int64_t width, int64_t height,
                                             int64_t hotspotX, int64_t hotspotY, Bytes rgba,
                                             uint32_t scale);

    /// The whole host message carrying the shape.
    Bytes rpcResponse() const;
    /// The shape of a whole host message; nothing when it does not parse, has no field 20 or
    /// breaks a limit.
    static std::optional<VXCursorShape> parse(ByteSpan rpcResponse);

    bool operator==(const VXCursorShape&) const = default;
};

} // namespace vx
