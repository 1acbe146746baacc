#include "platform/accessibility/AccessibleDesktop.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace vx {

namespace {

// libatspi's state is the process's: started once, by the first desktop that reaches the bus.
struct Library {
    bool started = false;
    // A failed start cannot be undone: libatspi then ends the process on its next call.
    bool failed = false;
    GMainContext* context = nullptr;
};

Library& library() {
    static Library lib;
    return lib;
}

struct DBusErrorHolder {
    DBusError e;
    DBusErrorHolder() { dbus_error_init(&e); }
    ~DBusErrorHolder() { dbus_error_free(&e); }
};

// Opens a private connection to `address` and says hello on it; null when either fails.
DBusConnection* connectTo(const char* address) {
    DBusErrorHolder error;
    DBusConnection* conn = dbus_connection_open_private(address, &error.e);
    if (!conn) return nullptr;
    dbus_connection_set_exit_on_disconnect(conn, false);
    if (!dbus_bus_register(conn, &error.e)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        return nullptr;
    }
    return conn;
}

void closeConnection(DBusConnection* conn) {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
}

// The accessibility bus the session's launcher hands out; empty when it does not answer.
std::string launcherAddress() {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session) return {};
    DBusConnection* conn = connectTo(session);
    if (!conn) return {};
    std::string address;
    if (DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                         "org.a11y.Bus", "GetAddress")) {
        DBusErrorHolder error;
        // The launcher may have to be started for this call.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, 2000, &error.e);
        const char* text = nullptr;
        if (reply &&
            dbus_message_get_args(reply, &error.e, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) &&
            text)
            address = text;
        if (reply) dbus_message_unref(reply);
        dbus_message_unref(call);
    }
    closeConnection(conn);
    return address;
}

// The AT_SPI_BUS text a launcher leaves on the root window; empty when there is none.
std::string rootWindowAddress(xcb_connection_t* c, xcb_window_t root) {
    const char name[] = "AT_SPI_BUS";
    xcb_intern_atom_reply_t* a =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    if (!a) return {};
    const xcb_atom_t property = a->atom;
    std::free(a);
    if (property == XCB_ATOM_NONE) return {};
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, property, XCB_ATOM_STRING, 0, 1024), nullptr);
    if (!r) return {};
    std::string address;
    if (r->format == 8)
        address.assign(static_cast<const char*>(xcb_get_property_value(r)),
                       size_t(xcb_get_property_value_length(r)));
    std::free(r);
    return address;
}

// Why libatspi would not reach its bus; nothing when it will. libatspi takes the first of
// AT_SPI_BUS_ADDRESS, the root window's AT_SPI_BUS and the launcher's answer, and ends the
// process on one it cannot reach, so the same one is tried here first.
std::optional<std::string> accessibilityBusProblem(xcb_connection_t* c, xcb_window_t root) {
    std::string address;
    if (const char* direct = std::getenv("AT_SPI_BUS_ADDRESS"); direct && *direct) address = direct;
    if (address.empty()) address = rootWindowAddress(c, root);
    if (address.empty()) {
        const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // An autolaunch address would start a bus of our own, with nothing accessible on it.
        if (!session || !*session || std::strstr(session, "autolaunch:"))
            return "sem barramento de sessão do D-Bus";
        address = launcherAddress();
    }
    if (address.empty()) return "sem barramento de acessibilidade (AT-SPI)";
    DBusConnection* conn = connectTo(address.c_str());
    if (!conn) return "o barramento de acessibilidade (AT-SPI) não responde";
    closeConnection(conn);
    return std::nullopt;
}

// Made when missing: on a fresh display no client may have named it yet, and an atom looked up
// only-if-exists then would stay None for the life of the connection.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!r) return XCB_ATOM_NONE;
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
}

// The first 32-bit value of a property of the given type; nothing when it is not there.
std::optional<uint32_t> cardinal(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property,
                                 xcb_atom_t type) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 1), nullptr);
    if (!r) return std::nullopt;
    std::optional<uint32_t> value;
    if (r->format == 32 && xcb_get_property_value_length(r) >= 4) {
        uint32_t v;
        std::memcpy(&v, xcb_get_property_value(r), 4);
        value = v;
    }
    std::free(r);
    return value;
}

double overlap(const AccessibleExtents& a, const AccessibleExtents& b) {
    const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

} // namespace

struct AccessibleDesktop::X {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t wmPid = XCB_ATOM_NONE;
};

