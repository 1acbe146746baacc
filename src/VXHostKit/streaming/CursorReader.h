#pragma once
// The system pointer for the device's cursor overlay: where it is, in global display points
// (root window pixels on X11), and its current image as a cursor shape ready to send. One X
// connection serves both reads; used from one queue at a time.

#include <optional>
#include <string>

#include "VXHostKit/streaming/CursorSendPolicy.h"
#include "VXWire/media/VXCursorShape.h"
#include "platform/capture/X11CursorReader.h"

namespace vx {

class CursorReader {
public:
    /// `displayName` selects the X server (empty: $DISPLAY).
    explicit CursorReader(std::string displayName = {}) : x11_(std::move(displayName)) {}

    /// Absent when the pointer cannot be read.
    std::optional<CursorSendPolicy::Point> location();
    /// The current cursor image with its identifier, or absent.
    std::optional<VXCursorShape> currentShape();

    /// A cursor image as a shape: scaled by min(64 / longer side, 2), each side 1 to 64 pixels,
    /// the hotspot scaled alike and kept inside.
    static std::optional<VXCursorShape> shapeFrom(const X11CursorImage& image);

private:
    X11CursorReader x11_;
};

} // namespace vx
