/*
 * Maps the media header to and from its 20 bytes; encode() allocates and defers to write(), which
 * can also fill a header in place inside a larger buffer.
 */
#include "VXWire/media/VXMediaHeader.h"

namespace vx {

Bytes VXMediaHeader::encode() const {
    Bytes out(length);
    write(out.data());
    return out;
}

void VXMediaHeader::write(uint8_t* out) const {
    out[0] = streamID;
    out[1] = flags;
    storeLE16(out + 2, packetIndex);
    storeLE16(out + 4, packetCount);
    out[6] = fecCount;
    out[7] = fecScheme;
    storeLE32(out + 8, frameID);
    storeLE64(out + 12, captureTsUs);
}

std::optional<VXMediaHeader> VXMediaHeader::parse(ByteSpan datagram) {
    if (datagram.size() < length) return std::nullopt;
    const uint8_t* p = datagram.data();
    VXMediaHeader h{
        .streamID = p[0],
        .flags = p[1],
        .packetIndex = loadLE16(p + 2),
        .packetCount = loadLE16(p + 4),
        .frameID = loadLE32(p + 8),
        .captureTsUs = loadLE64(p + 12),
        .fecCount = p[6],
        .fecScheme = p[7],
    };
    if (h.packetCount == 0) return std::nullopt;
    // Widened to 32 bits so that 65535 + 255 does not wrap; with 10 data and 2 parity packets,
    // indices 0 to 11 pass.
    if (uint32_t(h.packetIndex) >= uint32_t(h.packetCount) + h.fecCount) return std::nullopt;
    return h;
}

} // namespace vx
