/*
 * Records the input an X server delivers to a full-screen window, so that tests can wait for
 * events and then examine them. Events come in through `waitFor`, which drains the connection into
 * `handle`; that reloads the keymap, answers a ping or appends to the shared event list. `count`
 * and `typed` look at this list alone and see nothing new until a wait has run, while `keysDown`,
 * `pointerMask` and `pointer` ask the server directly. Construction can stop early, so `ok` comes
 * before the other calls.
 */
#include "support/XInputRecorder.h"

#include <poll.h>
#include <xcb/xcb.h>
// xkb.h names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vx::test {

// Each early return leaves the later members null or zero, which `ok` reports and the destructor
// allows for.
XInputRecorder::XInputRecorder(const std::string& display, Pings pings) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
    uint8_t base = 0;
    if (!xkb_x11_setup_xkb_extension(conn_, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr,
                                     nullptr, &base, nullptr))
        return;
    // All XKB events share this one code, which the server assigns; `handle` tells them apart by
    // their second byte.
    xkbEvent_ = base;
    deviceID_ = xkb_x11_get_core_keyboard_device_id(conn_);
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const uint16_t parts = 0xff;
    xcb_xkb_select_events_details_t details{};
    // Of the new-keyboard notices only those that change the keycodes matter; map notices are
    // taken for every part of the map.
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    xcb_xkb_select_events_aux(conn_, uint16_t(deviceID_), events, 0, 0, parts, parts, &details);
    // Loaded after the events are selected, so a map change in between arrives as an event and is
    // not missed.
    reloadKeymap();

    window_ = xcb_generate_id(conn_);
    const uint32_t values[] = {1, // override-redirect: no window manager decides where it goes
                               XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                   XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                   XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    if (pings != Pings::none) {
        // An event sent to the root reaches the clients that selected one of these masks there.
        // The redirect bit is the one a window manager holds.
        pingAnswerMask_ = (pings == Pings::likeQt ? XCB_EVENT_MASK_STRUCTURE_NOTIFY
                                                  : XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) |
                          XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        auto intern = [this](const char* name) {
            auto* reply = xcb_intern_atom_reply(
                conn_, xcb_intern_atom(conn_, 0, uint16_t(strlen(name)), name), nullptr);
            const uint32_t atom = reply ? reply->atom : 0;
            free(reply);
            return atom;
        };
        const uint32_t protocols = intern("WM_PROTOCOLS");
        atomPing_ = intern("_NET_WM_PING");
        // Announces on the window that it answers pings. Without pings `atomPing_` stays 0, and
        // `handle` then ignores client messages.
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, protocols, XCB_ATOM_ATOM, 32, 1,
                            &atomPing_);
    }
    xcb_map_window(conn_, window_);
    // The server refuses focus to a window that is not viewable, so mapping comes first;
    // override-redirect lets it take effect at once.
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    // A round trip: requests are carried out in order, so after this reply the window is mapped
    // and the focus request has been handled.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

XInputRecorder::~XInputRecorder() {
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
    if (conn_) xcb_disconnect(conn_);
}

bool XInputRecorder::ok() const {
    return conn_ && !xcb_connection_has_error(conn_) && keymap_ && window_;
}

// Keeps the old map and state when the new map cannot be read. The fresh state starts without
// modifiers, which loses nothing, as `handle` sets them before each key lookup.
void XInputRecorder::reloadKeymap() {
    xkb_keymap* fresh =
        xkb_x11_keymap_new_from_device(context_, conn_, deviceID_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!fresh) return;
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = fresh;
    state_ = xkb_state_new(keymap_);
}

