#pragma once
// The device's half of the cursor overlay: the newest state and a small cache of images,
// telling the owner when the drawn cursor must change.

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "VXWire/media/VXCursorShape.h"
#include "VXWire/media/VXCursorState.h"

namespace vx {

class VXCursorModel {
public:
    static constexpr size_t maxShapes = 32;

    VXCursorModel() = default;

    /// Stores a newer state; true when visibility, position or shape changed (or on the first
    /// state). A state not newer than the stored one is counted in stale() and ignored.
    bool apply(const VXCursorState& state);
    /// Stores a shape under its identifier, replacing one with the same identifier in place.
    /// Beyond 32 shapes the first added goes, however recently it was used.
    void add(VXCursorShape shape);
    void reset() { *this = VXCursorModel(); }

    const std::optional<VXCursorState>& state() const { return state_; }
    /// The stored shape of the current state; null without a state or before its shape arrived.
    const VXCursorShape* shape() const;
    int64_t stale() const { return stale_; }

private:
    std::optional<VXCursorState> state_;
    std::unordered_map<uint32_t, VXCursorShape> shapes_;
    std::deque<uint32_t> order_;
    int64_t stale_ = 0;
};

} // namespace vx
