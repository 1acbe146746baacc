/*
 * Talks to the window manager over its own X connection, using properties and messages on the root
 * window. Reads go through rootCardinal and changes through sendToRoot, both of which resolve
 * names with atom. Each call waits for the server's reply, so it blocks for at least one round
 * trip. A request only asks: read the property again to learn whether the window manager followed
 * it.
 */
#include "platform/desktop/EwmhDesktop.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace vx {

std::unique_ptr<EwmhDesktop> EwmhDesktop::open(const std::string& display) {
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    if (!name || !*name) return nullptr;
    xcb_connection_t* c = xcb_connect(name, nullptr);
    // xcb_connect returns a connection object even when it fails, so the error must be queried and
    // the object still has to be disconnected.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    return std::unique_ptr<EwmhDesktop>(new EwmhDesktop(c, root));
}

EwmhDesktop::~EwmhDesktop() {
    xcb_disconnect(conn_);
}

uint32_t EwmhDesktop::atom(std::string_view name) {
    // The 0 means the atom is created if it does not exist yet, so a valid result says nothing
    // about whether anyone uses the name. XCB_ATOM_NONE stands for a failed request.
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, uint16_t(name.size()), name.data()), nullptr);
    if (!r) return XCB_ATOM_NONE;
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
}

std::optional<uint32_t> EwmhDesktop::rootCardinal(std::string_view property) {
    // Asks for one 32-bit unit from offset 0. Errors are discarded through the null argument and
    // show up as a null reply, which becomes nullopt.
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, atom(property), XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (!r) return std::nullopt;
    std::optional<uint32_t> value;
    // A missing property comes back as a valid reply with format 0, and one of another type with
    // no value bytes, so both checks are needed. The value length is in bytes, hence 4 for one
    // cardinal.
    if (r->format == 32 && xcb_get_property_value_length(r) >= 4) {
        uint32_t v;
        std::memcpy(&v, xcb_get_property_value(r), 4);
        value = v;
    }
    std::free(r);
    return value;
}

bool EwmhDesktop::supports(std::string_view name) {
    const xcb_atom_t wanted = atom(name);
    if (wanted == XCB_ATOM_NONE) return false;
    // Only a running window manager keeps the list: a stale one left by a window manager that
    // ended names a check window that no longer exists.
    xcb_get_property_reply_t* check = xcb_get_property_reply(
        conn_,
        xcb_get_property(conn_, 0, root_, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
        nullptr);
    bool running = false;
    if (check) {
        if (check->format == 32 && xcb_get_property_value_length(check) >= 4) {
            xcb_window_t w;
            std::memcpy(&w, xcb_get_property_value(check), 4);
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                conn_, xcb_get_window_attributes(conn_, w), nullptr);
            // Asking for the attributes of a window that is gone yields an error and thus a null
            // reply, so any reply proves that it exists.
            running = attributes != nullptr;
            std::free(attributes);
        }
        std::free(check);
    }
    if (!running) return false;

    // The list may be long; read it in one request of a generous size.
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 4096),
        nullptr);
    if (!r) return false;
    bool found = false;
    if (r->format == 32) {
        // The length is in bytes and an atom takes four, so 240 bytes hold 60 atoms. The request
        // above fetches at most 4096 of them.
        const int count = xcb_get_property_value_length(r) / 4;
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
        for (int i = 0; i < count && !found; ++i)
            found = atoms[i] == wanted;
    }
    std::free(r);
    return found;
}

std::optional<bool> EwmhDesktop::showingDesktop() {
    auto v = rootCardinal("_NET_SHOWING_DESKTOP");
    if (!v) return std::nullopt;
    // Zero means off and any other value on, while a missing property stays distinct as nullopt.
    return *v != 0;
}

std::optional<uint32_t> EwmhDesktop::currentDesktop() {
    return rootCardinal("_NET_CURRENT_DESKTOP");
}

std::optional<uint32_t> EwmhDesktop::numberOfDesktops() {
    return rootCardinal("_NET_NUMBER_OF_DESKTOPS");
}

void EwmhDesktop::sendToRoot(std::string_view messageType, uint32_t data0) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = root_;
    event.type = atom(messageType);
    event.data.data32[0] = data0;
    // For _NET_CURRENT_DESKTOP the second field is a timestamp; the zero-initialised event leaves
    // the remaining fields at 0.
    event.data.data32[1] = XCB_CURRENT_TIME;
    // EWMH prescribes these two masks for root messages: the window manager selects substructure
    // redirection on the root, so the event is delivered to it.
    xcb_send_event(conn_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    // A round trip, so the request has reached the server when this returns.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void EwmhDesktop::requestShowingDesktop(bool on) {
    sendToRoot("_NET_SHOWING_DESKTOP", on ? 1 : 0);
}

void EwmhDesktop::requestCurrentDesktop(uint32_t index) {
    sendToRoot("_NET_CURRENT_DESKTOP", index);
}

} // namespace vx
