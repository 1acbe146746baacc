/*
 * Joins states and shapes that may arrive in any order: states are filtered by sequence number,
 * shapes are cached by identifier, and the two are matched only when the image is asked for.
 */
#include "VXWire/media/VXCursorModel.h"

namespace vx {

bool VXCursorModel::apply(const VXCursorState& s) {
    if (state_ && !s.newer(*state_)) {
        ++stale_;
        return false;
    }
    bool changed = !state_ || state_->visible != s.visible || state_->x != s.x ||
                   state_->y != s.y || state_->shapeID != s.shapeID;
    state_ = s;
    return changed;
}

void VXCursorModel::add(VXCursorShape shape) {
    uint32_t id = shape.shapeID;
    auto [it, inserted] = shapes_.insert_or_assign(id, std::move(shape));
    (void)it;
    // Only a new identifier is queued, so order_ lists each cached shape once.
    if (inserted) order_.push_back(id);
    while (order_.size() > maxShapes) {
        shapes_.erase(order_.front());
        order_.pop_front();
    }
}

const VXCursorShape* VXCursorModel::shape() const {
    if (!state_) return nullptr;
    auto it = shapes_.find(state_->shapeID);
    return it == shapes_.end() ? nullptr : &it->second;
}

} // namespace vx
