#pragma once
// The per-session state of semantic access: numbers the element lists sent to the device
// (generations) and resolves the device's press and focus actions against the list in force.
//
// Every accessibility call (the walk, press, focus) must come from the one thread that reads the
// accessibility tree: the semantic mode's queue, where the frame handler hands the actions. The
// lock only guards the generation, the nodes and the last list against readers elsewhere.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "VXHostKit/services/SemanticTreeBuilder.h"
#include "VXWire/records/VXSemanticSnapshot.h"

namespace vx {

class SemanticSession {
public:
    /// `noWindow`: the list the action names is not in force and the last look found no focused
    /// window to read, so no newer list will come until a window takes the focus.
    enum class ActionResult {
        ok,
        staleGeneration,
        unknownElement,
        notActionable,
        failed,
        noWindow
    };

    /// Where the root of the walk comes from: the focused window of the front application.
    using WindowSource = std::function<SemanticNodePtr()>;

    /// Reads the front window through the desktop's accessibility interface (AXNode).
    SemanticSession();
    /// Reads the window `source` gives, on `nowUs`'s clock.
    explicit SemanticSession(WindowSource source, std::function<uint64_t()> nowUs = {});

    /// A snapshot of the front window against `display` (screen points), only when its list of
    /// elements differs from the last one sent.
    std::optional<VXSemanticSnapshot> refresh(const SemanticRect& display);
    ActionResult perform(const VXSemanticAction& action);
    /// Forgets the elements: every earlier generation is stale and the next refresh sends.
    void reset();

    uint64_t snapshots() const { return snapshots_.load(std::memory_order_relaxed); }
    uint64_t actions() const { return actions_.load(std::memory_order_relaxed); }

private:
    WindowSource source_;
    std::function<uint64_t()> nowUs_;
    mutable std::mutex lock_;
    uint32_t generation_ = 0;
    std::vector<SemanticNodePtr> nodes_;
    // Nothing until the first snapshot and after a reset, so that the next refresh sends even an
    // empty list.
    std::optional<std::vector<VXSemanticElement>> lastSent_;
    // Whether the last refresh found a window; until the first refresh after a reset nobody has
    // looked, and an action then is only early.
    std::atomic<bool> windowMissing_{false};
    std::atomic<uint64_t> snapshots_{0};
    std::atomic<uint64_t> actions_{0};
};

} // namespace vx
