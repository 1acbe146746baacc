/*
 * Writes and reads the two little-endian messages that report back on delta frames, an
 * acknowledgement and a list of rectangles. Encoder and parser share the same hand-written byte
 * offsets, so a layout change must be made in both. Parsing checks the size before it reads fields
 * and refuses the whole message on a mismatch.
 */
#include "VXWire/delta/VXDeltaFeedback.h"

#include <algorithm>

namespace vx {

Bytes VXDeltaAck::encode() const {
    Bytes out(length);
    out[0] = kind;
    out[1] = baseMiss ? baseMissFlag : 0;
    storeLE32(out.data() + 2, lastFrameID);
    storeLE32(out.data() + 6, applied);
    storeLE32(out.data() + 10, baseMisses);
    return out;
}

std::optional<VXDeltaAck> VXDeltaAck::parse(ByteSpan bytes) {
    if (bytes.size() != length || bytes[0] != kind) return std::nullopt;
    const uint8_t* p = bytes.data();
    return VXDeltaAck{(p[1] & baseMissFlag) != 0, loadLE32(p + 2), loadLE32(p + 6),
                      loadLE32(p + 10)};
}

Bytes VXRegionNack::encode() const {
    const size_t n = std::min(rects.size(), maxRects);
    Bytes out(headerLength + 8 * n);
    uint8_t* p = out.data();
    p[0] = kind;
    p[1] = noBase ? 1 : 0;
    storeLE32(p + 2, displayedFrameID);
    storeLE32(p + 6, failedFrameID);
    // At most 16, so the count fits its byte. Byte 11 is left at the buffer's initial zero, which
    // parse() insists on.
    p[10] = uint8_t(n);
    p += headerLength;
    for (size_t i = 0; i < n; ++i, p += 8) {
        storeLE16(p, clampedU16(rects[i].x));
        storeLE16(p + 2, clampedU16(rects[i].y));
        storeLE16(p + 4, clampedU16(rects[i].width));
        storeLE16(p + 6, clampedU16(rects[i].height));
    }
    return out;
}

std::optional<VXRegionNack> VXRegionNack::parse(ByteSpan bytes) {
    if (bytes.size() < headerLength) return std::nullopt;
    const uint8_t* p = bytes.data();
    const size_t n = p[10];
    if (p[0] != kind || n > maxRects || p[11] != 0 || p[1] > 1) return std::nullopt;
    // Two rectangles need exactly 12 + 16 = 28 bytes; this equality also makes the loop below stop
    // right at the end.
    if (bytes.size() != headerLength + 8 * n) return std::nullopt;
    VXRegionNack nack;
    nack.noBase = p[1] == 1;
    nack.displayedFrameID = loadLE32(p + 2);
    nack.failedFrameID = loadLE32(p + 6);
    nack.rects.reserve(n);
    for (const uint8_t* r = p + headerLength; r < p + bytes.size(); r += 8) {
        VXPixelRect rect{loadLE16(r), loadLE16(r + 2), loadLE16(r + 4), loadLE16(r + 6)};
        if (rect.width == 0 || rect.height == 0) return std::nullopt;
        nack.rects.push_back(rect);
    }
    return nack;
}

} // namespace vx
