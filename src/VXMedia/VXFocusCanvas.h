#pragma once
// The device's half of the sharp focus layer: each received focus frame is a key image that
// defines the focus rectangle, a piece to draw inside the current key image, something to
// ignore, or the sign that frames were lost (then pieces wait for the next key).
//
// A plain value confined to the device's receive path; no clock, no locks.

#include <cstdint>
#include <optional>

#include "VXWire/media/VXFocusFrame.h"
#include "VXWire/session/VXUnitRect.h"

namespace vx {

class VXFocusCanvas {
public:
    struct Action {
        enum class Kind : uint8_t { key, piece, ignore, lost };
        Kind kind = Kind::ignore;
        /// For key: the key image's rectangle on the display.
        VXUnitRect rect;
        /// For piece: its origin and size as fractions of the current key image.
        double fx = 0, fy = 0, fw = 0, fh = 0;

        static Action key(VXUnitRect r) { return {Kind::key, r}; }
        static Action piece(double fx, double fy, double fw, double fh) {
            return {Kind::piece, {}, fx, fy, fw, fh};
        }
        static Action ignore() { return {}; }
        static Action lost() { return {Kind::lost, {}}; }
        friend bool operator==(const Action&, const Action&) = default;
    };

    VXFocusCanvas() = default;

    /// `frameID` is the identifier of the media datagrams that carried the frame; the host
    /// numbers focus frames consecutively, so a gap means one went missing.
    Action receive(const VXFocusFrame& frame, uint32_t frameID);
    void reset();

    const std::optional<VXUnitRect>& region() const { return region_; }
    int64_t lostCount() const { return lostCount_; }

private:
    std::optional<VXUnitRect> region_;
    std::optional<uint32_t> lastID_;
    int64_t lostCount_ = 0;
};

} // namespace vx
