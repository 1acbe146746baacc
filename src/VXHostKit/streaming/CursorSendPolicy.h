#pragma once
// When the host tells the device where its pointer is: a state whenever the pointer moves,
// changes visibility or shape, and otherwise every 250 ms so the device knows it is still
// there; and each distinct cursor image once per client, named by a hash of its pixels so the
// same image always has the same identifier. A plain value confined to its owner's queue.

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>

#include "VXWire/media/VXCursorShape.h"
#include "VXWire/media/VXCursorState.h"

namespace vx {

class CursorSendPolicy {
public:
    struct Point {
        double x = 0, y = 0;
    };
    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
    };

    CursorSendPolicy() = default;
    /// Back to the initial values: sequence numbers restart at 1 and every shape is due again.
    void reset() { *this = CursorSendPolicy(); }

    /// The state to send at `nowUs`, or absent when nothing changed within the keepalive.
    std::optional<VXCursorState> next(bool visible, uint16_t x, uint16_t y, uint32_t shapeID,
                                      uint64_t nowUs);
    /// True the first time `shapeID` is asked for (it is then recorded), false afterwards.
    bool needsShape(uint32_t shapeID);

    /// `p` in display units of `rect` (both in global display points); absent when the rectangle
    /// is empty or does not hold the point (maximum edges excluded).
    static std::optional<std::pair<uint16_t, uint16_t>> fraction(Point p, Rect rect);
    /// FNV-1a over width, height, hotspot (a byte each) and the pixels; never 0.
    static uint32_t shapeID(const VXCursorShape& shape);

    uint64_t keepaliveUs() const { return keepaliveUs_; }
    void setKeepaliveUs(uint64_t us) { keepaliveUs_ = us; }
    uint16_t seq() const { return seq_; }

private:
    uint64_t keepaliveUs_ = 250'000;
    std::optional<VXCursorState> last_;
    uint64_t lastSentUs_ = 0;
    uint16_t seq_ = 0;
    std::unordered_set<uint32_t> shapesSent_;
};

} // namespace vx
