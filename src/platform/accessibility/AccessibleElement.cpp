/*
 * Wraps one counted reference to a libatspi accessible and turns its queries into plain C++
 * values. An empty element answers at once with a neutral result, so no null pointer reaches
 * libatspi. Reads that can report an error pass a fresh CallError, judge the result by it and
 * release what the call handed over. child() wraps the reference it receives in a new element,
 * which is how a caller walks down the tree, while press() and grabFocus() act on the application.
 */
#include "platform/accessibility/AccessibleElement.h"

#include <atspi/atspi.h>

#include <strings.h>

#include <utility>

namespace vx {

namespace {

// The header keeps the pointer as void* and so needs no libatspi include; the casts back go
// through here.
AtspiAccessible* as(void* object) {
    return static_cast<AtspiAccessible*>(object);
}

// Frees a GError a call may leave; libatspi reports failures only there.
struct CallError {
    GError* e = nullptr;
    ~CallError() {
        if (e) g_error_free(e);
    }
    bool failed() const { return e != nullptr; }
};

// Takes over a g_malloc'ed text.
std::string takeText(gchar* text) {
    if (!text) return {};
    std::string s(text);
    g_free(text);
    return s;
}

// An empty string means the role has no counterpart here. `editable` matters only for a combo box:
// one that takes typing is reported as AXTextField, the others as AXPopUpButton.
std::string axRoleOf(AtspiRole role, bool editable) {
    switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
        return "AXButton";
    case ATSPI_ROLE_CHECK_BOX:
        return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
        return "AXRadioButton";
    case ATSPI_ROLE_LINK:
        return "AXLink";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
    case ATSPI_ROLE_MENU:
        return "AXMenuItem";
    case ATSPI_ROLE_PAGE_TAB:
        return "AXTab";
    case ATSPI_ROLE_SLIDER:
        return "AXSlider";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
        return "AXTextField";
    case ATSPI_ROLE_COMBO_BOX:
        return editable ? "AXTextField" : "AXPopUpButton";
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TREE_ITEM:
        return "AXCell";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
        return "AXImage";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
        return "AXStaticText";
    default:
        return {};
    }
}

} // namespace

AccessibleElement::~AccessibleElement() {
    if (object_) g_object_unref(as(object_));
}

AccessibleElement::AccessibleElement(const AccessibleElement& other) : object_(other.object_) {
    if (object_) g_object_ref(as(object_));
}

AccessibleElement& AccessibleElement::operator=(const AccessibleElement& other) {
    if (this != &other) {
        // The copy takes its reference before the old one is dropped; after the swap the old
        // object leaves with `copy` at the end of the block.
        AccessibleElement copy(other);
        std::swap(object_, copy.object_);
    }
    return *this;
}

// Takes the reference over without touching its count; `other` is left empty, so its destructor
// releases nothing.
AccessibleElement::AccessibleElement(AccessibleElement&& other) noexcept
    : object_(std::exchange(other.object_, nullptr)) {}

