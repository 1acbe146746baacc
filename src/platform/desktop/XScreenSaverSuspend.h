#pragma once
// Keeps an X server's screen saver (and its display power saving) from starting for lack of
// input, through MIT-SCREEN-SAVER Suspend on a connection of our own. The server lifts a suspend
// when its client goes away, so a holder that dies never leaves the screen awake for ever.

#include <memory>
#include <string>

struct xcb_connection_t;

namespace vx {

class XScreenSaverSuspend {
public:
    /// Connects to `display` (empty: none) and suspends its screen saver. Nothing when the
    /// display cannot be reached, lacks MIT-SCREEN-SAVER 1.1 or refuses the request.
    static std::unique_ptr<XScreenSaverSuspend> start(const std::string& display);
    /// Lifts the suspend and closes the connection.
    ~XScreenSaverSuspend();
    XScreenSaverSuspend(const XScreenSaverSuspend&) = delete;
    XScreenSaverSuspend& operator=(const XScreenSaverSuspend&) = delete;

private:
    explicit XScreenSaverSuspend(xcb_connection_t* conn) : conn_(conn) {}
    xcb_connection_t* conn_;
};

} // namespace vx
