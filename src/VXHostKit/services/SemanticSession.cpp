#include "VXHostKit/services/SemanticSession.h"

#include <algorithm>
#include <utility>

#include "VXHostKit/services/AXNode.h"
#include "base/MonoClock.h"

namespace vx {

SemanticSession::SemanticSession() : SemanticSession([] { return AXNode::focusedWindow(); }) {}

SemanticSession::SemanticSession(WindowSource source, std::function<uint64_t()> nowUs)
    : source_(std::move(source)),
      nowUs_(nowUs ? std::move(nowUs) : [] { return MonoClock::nowUs(); }) {}

std::optional<VXSemanticSnapshot> SemanticSession::refresh(const SemanticRect& display) {
    SemanticNodePtr window = source_ ? source_() : nullptr;
    windowMissing_.store(!window, std::memory_order_relaxed);
    if (!window) return std::nullopt;
    auto built = SemanticTreeBuilder().build(window, display, nowUs_);

    std::lock_guard guard(lock_);
    if (built.elements == lastSent_) return std::nullopt;
    // On a slow desktop the time budget can end a walk early: a list that is only the start of
    // the last one sent shows that the window was not read whole, not that it lost elements. Sent,
    // it would make the device's list flicker and its actions stale.
    if (built.cutShort && lastSent_ && built.elements.size() < lastSent_->size() &&
        std::equal(built.elements.begin(), built.elements.end(), lastSent_->begin()))
        return std::nullopt;
    ++generation_;
    nodes_ = std::move(built.nodes);
    lastSent_ = std::move(built.elements);
    snapshots_.fetch_add(1, std::memory_order_relaxed);
    return VXSemanticSnapshot{generation_, *lastSent_};
}

SemanticSession::ActionResult SemanticSession::perform(const VXSemanticAction& action) {
    SemanticNodePtr node;
    bool actionable = false;
    {
        std::lock_guard guard(lock_);
        if (windowMissing_.load(std::memory_order_relaxed) &&
            (action.generation != generation_ || !lastSent_))
            return ActionResult::noWindow;
        if (action.generation != generation_) return ActionResult::staleGeneration;
        if (action.elementID == 0 || action.elementID > nodes_.size())
            return ActionResult::unknownElement;
        node = nodes_[action.elementID - 1];
        actionable = (*lastSent_)[action.elementID - 1].isActionable();
    }
    actions_.fetch_add(1, std::memory_order_relaxed);
    switch (action.kind) {
    case VXSemanticAction::Kind::press:
        if (!actionable) return ActionResult::notActionable;
        return node->press() ? ActionResult::ok : ActionResult::failed;
    case VXSemanticAction::Kind::focus:
        return node->focus() ? ActionResult::ok : ActionResult::failed;
    }
    return ActionResult::failed;
}

void SemanticSession::reset() {
    std::lock_guard guard(lock_);
    ++generation_;
    windowMissing_.store(false, std::memory_order_relaxed);
    nodes_.clear();
    lastSent_.reset();
}

} // namespace vx
