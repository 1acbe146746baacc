#pragma once
// The frontmost application on an X display: the WM_CLASS class of the window that the root's
// _NET_ACTIVE_WINDOW names. Window managers that follow EWMH keep that property; without one,
// or without the property or a class, there is no frontmost application.
//
// It reads on a connection of its own and watches the property (and the active window's class)
// for changes, so an answer between changes only looks at events already received. Confined to
// its caller's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/FrontmostApplication.h"

struct xcb_connection_t;

namespace vx {

class X11FrontmostApplication final : public FrontmostApplication {
public:
    /// Connects to `display` (empty: none); nothing when it cannot be reached.
    static std::unique_ptr<X11FrontmostApplication> open(const std::string& display);
    ~X11FrontmostApplication() override;
    X11FrontmostApplication(const X11FrontmostApplication&) = delete;
    X11FrontmostApplication& operator=(const X11FrontmostApplication&) = delete;

    std::optional<std::string> windowClass() override;

private:
    X11FrontmostApplication(xcb_connection_t* conn, uint32_t root, uint32_t activeAtom);
    void reread();

    xcb_connection_t* conn_;
    uint32_t root_;
    uint32_t activeAtom_;
    uint32_t active_ = 0;
    std::optional<std::string> class_;
};

} // namespace vx