AccessibleDesktop::AccessibleDesktop(std::string display) : display_(std::move(display)) {}

AccessibleDesktop::~AccessibleDesktop() {
    if (x_) {
        if (x_->conn) xcb_disconnect(x_->conn);
        delete x_;
    }
}

std::expected<void, std::string> AccessibleDesktop::open() {
    if (!x_) {
        const char* name = display_.empty() ? std::getenv("DISPLAY") : display_.c_str();
        if (!name || !*name) return std::unexpected("sem display X");
        xcb_connection_t* c = xcb_connect(name, nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return std::unexpected(std::string("o X em ") + name + " não responde");
        }
        x_ = new X;
        x_->conn = c;
        x_->root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        x_->activeWindow = atom(c, "_NET_ACTIVE_WINDOW");
        x_->wmPid = atom(c, "_NET_WM_PID");
    }
    Library& lib = library();
    if (lib.started) return {};
    if (lib.failed) return std::unexpected("o registro de acessibilidade (AT-SPI) não responde");
    if (auto problem = accessibilityBusProblem(x_->conn, x_->root))
        return std::unexpected(*problem);
    if (atspi_init() != 0) {
        lib.failed = true;
        return std::unexpected("o registro de acessibilidade (AT-SPI) não responde");
    }
    // A context of our own, drained by drain(): nobody iterates the default one in the daemon.
    // Set only once libatspi holds its bus: setting it earlier makes libatspi connect then, and
    // end the process when that fails.
    lib.context = g_main_context_new();
    atspi_set_main_context(lib.context);
    atspi_set_timeout(callTimeoutMs, 2 * callTimeoutMs);
    lib.started = true;
    return {};
}

void AccessibleDesktop::drain() {
    Library& lib = library();
    if (!lib.started) return;
    // Bounded, in case the bus keeps sending while we drain.
    for (int i = 0; i < 1000 && g_main_context_iteration(lib.context, false); ++i) {
    }
}

AccessibleElement AccessibleDesktop::frontWindow() {
    if (!open()) return {};
    xcb_connection_t* c = x_->conn;

    xcb_window_t window = 0;
    if (auto active = cardinal(c, x_->root, x_->activeWindow, XCB_ATOM_WINDOW)) window = *active;
    if (window == 0) {
        xcb_get_input_focus_reply_t* focus =
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        if (focus) {
            window = focus->focus;
            std::free(focus);
        }
    }
    // None and PointerRoot name no window.
    if (window <= 1 || window == x_->root) return {};

    // The process is on the top-level window; focus may sit on one of its children.
    std::optional<uint32_t> pid;
    xcb_window_t top = window;
    for (int level = 0; level < 16 && top != x_->root && top != 0; ++level) {
        pid = cardinal(c, top, x_->wmPid, XCB_ATOM_CARDINAL);
        if (pid) break;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr);
        if (!tree) break;
        top = tree->parent;
        std::free(tree);
    }
    if (!pid || *pid == 0) return {};

    std::optional<AccessibleExtents> where;
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr);
    if (geometry) {
        xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, top, x_->root, 0, 0), nullptr);
        if (origin) {
            where = AccessibleExtents{double(origin->dst_x), double(origin->dst_y),
                                      double(geometry->width), double(geometry->height)};
            std::free(origin);
        }
        std::free(geometry);
    }

    AccessibleElement desktop(atspi_get_desktop(0));
    AccessibleElement application;
    for (size_t i = 0, n = desktop.childCount(); i < n && !application; ++i) {
        AccessibleElement app = desktop.child(i);
        if (!app) continue;
        GError* error = nullptr;
        const guint appPid =
            atspi_accessible_get_process_id(static_cast<AtspiAccessible*>(app.object_), &error);
        if (error) {
            g_error_free(error);
            continue;
        }
        if (appPid == *pid) application = std::move(app);
    }
    if (!application) return {};

    AccessibleElement best;
    double bestOverlap = 0;
    for (size_t i = 0, n = application.childCount(); i < n; ++i) {
        AccessibleElement candidate = application.child(i);
        if (!candidate) continue;
        if (candidate.states().active) return candidate;
        if (!where) continue;
        if (auto extents = candidate.screenExtents()) {
            const double o = overlap(*extents, *where);
            if (o > bestOverlap) {
                bestOverlap = o;
                best = std::move(candidate);
            }
        }
    }
    return best;
}

} // namespace vx
