/*
 * Lays the cursor state out at fixed offsets in 20 bytes and reads it back, and scales display
 * fractions to the 16-bit coordinates it carries.
 */
#include "VXWire/media/VXCursorState.h"

#include <algorithm>
#include <cmath>

namespace vx {

Bytes VXCursorState::encode() const {
    Bytes out(length);
    uint8_t* p = out.data();
    p[0] = kind;
    p[1] = visible ? 1 : 0;
    storeLE16(p + 2, seq);
    storeLE16(p + 4, x);
    storeLE16(p + 6, y);
    storeLE32(p + 8, shapeID);
    storeLE64(p + 12, tHostUs);
    return out;
}

std::optional<VXCursorState> VXCursorState::parse(ByteSpan bytes) {
    if (bytes.size() != length) return std::nullopt;
    const uint8_t* p = bytes.data();
    // Visibility bytes above 1 are refused, so an accepted datagram encodes back to the same
    // bytes.
    if (p[0] != kind || p[1] > 1) return std::nullopt;
    VXCursorState s;
    s.visible = p[1] == 1;
    s.seq = loadLE16(p + 2);
    s.x = loadLE16(p + 4);
    s.y = loadLE16(p + 6);
    s.shapeID = loadLE32(p + 8);
    s.tHostUs = loadLE64(p + 12);
    return s;
}

uint16_t VXCursorState::unit(double fraction) {
    // Written so that NaN falls into the first branch: converting it to an integer is undefined.
    if (!(fraction > 0)) return 0;
    // 0.5 scales to 32767.5 and rounds to 32768; anything above 1, infinity included, gives 65535.
    double scaled = std::round(std::min(fraction, 1.0) * 65535.0);
    return static_cast<uint16_t>(std::clamp(scaled, 0.0, 65535.0));
}

} // namespace vx
