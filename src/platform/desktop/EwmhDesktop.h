#pragma once
// The desktop switching a window manager offers through the EWMH root-window properties: the
// list of what it supports (_NET_SUPPORTED), show-desktop mode (_NET_SHOWING_DESKTOP) and the
// current virtual desktop (_NET_CURRENT_DESKTOP of _NET_NUMBER_OF_DESKTOPS). Requests are client
// messages to the root window; the window manager decides whether to follow them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct xcb_connection_t;

namespace vx {

class EwmhDesktop {
public:
    /// A connection to `display` (empty: DISPLAY); nothing when it cannot be opened.
    static std::unique_ptr<EwmhDesktop> open(const std::string& display = {});
    ~EwmhDesktop();
    EwmhDesktop(const EwmhDesktop&) = delete;
    EwmhDesktop& operator=(const EwmhDesktop&) = delete;

    /// Whether the running window manager lists the atom `name` in _NET_SUPPORTED; false
    /// without a window manager.
    bool supports(std::string_view name);

    /// Whether show-desktop mode is on; nothing when the property is missing.
    std::optional<bool> showingDesktop();
    void requestShowingDesktop(bool on);

    std::optional<uint32_t> currentDesktop();
    std::optional<uint32_t> numberOfDesktops();
    void requestCurrentDesktop(uint32_t index);

private:
    EwmhDesktop(xcb_connection_t* conn, uint32_t root) : conn_(conn), root_(root) {}
    uint32_t atom(std::string_view name);
    std::optional<uint32_t> rootCardinal(std::string_view property);
    void sendToRoot(std::string_view messageType, uint32_t data0);

    xcb_connection_t* conn_;
    uint32_t root_;
};

} // namespace vx