// `raw` stays the caller's; `waitFor` frees it afterwards.
void XInputRecorder::handle(const void* raw) {
    const auto* generic = static_cast<const xcb_generic_event_t*>(raw);
    // The top bit marks events sent by another client; without it they are handled like the
    // server's own.
    const uint8_t type = generic->response_type & 0x7f;
    if (type == xkbEvent_) {
        const uint8_t xkbType = static_cast<const uint8_t*>(raw)[1];
        if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) reloadKeymap();
        return;
    }
    if (type == XCB_CLIENT_MESSAGE && atomPing_ != 0) {
        // The answer is the ping itself with only its window changed to the root, so the sender
        // finds its own data in it.
        auto reply = *static_cast<const xcb_client_message_event_t*>(raw);
        if (reply.format != 32 || reply.data.data32[0] != atomPing_) return;
        reply.response_type = XCB_CLIENT_MESSAGE;
        reply.window = root_;
        xcb_send_event(conn_, 0, root_, pingAnswerMask_, reinterpret_cast<const char*>(&reply));
        // Polling for events does not send queued requests, so the answer would otherwise stay in
        // the buffer.
        xcb_flush(conn_);
        return;
    }
    Event e;
    switch (type) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
        const auto* k = static_cast<const xcb_key_press_event_t*>(raw);
        e.type = type == XCB_KEY_PRESS ? Event::Type::keyPress : Event::Type::keyRelease;
        e.detail = k->detail;
        e.state = k->state;
        e.rootX = k->root_x;
        e.rootY = k->root_y;
        // The key as the event's modifiers and group make it.
        xkb_state_update_mask(state_, k->state & 0xff, 0, 0, 0, 0, (k->state >> 13) & 3);
        e.keysym = xkb_state_key_get_one_sym(state_, k->detail);
        // Stays empty for a key that types nothing, so `typed` gains nothing from it.
        char text[64] = {};
        xkb_state_key_get_utf8(state_, k->detail, text, sizeof text);
        e.text = text;
        break;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
        const auto* b = static_cast<const xcb_button_press_event_t*>(raw);
        e.type = type == XCB_BUTTON_PRESS ? Event::Type::buttonPress : Event::Type::buttonRelease;
        e.detail = b->detail;
        e.state = b->state;
        e.rootX = b->root_x;
        e.rootY = b->root_y;
        break;
    }
    case XCB_MOTION_NOTIFY: {
        const auto* m = static_cast<const xcb_motion_notify_event_t*>(raw);
        e.type = Event::Type::motion;
        e.state = m->state;
        e.rootX = m->root_x;
        e.rootY = m->root_y;
        break;
    }
    // Errors of unchecked requests end here too, with type 0, and leave no event.
    default:
        return;
    }
    events_.push_back(std::move(e));
}

// Tests `done` before the time, so a limit of zero still reads and judges once. `done` sees the
// list after a whole batch, which may hold more than it waits for.
bool XInputRecorder::waitFor(const std::function<bool(const std::vector<Event>&)>& done,
                             std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Emptied before sleeping: events xcb has already read into memory would not wake `poll`.
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
            handle(e);
            free(e);
        }
        if (done(events_)) return true;
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::milliseconds(0) || xcb_connection_has_error(conn_)) return false;
        pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
        // The cast rounds down, so 0.4 ms left would give 0 and spin; one more makes it 1 ms.
        poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
    }
}

// Events already recorded since the last `clear` count too, so this can return without waiting.
bool XInputRecorder::waitForCount(Event::Type type, size_t n, std::chrono::milliseconds limit) {
    return waitFor([&](const std::vector<Event>&) { return count(type) >= n; }, limit);
}

size_t XInputRecorder::count(Event::Type type) const {
    size_t n = 0;
    for (const Event& e : events_)
        n += e.type == type;
    return n;
}

std::string XInputRecorder::typed() const {
    std::string out;
    for (const Event& e : events_)
        if (e.type == Event::Type::keyPress) out += e.text;
    return out;
}

std::vector<uint8_t> XInputRecorder::keysDown() {
    std::vector<uint8_t> down;
    auto* reply = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr);
    if (!reply) return down;
    // The reply is a bitmap with one bit per keycode: keycode 38 is bit 6 of byte 4.
    for (unsigned kc = 0; kc < 256; ++kc)
        if ((reply->keys[kc / 8] >> (kc % 8)) & 1) down.push_back(uint8_t(kc));
    free(reply);
    return down;
}

uint16_t XInputRecorder::pointerMask() {
    auto* reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
    // With every bit set, a failed query cannot pass for a pointer with no button held.
    if (!reply) return 0xffff;
    const uint16_t mask = reply->mask;
    free(reply);
    return mask;
}

std::pair<int, int> XInputRecorder::pointer() {
    auto* reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
    if (!reply) return {-1, -1};
    std::pair<int, int> p{reply->root_x, reply->root_y};
    free(reply);
    return p;
}

// Needs a loaded keymap. A name the map lacks gives XKB_KEYCODE_INVALID, which narrows to 255.
uint8_t XInputRecorder::keycode(const char* xkbName) {
    return uint8_t(xkb_keymap_key_by_name(keymap_, xkbName));
}

} // namespace vx::test
