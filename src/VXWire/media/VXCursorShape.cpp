/*
 * Converts cursor images to and from the host's rpc message. Parsed fields pass through the same
 * limit checks as direct construction, so a shape from either route has bounded sides and a pixel
 * buffer of matching size.
 */
#include "VXWire/media/VXCursorShape.h"

#include <limits>

#include "VXWire/frame/Proto.h"

namespace vx {

namespace {
constexpr int64_t shapeField = 20;

// A value above the int64 maximum becomes that maximum instead of wrapping negative, and make()
// then refuses it as too large.
int64_t cappedSigned(uint64_t v) {
    constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(v > max ? max : v);
}
} // namespace

std::optional<VXCursorShape> VXCursorShape::make(uint32_t shapeID, int64_t width, int64_t height,
                                                 int64_t hotspotX, int64_t hotspotY, Bytes rgba,
                                                 uint32_t scale) {
    if (width < 1 || width > maxSide || height < 1 || height > maxSide) return std::nullopt;
    if (hotspotX < 0 || hotspotX >= width || hotspotY < 0 || hotspotY >= height)
        return std::nullopt;
    // The sides were bounded above first, so the product is at most 64 x 64 x 4 = 16384 and cannot
    // overflow; a 2 x 3 image needs 24 bytes.
    if (rgba.size() != static_cast<size_t>(width * height * 4)) return std::nullopt;
    VXCursorShape s;
    s.shapeID = shapeID;
    s.width = static_cast<int>(width);
    s.height = static_cast<int>(height);
    s.hotspotX = static_cast<int>(hotspotX);
    s.hotspotY = static_cast<int>(hotspotY);
    s.rgba = std::move(rgba);
    s.scale = scale;
    return s;
}

Bytes VXCursorShape::rpcResponse() const {
    return protoCarrier(0, shapeField, [this](ProtoWriter& m) {
        // Fields are sent as held; only make() and parse() produce shapes, so they are in range.
        m.uint(1, shapeID);
        m.uint(2, static_cast<uint64_t>(width));
        m.uint(3, static_cast<uint64_t>(height));
        m.uint(4, static_cast<uint64_t>(hotspotX));
        m.uint(5, static_cast<uint64_t>(hotspotY));
        m.uint(7, scale);
        m.bytes(6, rgba);
    });
}

std::optional<VXCursorShape> VXCursorShape::parse(ByteSpan rpcResponse) {
    auto carried = protoCarried(rpcResponse, shapeField);
    if (!carried) return std::nullopt;
    const ProtoMessage& m = carried->body;
    // A missing field 6 becomes an empty buffer, which make() refuses because even a 1 x 1 image
    // needs 4 bytes.
    const ProtoValue* rgba = m.first(6);
    return make(static_cast<uint32_t>(m.uint(1)), cappedSigned(m.uint(2)), cappedSigned(m.uint(3)),
                cappedSigned(m.uint(4)), cappedSigned(m.uint(5)), rgba ? rgba->data() : Bytes(),
                static_cast<uint32_t>(m.uint(7)));
}

} // namespace vx
