#pragma once
// The device's view of the host's newest semantic snapshot: which actionable element lies under
// a point of the display, and to which nearby element a touch should snap. Points are fractions
// of the display; element rectangles are display units. A plain value of the device's UI.

#include <cstdint>
#include <optional>

#include "VXWire/records/VXSemanticSnapshot.h"

namespace vx {

class VXSemanticModel {
public:
    struct Snap {
        double x = 0;
        double y = 0;
        uint32_t id = 0;

        bool operator==(const Snap&) const = default;
    };

    VXSemanticModel() = default;

    /// Keeps the snapshot unless it is not newer (by wrapping generation) than the one held.
    void received(VXSemanticSnapshot snapshot);
    void reset() { *this = VXSemanticModel(); }
    /// The smallest actionable element containing the point, edges included; the earliest of
    /// equal areas.
    std::optional<VXSemanticElement> element(double x, double y) const;
    /// The centre of the nearest enabled actionable element within `maxDistance` (vertical
    /// distances divided by `aspect`); nothing when none is near or two are about as near.
    std::optional<Snap> snap(double x, double y, double maxDistance, double aspect);

    const std::optional<VXSemanticSnapshot>& snapshot() const { return snapshot_; }
    int64_t snaps() const { return snaps_; }

private:
    std::optional<VXSemanticSnapshot> snapshot_;
    int64_t snaps_ = 0;
};

} // namespace vx
