/*
 * Flattens an accessibility tree into the element list sent to a device. build() drives the walk
 * with an explicit stack of cursors and passes each node it takes to visit(), which lists it or
 * drops it. A dropped node's children are still walked, since being off the display or untitled
 * says nothing about them. Elements and nodes are pushed together, so an element's id minus one is
 * its index in both lists.
 */
#include "VXHostKit/services/SemanticTreeBuilder.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vx {

// Rectangles that only share an edge have no common part: x 0, width 10 against x 10 gives left 10
// and right 10, so both sizes come back as zero.
SemanticRect SemanticRect::intersection(const SemanticRect& other) const {
    const double left = std::max(x, other.x);
    const double top = std::max(y, other.y);
    const double right = std::min(maxX(), other.maxX());
    const double bottom = std::min(maxY(), other.maxY());
    if (right <= left || bottom <= top) return {left, top, 0, 0};
    return {left, top, right - left, bottom - top};
}

std::string_view SemanticTreeBuilder::role(std::string_view axRole,
                                           const std::optional<std::string>& axSubrole) {
    struct Row {
        std::string_view role;
        std::array<std::string_view, 4> axRoles;
    };
    static constexpr Row rows[] = {
        {"button", {"AXButton"}},
        {"checkbox", {"AXCheckBox"}},
        {"radio", {"AXRadioButton"}},
        {"link", {"AXLink"}},
        {"menu_item", {"AXMenuItem", "AXMenuBarItem"}},
        {"tab", {"AXTab"}},
        {"text_field", {"AXTextField", "AXTextArea", "AXSearchField", "AXComboBox"}},
        {"slider", {"AXSlider"}},
        {"popup", {"AXPopUpButton", "AXMenuButton"}},
        {"cell", {"AXCell", "AXRow"}},
        {"image", {"AXImage"}},
        {"static_text", {"AXStaticText"}},
    };
    // Tested before the table: a password field with the role AXTextField would otherwise become
    // "text_field", and visit() would read its title.
    if (axSubrole && *axSubrole == "AXSecureTextField") return "secure_field";
    // Unused slots of axRoles are empty views, so an empty role would match the first row and come
    // out as a button.
    if (axRole.empty()) return "other";
    for (const Row& row : rows)
        if (std::find(row.axRoles.begin(), row.axRoles.end(), axRole) != row.axRoles.end())
            return row.role;
    return "other";
}

namespace {

// Lists `node` when it is a visible, meaningful control.
void visit(SemanticNode& node, const SemanticNodePtr& shared, const SemanticRect& display,
           SemanticTreeBuilder::Result& result) {
    const std::string_view role = SemanticTreeBuilder::role(node.axRole(), node.axSubrole());
    auto frame = node.frame();
    // Written as a negated >= so that a NaN size is dropped too; `width < 1` would let it through.
    if (!frame || !(frame->width >= 1) || !(frame->height >= 1)) return;
    std::optional<std::string> title;
    if (role == "other") {
        title = node.title();
        if (!title || title->empty()) return;
    }
    const SemanticRect clip = frame->intersection(display);
    if (!(clip.width >= 1) || !(clip.height >= 1)) return;

    VXSemanticElement element;
    element.id = uint32_t(result.elements.size() + 1);
    element.role = std::string(role);
    // Fractions count from the display's own corner: on a display at x 1920 and 1000 wide, a clip
    // at x 2170 and 500 wide gives 0.25 and 0.5. build() has already refused displays under 1 wide
    // or high, so the division holds.
    element.rect = VXUnitRect::fromFractions(
        (clip.x - display.x) / display.width, (clip.y - display.y) / display.height,
        clip.width / display.width, clip.height / display.height);
    // The content of a password field is never read, not even its title.
    if (role != "secure_field") {
        if (role != "other") title = node.title();
        element.label = VXSemanticSnapshot::truncate(title.value_or(""));
    }
    element.state = (node.enabled() ? VXSemanticElement::enabled : 0) |
                    (node.focused() ? VXSemanticElement::focused : 0) |
                    (node.selected() ? VXSemanticElement::selected : 0);
    result.elements.push_back(std::move(element));
    result.nodes.push_back(shared);
}

} // namespace

SemanticTreeBuilder::Result
SemanticTreeBuilder::build(const SemanticNodePtr& root, const SemanticRect& display,
                           const std::function<uint64_t()>& nowUs) const {
    Result result;
    if (!root || !(display.width >= 1) || !(display.height >= 1)) return result;
    const uint64_t start = nowUs();
    // Depth-first in document order: one cursor per open parent instead of a list of its
    // children, so each child is read only when it is taken.
    struct Cursor {
        SemanticNodePtr parent;
        size_t depth;
        size_t count;
        size_t next;
    };
    std::vector<Cursor> open;
    SemanticNodePtr node = root;
    size_t depth = 0;
    for (;;) {
        // Tested before the clock, so a full list ends the walk without setting cutShort.
        if (result.elements.size() >= maxElements) break;
        const uint64_t now = nowUs();
        // The first test keeps the unsigned subtraction from wrapping to a huge value if the clock
        // steps back.
        if (now > start && now - start > budgetUs) {
            result.cutShort = true;
            break;
        }
        visit(*node, node, display, result);
        // The root has depth 0, so nodes at depth 12 are still listed but their children are not
        // read.
        if (depth < maxDepth) open.push_back({node, depth + 1, node->childCount(), 0});
        node = nullptr;
        while (!node && !open.empty()) {
            Cursor& top = open.back();
            if (top.next == top.count) {
                open.pop_back();
                continue;
            }
            // A null child leaves `node` empty, and the loop goes on to the next sibling.
            node = top.parent->child(top.next++);
            depth = top.depth;
        }
        if (!node) break;
    }
    return result;
}

} // namespace vx