AccessibleElement& AccessibleElement::operator=(AccessibleElement&& other) noexcept {
    // Without this test a self-move would empty the element: `old` would take the object and the
    // exchange would then read back null.
    if (this != &other) {
        AccessibleElement old(std::move(*this));
        object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
}

std::string AccessibleElement::axRole() const {
    if (!object_) return {};
    CallError error;
    const AtspiRole role = atspi_accessible_get_role(as(object_), &error.e);
    if (error.failed()) return {};
    // Only a combo box needs its states to tell a text field from a pop-up button.
    return axRoleOf(role, role == ATSPI_ROLE_COMBO_BOX && states().editable);
}

std::optional<std::string> AccessibleElement::axSubrole() const {
    if (!object_) return std::nullopt;
    CallError error;
    if (atspi_accessible_get_role(as(object_), &error.e) == ATSPI_ROLE_PASSWORD_TEXT &&
        !error.failed())
        return "AXSecureTextField";
    return std::nullopt;
}

std::optional<std::string> AccessibleElement::title() const {
    if (!object_) return std::nullopt;
    {
        // The inner block frees the first error before the description is asked for. An unreadable
        // name falls through to the description just as an empty one does.
        CallError error;
        std::string name = takeText(atspi_accessible_get_name(as(object_), &error.e));
        if (!error.failed() && !name.empty()) return name;
    }
    CallError error;
    std::string description = takeText(atspi_accessible_get_description(as(object_), &error.e));
    if (error.failed() || description.empty()) return std::nullopt;
    return description;
}

std::optional<AccessibleExtents> AccessibleElement::screenExtents() const {
    if (!object_) return std::nullopt;
    CallError error;
    AtspiRect* rect = atspi_component_get_extents(ATSPI_COMPONENT(as(object_)),
                                                  ATSPI_COORD_TYPE_SCREEN, &error.e);
    if (!rect) return std::nullopt;
    AccessibleExtents extents{double(rect->x), double(rect->y), double(rect->width),
                              double(rect->height)};
    // Freed before the error check, so that the failing path does not leak it; the numbers were
    // copied out above.
    g_free(rect);
    if (error.failed()) return std::nullopt;
    return extents;
}

AccessibleStates AccessibleElement::states() const {
    AccessibleStates states;
    if (!object_) return states;
    AtspiStateSet* set = atspi_accessible_get_state_set(as(object_));
    if (!set) return states;
    // A defunct object keeps the defaults, and so reads as enabled with the other flags false.
    if (!atspi_state_set_contains(set, ATSPI_STATE_DEFUNCT)) {
        states.enabled = atspi_state_set_contains(set, ATSPI_STATE_ENABLED);
        states.focused = atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
        states.selected = atspi_state_set_contains(set, ATSPI_STATE_SELECTED);
        states.editable = atspi_state_set_contains(set, ATSPI_STATE_EDITABLE);
        states.active = atspi_state_set_contains(set, ATSPI_STATE_ACTIVE);
    }
    g_object_unref(set);
    return states;
}

size_t AccessibleElement::childCount() const {
    if (!object_) return 0;
    CallError error;
    const gint count = atspi_accessible_get_child_count(as(object_), &error.e);
    // A negative count must be caught before the cast: size_t(-1) would be the largest size_t
    // there is.
    if (error.failed() || count < 0) return 0;
    return size_t(count);
}

AccessibleElement AccessibleElement::child(size_t index) const {
    // libatspi takes a signed int, so an index above 2147483647 is refused instead of wrapping to
    // a negative one.
    if (!object_ || index > size_t(G_MAXINT)) return {};
    CallError error;
    AtspiAccessible* child =
        atspi_accessible_get_child_at_index(as(object_), gint(index), &error.e);
    if (error.failed()) {
        if (child) g_object_unref(child);
        return {};
    }
    // The call returned a reference of its own, which the new element adopts without adding one; a
    // null child gives an empty element.
    return AccessibleElement(child);
}

bool AccessibleElement::press() {
    if (!object_) return false;
    AtspiAction* action = ATSPI_ACTION(as(object_));
    CallError countError;
    const gint count = atspi_action_get_n_actions(action, &countError.e);
    if (countError.failed() || count <= 0) return false;
    // Action 0 is the fallback when no name matches, even if its own name could not be read. The
    // first match in the application's order wins: with "expand", "Click", "activate" the loop
    // stops at 1.
    gint chosen = 0;
    for (gint i = 0; i < count; ++i) {
        CallError error;
        const std::string name = takeText(atspi_action_get_action_name(action, i, &error.e));
        if (error.failed()) continue;
        if (!strcasecmp(name.c_str(), "click") || !strcasecmp(name.c_str(), "press") ||
            !strcasecmp(name.c_str(), "activate")) {
            chosen = i;
            break;
        }
    }
    CallError error;
    const gboolean done = atspi_action_do_action(action, chosen, &error.e);
    return done && !error.failed();
}

bool AccessibleElement::grabFocus() {
    if (!object_) return false;
    CallError error;
    const gboolean done = atspi_component_grab_focus(ATSPI_COMPONENT(as(object_)), &error.e);
    return done && !error.failed();
}

} // namespace vx
