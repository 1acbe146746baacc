#include "platform/desktop/XScreenSaverSuspend.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace vx {

std::unique_ptr<XScreenSaverSuspend> XScreenSaverSuspend::start(const std::string& display) {
    if (display.empty()) return nullptr;
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    auto fail = [conn] {
        xcb_disconnect(conn);
        return nullptr;
    };
    if (xcb_connection_has_error(conn)) return fail();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_screensaver_id);
    if (!ext || !ext->present) return fail();

    // Suspend came with version 1.1; an older server would answer it with an error anyway, but
    // asking first keeps the failure explicit.
    xcb_generic_error_t* error = nullptr;
    auto* version = xcb_screensaver_query_version_reply(
        conn, xcb_screensaver_query_version(conn, 1, 1), &error);
    const bool recent =
        version && (version->server_major_version > 1 ||
                    (version->server_major_version == 1 && version->server_minor_version >= 1));
    std::free(version);
    std::free(error);
    if (!recent) return fail();

    if (xcb_generic_error_t* refused =
            xcb_request_check(conn, xcb_screensaver_suspend_checked(conn, 1))) {
        std::free(refused);
        return fail();
    }
    return std::unique_ptr<XScreenSaverSuspend>(new XScreenSaverSuspend(conn));
}

XScreenSaverSuspend::~XScreenSaverSuspend() {
    // Closing the connection would lift the suspend as well; saying so first does not depend on
    // when the server notices the close.
    xcb_screensaver_suspend(conn_, 0);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
}

} // namespace vx
