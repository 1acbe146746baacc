/*
 * Converts a display to and from its protobuf fields, so both methods must agree on the field
 * numbers.
 */
#include "VXWire/session/VXDisplay.h"

namespace vx {

void VXDisplay::write(ProtoWriter& w) const {
    w.uint(1, id);
    w.string(2, name);
    w.uint(3, widthPx);
    w.uint(4, heightPx);
    w.uint(6, refreshHz);
    w.boolean(7, primary);
    w.boolean(8, active);
}

VXDisplay VXDisplay::read(const ProtoMessage& m) {
    // The cast drops the high bits: 4294967297 becomes 1.
    auto low32 = [&](int64_t field) { return static_cast<uint32_t>(m.uint(field)); };
    return VXDisplay{low32(1), m.string(2),  low32(3),    low32(4),
                     low32(6), m.boolean(7), m.boolean(8)};
}

} // namespace vx
