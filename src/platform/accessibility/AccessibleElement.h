#pragma once
// One element of a desktop application's accessibility tree, read over AT-SPI2 (libatspi) under
// the names the semantic walk knows (AX roles). Every read is a D-Bus round trip to the
// application, bounded by AccessibleDesktop's call timeout.
//
// libatspi is not thread-safe: elements are made, read, copied and dropped on one thread only,
// the one that opened AccessibleDesktop.

#include <cstddef>
#include <optional>
#include <string>

namespace vx {

struct AccessibleExtents {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const AccessibleExtents&) const = default;
};

struct AccessibleStates {
    bool enabled = true;
    bool focused = false;
    bool selected = false;
    bool editable = false;
    bool active = false;
};

class AccessibleElement {
public:
    AccessibleElement() = default;
    ~AccessibleElement();
    AccessibleElement(const AccessibleElement& other);
    AccessibleElement& operator=(const AccessibleElement& other);
    AccessibleElement(AccessibleElement&& other) noexcept;
    AccessibleElement& operator=(AccessibleElement&& other) noexcept;

    explicit operator bool() const { return object_ != nullptr; }

    /// The AX role of the element's AT-SPI role ("AXButton", "AXTextField", ...); empty for a
    /// role without one, or when the role cannot be read.
    std::string axRole() const;
    /// "AXSecureTextField" for a password field; nothing otherwise.
    std::optional<std::string> axSubrole() const;
    /// The name when it is not empty, otherwise the description; nothing when both are empty.
    std::optional<std::string> title() const;
    /// The extents in screen (root-window) coordinates; nothing without a component.
    std::optional<AccessibleExtents> screenExtents() const;
    /// Enabled, focused and selected; the defaults when the states cannot be read.
    AccessibleStates states() const;
    /// The number of children; 0 when it cannot be read.
    size_t childCount() const;
    /// Child `index`; empty when it cannot be read.
    AccessibleElement child(size_t index) const;

    /// Performs the action named "click", "press" or "activate" (in any case), else the first
    /// action; whether one was done.
    bool press();
    /// Asks the application to move the keyboard focus here; whether it agreed.
    bool grabFocus();

private:
    friend class AccessibleDesktop;
    // Takes over one reference of an AtspiAccessible.
    explicit AccessibleElement(void* object) : object_(object) {}
    void* object_ = nullptr;
};

} // namespace vx
