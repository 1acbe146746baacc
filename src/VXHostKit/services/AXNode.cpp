/*
 * Presents elements of the desktop's accessibility tree as semantic nodes. focusedWindow gives the
 * starting node, and child wraps further elements on request, so the tree is read only as far as a
 * caller walks it. Role, subrole, title and states are kept after being read, so seeing a later
 * change to them takes a new node.
 */
#include "VXHostKit/services/AXNode.h"

#include <cstdio>

#include "platform/accessibility/AccessibleDesktop.h"

namespace vx {

std::shared_ptr<AXNode> AXNode::focusedWindow() {
    // One desktop for the thread that reads the tree; libatspi allows no other.
    static AccessibleDesktop desktop;
    // Opening is tried again on each call, but the warning is printed once, so repeated polling
    // does not flood stderr.
    static bool warned = false;
    if (auto opened = desktop.open(); !opened) {
        if (!warned) {
            warned = true;
            std::fprintf(stderr, "aviso: acesso semântico indisponível: %s\n",
                         opened.error().c_str());
        }
        return nullptr;
    }
    desktop.drain();
    AccessibleElement window = desktop.frontWindow();
    if (!window) return nullptr;
    return std::make_shared<AXNode>(std::move(window));
}

std::string AXNode::axRole() const {
    if (!role_) role_ = element_.axRole();
    return *role_;
}

std::optional<std::string> AXNode::axSubrole() const {
    if (!subrole_) subrole_ = element_.axSubrole();
    return *subrole_;
}

std::optional<std::string> AXNode::title() const {
    if (!title_) title_ = element_.title();
    return *title_;
}

// Asked anew on every call, unlike the title, so the same node can report a new position after a
// move.
std::optional<SemanticRect> AXNode::frame() const {
    auto extents = element_.screenExtents();
    if (!extents) return std::nullopt;
    return SemanticRect{extents->x, extents->y, extents->width, extents->height};
}

// Enabled, focused and selected all come from this one stored reading, so they describe the same
// moment.
const AccessibleStates& AXNode::states() const {
    if (!states_) states_ = element_.states();
    return *states_;
}

bool AXNode::enabled() const {
    return states().enabled;
}

bool AXNode::focused() const {
    return states().focused;
}

bool AXNode::selected() const {
    return states().selected;
}

size_t AXNode::childCount() const {
    return element_.childCount();
}

// Makes a new node each time, with nothing stored yet; an element that cannot be had gives null.
std::shared_ptr<SemanticNode> AXNode::child(size_t index) const {
    AccessibleElement c = element_.child(index);
    if (!c) return nullptr;
    return std::make_shared<AXNode>(std::move(c));
}

bool AXNode::press() {
    return element_.press();
}

bool AXNode::focus() {
    return element_.grabFocus();
}

} // namespace vx
