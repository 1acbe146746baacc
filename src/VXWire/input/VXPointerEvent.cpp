/*
 * Packs pointer events into fixed 20-byte datagrams, unpacks them, and shrinks a queue of events
 * before it is sent. The byte offsets in encode and parse mirror each other and have to change
 * together.
 */
#include "VXWire/input/VXPointerEvent.h"

#include <algorithm>

namespace vx {

namespace {
int16_t saturatingAdd(int16_t a, int16_t b) {
    // Added in 32 bits, where two 16-bit values cannot overflow: 30000 + 10000 gives 40000,
    // clamped to 32767 instead of wrapping negative.
    return static_cast<int16_t>(std::clamp(int32_t(a) + int32_t(b), -32768, 32767));
}
} // namespace

Bytes VXPointerEvent::encode() const {
    Bytes out(length);
    uint8_t* p = out.data();
    p[0] = static_cast<uint8_t>(kind);
    p[1] = buttons;
    storeLE16(p + 2, displayID);
    storeLE32(p + 4, seq);
    storeLE32(p + 8, tClientUs);
    storeLE16(p + 12, x);
    storeLE16(p + 14, y);
    storeLE16(p + 16, static_cast<uint16_t>(dx));
    storeLE16(p + 18, static_cast<uint16_t>(dy));
    return out;
}

std::optional<VXPointerEvent> VXPointerEvent::parse(ByteSpan bytes) {
    if (bytes.size() != length) return std::nullopt;
    const uint8_t* p = bytes.data();
    auto kind = vxPointerEventKind(p[0]);
    if (!kind) return std::nullopt;
    VXPointerEvent e;
    e.kind = *kind;
    e.buttons = p[1];
    e.displayID = loadLE16(p + 2);
    e.seq = loadLE32(p + 4);
    e.tClientUs = loadLE32(p + 8);
    e.x = loadLE16(p + 12);
    e.y = loadLE16(p + 14);
    e.dx = static_cast<int16_t>(loadLE16(p + 16));
    e.dy = static_cast<int16_t>(loadLE16(p + 18));
    return e;
}

std::vector<VXPointerEvent> vxCoalesce(std::span<const VXPointerEvent> events) {
    std::vector<VXPointerEvent> out;
    out.reserve(events.size());
    for (const VXPointerEvent& e : events) {
        if (out.empty()) {
            out.push_back(e);
            continue;
        }
        VXPointerEvent& last = out.back();
        // Only the last output event is compared, so a scroll between two moves keeps them apart
        // and nothing changes places.
        if (last.kind != e.kind || last.buttons != e.buttons || last.displayID != e.displayID) {
            out.push_back(e);
            continue;
        }
        VXPointerEvent merged = e;
        // The newest event supplies sequence number, time and position; only motion must be
        // carried over. As the sum is stored back into the last event, dx of 5, 7 and -2 ends as
        // 10.
        if (e.kind != VXPointerEvent::Kind::moveAbs) {
            merged.dx = saturatingAdd(last.dx, e.dx);
            merged.dy = saturatingAdd(last.dy, e.dy);
        }
        last = merged;
    }
    return out;
}

} // namespace vx
