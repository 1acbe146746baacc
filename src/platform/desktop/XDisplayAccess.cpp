/*
 * Answers what an X display allows by making real requests on one connection. `Probe` opens it on
 * construction and keeps it for its lifetime; its methods check that the connection is healthy
 * before they send anything. The free functions make a temporary `Probe` for a single question, so
 * the connection closes when they return.
 */
#include "platform/desktop/XDisplayAccess.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

namespace vx::XDisplayAccess {

struct Probe::Connection {
    xcb_connection_t* conn = nullptr;
    // Filled in by `xcb_connect` from the display string: ":0.1" gives 1, ":0" gives 0.
    int screen = 0;
    explicit Connection(const std::string& display) {
        if (!display.empty()) conn = xcb_connect(display.c_str(), &screen);
    }
    ~Connection() {
        if (conn) xcb_disconnect(conn);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool ok() const { return conn && !xcb_connection_has_error(conn); }

    // Needs a healthy connection, as it uses the setup data and waits for a reply.
    bool readsRoot() const {
        auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
        // xcb lists screens as an iterator, so the default one is reached by stepping: for ":0.1",
        // one step. Running out of screens counts as not readable.
        for (int i = 0; i < screen && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem) return false;
        xcb_generic_error_t* error = nullptr;
        auto cookie =
            xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, it.data->root, 0, 0, 1, 1, ~uint32_t(0));
        // A refused request gives a null reply and an allocated error; both are freed, and `free`
        // accepts whichever is null.
        std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
            xcb_get_image_reply(conn, cookie, &error), &std::free);
        std::free(error);
        return reply && xcb_get_image_data_length(reply.get()) > 0;
    }

    bool offersXTest() const {
        // The extension data belongs to the connection's cache and must not be freed.
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_test_id);
        return ext && ext->present;
    }
};

Probe::Probe(const std::string& display)
    : display_(display), connection_(std::make_unique<Connection>(display)) {}

// Defined here because destroying the `unique_ptr` needs the complete `Connection`, which the
// header only declares.
Probe::~Probe() = default;

bool Probe::canReadScreen() const {
    return connection_->ok() && connection_->readsRoot();
}

bool Probe::hasXTest() const {
    return connection_->ok() && connection_->offersXTest();
}

// Goes from the most basic cause to the most specific. The later tests send requests, so they must
// stay behind the connection checks.
std::optional<std::string> Probe::problem() const {
    const Connection& c = *connection_;
    if (display_.empty()) return "DISPLAY não está definido: sem servidor X";
    if (!c.conn || xcb_connection_has_error(c.conn) == XCB_CONN_CLOSED_PARSE_ERR)
        return "DISPLAY inválido: " + display_;
    if (xcb_connection_has_error(c.conn))
        return "o servidor X em " + display_ + " recusou a conexão (ou não existe)";
    // Both are asked before a message is chosen, so a display lacking both gets one message naming
    // both.
    const bool reads = c.readsRoot(), xtest = c.offersXTest();
    if (!reads && !xtest)
        return "o servidor X em " + display_ + " não devolve a tela e não tem XTEST";
    if (!reads) return "o servidor X em " + display_ + " não devolve a imagem da tela";
    if (!xtest) return "o servidor X em " + display_ + " não tem XTEST";
    return std::nullopt;
}

bool canReadScreen(const std::string& display) {
    return Probe(display).canReadScreen();
}

bool hasXTest(const std::string& display) {
    return Probe(display).hasXTest();
}

std::optional<std::string> problem(const std::string& display) {
    return Probe(display).problem();
}

std::string environmentDisplay() {
    const char* value = std::getenv("DISPLAY");
    // Unset and set but empty look the same to callers: both mean no display.
    return value ? value : "";
}

} // namespace vx::XDisplayAccess
