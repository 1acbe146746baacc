/*
 * Formats a rectangle as text, size first and origin after the "@".
 */
#include "VXWire/session/VXPixelRect.h"

#include <fmt/format.h>

namespace vx {

std::string VXPixelRect::description() const {
    return fmt::format("{}x{}@{},{}", width, height, x, y);
}

} // namespace vx
