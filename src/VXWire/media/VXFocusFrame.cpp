/*
 * Writes a focus image behind its 16-byte header and reads it back. Encoding copies the fields as
 * they are; rectangle, codec and size are checked only when parsing.
 */
#include "VXWire/media/VXFocusFrame.h"

namespace vx {

Bytes VXFocusFrame::encode() const {
    Bytes out;
    out.reserve(headerLength + image.size());
    out.push_back(version);
    out.push_back(static_cast<uint8_t>(codec));
    out.push_back(key ? 1 : 0);
    out.push_back(0);
    rect.write(out);
    // The rectangle fills bytes 4 to 11, so this adds the last four bytes, which the length is
    // then stored into.
    out.resize(headerLength);
    storeLE32(out.data() + 12, static_cast<uint32_t>(image.size()));
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

std::optional<VXFocusFrame> VXFocusFrame::parse(ByteSpan bytes) {
    if (bytes.size() < headerLength) return std::nullopt;
    const uint8_t* p = bytes.data();
    if (p[0] != version || p[2] > 1 || p[3] != 0) return std::nullopt;
    if (p[1] != static_cast<uint8_t>(Codec::jpeg) && p[1] != static_cast<uint8_t>(Codec::heic))
        return std::nullopt;
    VXUnitRect rect{loadLE16(p + 4), loadLE16(p + 6), loadLE16(p + 8), loadLE16(p + 10)};
    if (rect.isEmpty() || !rect.isInside()) return std::nullopt;
    uint32_t length = loadLE32(p + 12);
    if (length == 0 || length > maxImageBytes) return std::nullopt;
    // The header size was checked first, so the subtraction cannot wrap; a 100-byte image needs
    // exactly 116 bytes.
    if (bytes.size() - headerLength != length) return std::nullopt;
    VXFocusFrame frame;
    frame.key = p[2] == 1;
    frame.codec = static_cast<Codec>(p[1]);
    frame.rect = rect;
    frame.image.assign(p + headerLength, p + bytes.size());
    return frame;
}

} // namespace vx
