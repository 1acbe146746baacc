/*
 * Keeps a cached class name current from property events on a private xcb connection. `open`
 * connects, interns the property's atom, starts watching the root and fills the cache once. After
 * that `windowClass` drains the queued events and calls `reread` when one of them concerns the
 * active window or its class. `reread` moves the watch to the new window and replaces the cache,
 * so the two share `active_` and `class_`.
 */
#include "platform/desktop/X11FrontmostApplication.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vx {

namespace {

constexpr std::string_view activeWindowName = "_NET_ACTIVE_WINDOW";

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
// xcb allocates replies with malloc, so they must go back through `free`, not `delete`.
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

// Replaces this client's whole event mask on the window; what other clients selected there is
// untouched.
void watch(xcb_connection_t* conn, uint32_t window, bool on) {
    const uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : XCB_EVENT_MASK_NO_EVENT;
    // Unchecked: a window that is already gone answers with an error event, which the event loop
    // drops.
    xcb_change_window_attributes(conn, window, XCB_CW_EVENT_MASK, &mask);
}

} // namespace

std::unique_ptr<X11FrontmostApplication> X11FrontmostApplication::open(const std::string& display) {
    if (display.empty()) return nullptr;
    // `xcb_connect` returns an object even when it fails, so the error is asked for separately and
    // the object still has to be disconnected.
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        return nullptr;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    // The 0 asks the server to create the atom if it does not exist yet, so a window manager that
    // starts later is noticed too.
    Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, uint16_t(activeWindowName.size()), activeWindowName.data()),
        nullptr));
    if (!screen || !atom) {
        xcb_disconnect(conn);
        return nullptr;
    }
    std::unique_ptr<X11FrontmostApplication> app(
        new X11FrontmostApplication(conn, screen->root, atom->atom));
    // Watch first, then read: a change in between arrives as an event and is read again.
    watch(conn, app->root_, true);
    app->reread();
    return app;
}

X11FrontmostApplication::X11FrontmostApplication(xcb_connection_t* conn, uint32_t root,
                                                 uint32_t activeAtom)
    : conn_(conn), root_(root), activeAtom_(activeAtom) {}

X11FrontmostApplication::~X11FrontmostApplication() {
    xcb_disconnect(conn_);
}

std::optional<std::string> X11FrontmostApplication::windowClass() {
    // A lost connection answers nothing instead of the last cached class, which could no longer be
    // updated.
    if (xcb_connection_has_error(conn_)) return std::nullopt;
    bool changed = false;
    // The whole queue is drained before anything is read: three quick focus changes cost one
    // `reread`, not three.
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        // The top bit marks events sent by another client through SendEvent; masking it off leaves
        // the event's type.
        if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            // Notices still queued for a formerly active window match neither test and are
            // dropped.
            if ((notify->window == root_ && notify->atom == activeAtom_) ||
                (notify->window == active_ && active_ != 0 && notify->atom == XCB_ATOM_WM_CLASS))
                changed = true;
        }
        std::free(event);
    }
    if (changed) reread();
    return class_;
}

// Blocks for one server reply, or two when a window is active.
void X11FrontmostApplication::reread() {
    uint32_t window = 0;
    Reply<xcb_get_property_reply_t> active(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, activeAtom_, XCB_ATOM_WINDOW, 0, 1), nullptr));
    // A missing property comes back with format 0, which leaves `window` at 0, meaning none is
    // active.
    if (active && active->format == 32 && xcb_get_property_value_length(active.get()) == 4)
        std::memcpy(&window, xcb_get_property_value(active.get()), 4);
    // The watch moves before the class is read, so a class change after the read still arrives as
    // an event.
    if (window != active_) {
        if (active_ != 0) watch(conn_, active_, false);
        if (window != 0) watch(conn_, window, true);
        active_ = window;
    }
    // Cleared first, so that each early return below leaves no class from the previous window.
    class_.reset();
    if (window == 0) return;

    // WM_CLASS is two NUL-terminated strings, the instance and then the class.
    Reply<xcb_get_property_reply_t> wmClass(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
        nullptr));
    if (!wmClass || wmClass->format != 8) return;
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(wmClass.get()));
    const std::string_view value(bytes, size_t(xcb_get_property_value_length(wmClass.get())));
    // "xterm\0XTerm\0" has its first NUL at 5; the rest from 6 is "XTerm\0", cut at its NUL to
    // "XTerm". Without a closing NUL the rest is taken whole.
    const size_t end = value.find('\0');
    if (end == std::string_view::npos) return;
    std::string_view cls = value.substr(end + 1);
    cls = cls.substr(0, cls.find('\0'));
    if (!cls.empty()) class_ = std::string(cls);
}

} // namespace vx
