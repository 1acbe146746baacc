/*
 * Packs a focus request into 12 bytes and reads it back, refusing one whose reason and rectangle
 * contradict each other.
 */
#include "VXWire/media/VXFocusHint.h"

namespace vx {

Bytes VXFocusHint::encode() const {
    Bytes out;
    out.reserve(length);
    out.push_back(kind);
    out.push_back(static_cast<uint8_t>(reason));
    // The buffer must reach four bytes first, since storeLE16 writes into existing bytes and the
    // rectangle is appended after them.
    out.resize(4);
    storeLE16(out.data() + 2, seq);
    rect.write(out);
    return out;
}

std::optional<VXFocusHint> VXFocusHint::parse(ByteSpan bytes) {
    if (bytes.size() != length) return std::nullopt;
    const uint8_t* p = bytes.data();
    if (p[0] != kind || p[1] > 3) return std::nullopt;
    VXFocusHint hint;
    hint.reason = static_cast<Reason>(p[1]);
    hint.seq = loadLE16(p + 2);
    hint.rect = {loadLE16(p + 4), loadLE16(p + 6), loadLE16(p + 8), loadLE16(p + 10)};
    if (!hint.rect.isInside()) return std::nullopt;
    if ((hint.reason == Reason::clear) != hint.rect.isEmpty()) return std::nullopt;
    return hint;
}

} // namespace vx
