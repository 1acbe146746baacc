#pragma once
// Turns an accessibility tree into the flat list of visible, meaningful controls the device is
// sent (VXSemanticElement records), at bounded cost: at most 300 elements, 12 levels deep and
// 50 ms per walk, identifiers 1, 2, 3... in document order.
//
// The walk reads its nodes through SemanticNode, so a tree kept in memory stands in for the
// accessibility interface where no desktop is needed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VXWire/records/VXSemanticSnapshot.h"

namespace vx {

/// A rectangle in screen points (on X11, root-window pixels).
struct SemanticRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    /// The common part; empty (zero width or height) when there is none.
    SemanticRect intersection(const SemanticRect& other) const;

    bool operator==(const SemanticRect&) const = default;
};

/// What the walk needs of a node, with the two actions a session may take on it. Absent values
/// read as the accessibility interface gives them: no subrole, no title, no frame.
class SemanticNode {
public:
    virtual ~SemanticNode() = default;

    virtual std::string axRole() const = 0;
    virtual std::optional<std::string> axSubrole() const = 0;
    virtual std::optional<std::string> title() const = 0;
    virtual std::optional<SemanticRect> frame() const = 0;
    virtual bool enabled() const = 0;
    virtual bool focused() const = 0;
    virtual bool selected() const = 0;
    /// The children, read one at a time as the walk reaches them: on the desktop every read is
    /// a round trip to the application, and a walk that ends early must not pay for the rest.
    virtual size_t childCount() const = 0;
    /// Child `index` (below childCount()); null when it cannot be read.
    virtual std::shared_ptr<SemanticNode> child(size_t index) const = 0;

    /// Performs the node's press action; whether it was done.
    virtual bool press() = 0;
    /// Moves the keyboard focus to the node; whether it was done.
    virtual bool focus() = 0;
};

using SemanticNodePtr = std::shared_ptr<SemanticNode>;

struct SemanticTreeBuilder {
    size_t maxElements = 300;
    size_t maxDepth = 12;
    uint64_t budgetUs = 50'000;

    struct Result {
        std::vector<VXSemanticElement> elements;
        /// The node of element `id` at index id - 1.
        std::vector<SemanticNodePtr> nodes;
        /// The time budget ended the walk before every node was taken.
        bool cutShort = false;
    };

    /// The element role of an accessibility role and subrole ("button", "secure_field", ...,
    /// "other").
    static std::string_view role(std::string_view axRole,
                                 const std::optional<std::string>& axSubrole);

    /// Walks `root` depth-first against `display` (the same space as node frames); `nowUs` is
    /// read once per node taken, and the walk ends, keeping what it built, once 300 elements are
    /// listed or more than 50 ms have passed.
    Result build(const SemanticNodePtr& root, const SemanticRect& display,
                 const std::function<uint64_t()>& nowUs) const;
};

} // namespace vx
