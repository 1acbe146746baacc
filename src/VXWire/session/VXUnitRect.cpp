#include "VXWire/session/VXUnitRect.h"

#include <algorithm>

#include "VXWire/media/VXCursorState.h"

namespace vx {

VXUnitRect VXUnitRect::fromFractions(double fx, double fy, double fw, double fh) {
    auto edge = [](double v) { return VXCursorState::unit(std::clamp(v, 0.0, 1.0)); };
    uint16_t x = edge(fx);
    uint16_t y = edge(fy);
    // The far edges come from the unclamped origin, so a rectangle hanging off the display keeps
    // only its visible part.
    uint16_t r = edge(fx + fw);
    uint16_t b = edge(fy + fh);
    return {x, y, uint16_t(r > x ? r - x : 0), uint16_t(b > y ? b - y : 0)};
}

void VXUnitRect::write(Bytes& out) const {
    size_t at = out.size();
    out.resize(at + 8);
    storeLE16(out.data() + at, x);
    storeLE16(out.data() + at + 2, y);
    storeLE16(out.data() + at + 4, w);
    storeLE16(out.data() + at + 6, h);
}

} // namespace vx
