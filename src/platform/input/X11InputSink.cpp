#include "platform/input/X11InputSink.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
// xkb.h names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/MonoClock.h"

namespace vx {
namespace {

template <typename T> struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T> std::unique_ptr<T, FreeDeleter<T>> own(T* p) {
    return std::unique_ptr<T, FreeDeleter<T>>(p);
}

// The synthetic modifiers, in the order of their bits in syntheticHeld_.
struct ModifierKey {
    uint64_t flag;
    const char* xkbName;
    uint32_t leftUsage, rightUsage;
};
constexpr ModifierKey modifierKeys[] = {
    {InputFlags::shift, "LFSH", 225, 229},
    {InputFlags::control, "LCTL", 224, 228},
    {InputFlags::option, "LALT", 226, 230},
    {InputFlags::command, "LWIN", 227, 231},
};

constexpr uint32_t keysymReturn = 0xff0d;
constexpr uint32_t keysymTab = 0xff09;

bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

/// The X button of a button number: left, right and middle sit at 1, 3 and 2 on X, and 4 to 7
/// are the wheels, so the others move up by four.
std::optional<uint8_t> xButton(uint32_t button) {
    switch (button) {
    case 1:
        return 1;
    case 2:
        return 3;
    case 3:
        return 2;
    default:
        if (button >= 4 && button + 4 <= 255) return uint8_t(button + 4);
        return std::nullopt;
    }
}

int16_t coordinate(double v) {
    return int16_t(std::clamp(std::floor(v), -32768.0, 32767.0));
}

} // namespace

std::expected<std::unique_ptr<X11InputSink>, std::string>
X11InputSink::connect(const std::string& displayName) {
    std::unique_ptr<X11InputSink> sink(new X11InputSink());
    if (auto failure = sink->setUp(displayName)) return std::unexpected(*failure);
    return sink;
}

std::optional<std::string> X11InputSink::setUp(const std::string& displayName) {
    int screenNumber = 0;
    conn_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(conn_)) return "sem servidor X";
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) return "sem tela X";
    root_ = it.data->root;
    minKeycode_ = setup->min_keycode;
    maxKeycode_ = setup->max_keycode;

    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn_, &xcb_test_id);
    if (!xtest || !xtest->present) return "o servidor X não tem XTEST";
    auto version =
        own(xcb_test_get_version_reply(conn_, xcb_test_get_version(conn_, 2, 2), nullptr));
    if (!version) return "o servidor X não tem XTEST";

    uint8_t xkbEvent = 0;
    if (!xkb_x11_setup_xkb_extension(
            conn_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEvent, nullptr))
        return "o servidor X não tem XKB";
    xkbEvent_ = xkbEvent;
    deviceID_ = xkb_x11_get_core_keyboard_device_id(conn_);
    if (deviceID_ < 0) return "sem teclado X";
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context_) return "sem contexto XKB";

    // Layout changes arrive as a new keyboard or a changed map.
    const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const uint16_t mapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                              XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                              XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                              XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    xcb_xkb_select_events_aux(conn_, uint16_t(deviceID_), events, 0, 0, mapParts, mapParts,
                              &details);

    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn_, &xcb_randr_id);
    if (randr && randr->present) {
        auto v = own(
            xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 5), nullptr));
        haveRandr_ = v && (v->major_version > 1 || v->minor_version >= 5);
        if (haveRandr_) {
            randrEvent_ = randr->first_event;
            xcb_randr_select_input(
                conn_, root_,
                XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                    XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
        }
    }

    auto control =
        own(xcb_get_keyboard_control_reply(conn_, xcb_get_keyboard_control(conn_), nullptr));
    if (!control) return "o servidor X não respondeu";
    repeats_.assign(control->auto_repeats, control->auto_repeats + 32);

    auto intern = [this](const char* name) {
        auto reply = own(xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : uint32_t(XCB_NONE);
    };
    atomProtocols_ = intern("WM_PROTOCOLS");
    atomPing_ = intern("_NET_WM_PING");
    atomWmState_ = intern("WM_STATE");
    atomWmCheck_ = intern("_NET_SUPPORTING_WM_CHECK");

    reloadKeymap();
    if (!keymap_) return "sem mapa de teclado";
    if (xcb_connection_has_error(conn_)) return "o servidor X fechou a conexão";
    return std::nullopt;
}

X11InputSink::~X11InputSink() {
    if (conn_ && !xcb_connection_has_error(conn_)) {
        releaseModifiers();
        for (uint8_t keycode : std::set<uint8_t>(repeatOff_))
            restoreRepeat(keycode);
        giveBack();
        sync();
    }
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
    if (conn_) xcb_disconnect(conn_);
}

void X11InputSink::drainEvents() {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_)) {
        auto event = own(raw);
        handleEvent(raw);
    }
    if (keymapStale_) reloadKeymap();
}

void X11InputSink::handleEvent(const void* event) {
    const auto* raw = static_cast<const xcb_generic_event_t*>(event);
    const uint8_t type = raw->response_type & 0x7f;
    if (type == xkbEvent_) {
        const uint8_t xkbType = reinterpret_cast<const uint8_t*>(raw)[1];
        if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY) {
            keymapStale_ = true;
        } else if (xkbType == XCB_XKB_MAP_NOTIFY) {
            // Our own changes of the map need no reload.
            const auto* m = reinterpret_cast<const xcb_xkb_map_notify_event_t*>(raw);
            const auto own = std::find(ownChanges_.begin(), ownChanges_.end(),
                                       std::pair{m->firstKeySym, m->nKeySyms});
            if (own != ownChanges_.end())
                ownChanges_.erase(own);
            else
                keymapStale_ = true;
        }
    } else if (type == XCB_CLIENT_MESSAGE) {
        // A late answer to a ping: the window reads again.
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(raw);
        if (m->type == atomProtocols_ && m->format == 32 && m->data.data32[0] == atomPing_ &&
            m->data.data32[2] == unresponsive_)
            unresponsive_ = 0;
    } else if (type == XCB_DESTROY_NOTIFY) {
        if (reinterpret_cast<const xcb_destroy_notify_event_t*>(raw)->window == unresponsive_)
            unresponsive_ = 0;
    } else if (haveRandr_ && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                              type == randrEvent_ + XCB_RANDR_NOTIFY)) {
        monitorsStale_ = true;
    }
}

void X11InputSink::reloadKeymap() {
    keymapStale_ = false;
    xkb_keymap* fresh =
        xkb_x11_keymap_new_from_device(context_, conn_, deviceID_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!fresh) return; // keep the old one
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = fresh;

    // Lent keys the new map still shows stay lent; a new layout has wiped the others.
    for (auto it = lent_.begin(); it != lent_.end();) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap_, it->second.keycode, 0,
                                                       it->second.level, &syms);
        if (n == 1 && syms[0] == it->first) {
            ++it;
        } else {
            lentRows_.erase(it->second.keycode);
            it = lent_.erase(it);
        }
    }

    const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_SHIFT);
    const xkb_mod_mask_t shiftMask = shiftIndex == XKB_MOD_INVALID ? 0 : (1u << shiftIndex);
    byKeysym_.clear();
    spare_.clear();
    rich_.reset();
    for (unsigned kc = minKeycode_; kc <= maxKeycode_; ++kc) {
        if (lentRows_.contains(uint8_t(kc))) {
            spare_.push_back(uint8_t(kc));
            continue;
        }
        if (xkb_keymap_num_layouts_for_key(keymap_, kc) == 0) {
            spare_.push_back(uint8_t(kc));
            continue;
        }
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_, kc);
        rich_[kc] = layouts > 2;
        for (xkb_layout_index_t layout = 0; layout < layouts; ++layout)
            if (xkb_keymap_num_levels_for_key(keymap_, kc, layout) > 2) rich_[kc] = true;
        bool anySym = false;
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, kc, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap_, kc, 0, level, &syms);
            if (n > 0) anySym = true;
            if (n != 1 || level > 1) continue;
            xkb_mod_mask_t masks[8];
            const size_t count = xkb_keymap_key_get_mods_for_level(keymap_, kc, 0, level, masks, 8);
            const xkb_mod_mask_t wanted = level == 0 ? 0 : shiftMask;
            if (std::find(masks, masks + count, wanted) == masks + count) continue;
            auto [it, inserted] =
                byKeysym_.try_emplace(syms[0], KeyLevel{uint8_t(kc), uint8_t(level)});
            if (!inserted && it->second.level > level)
                it->second = KeyLevel{uint8_t(kc), uint8_t(level)};
        }
        if (!anySym) spare_.push_back(uint8_t(kc));
    }
}

void X11InputSink::loadMonitors() {
    monitorsStale_ = false;
    monitors_.clear();
    if (!haveRandr_) {
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        for (auto it = xcb_setup_roots_iterator(setup); it.rem; xcb_screen_next(&it)) {
            if (it.data->root != root_) continue;
            monitors_.push_back(
                {0,
                 {0, 0, double(it.data->width_in_pixels), double(it.data->height_in_pixels)},
                 true});
        }
        return;
    }
    auto reply =
        own(xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root_, 1), nullptr));
    if (!reply) return;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        Monitor monitor{m->name,
                        {double(m->x), double(m->y), double(m->width), double(m->height)},
                        bool(m->primary)};
        if (monitor.primary)
            monitors_.insert(monitors_.begin(), monitor);
        else
            monitors_.push_back(monitor);
    }
}

std::vector<uint32_t> X11InputSink::displayIDs() {
    drainEvents();
    if (monitorsStale_) loadMonitors();
    std::vector<uint32_t> ids;
    for (const Monitor& m : monitors_)
        ids.push_back(m.id);
    return ids;
}

std::optional<InputRect> X11InputSink::displayBounds(uint32_t displayID) {
    if (xcb_connection_has_error(conn_)) return std::nullopt;
    drainEvents();
    if (monitorsStale_) loadMonitors();
    for (const Monitor& m : monitors_)
        if (m.id == displayID) return m.bounds;
    return std::nullopt;
}

std::optional<InputPoint> X11InputSink::pointerLocation() {
    if (xcb_connection_has_error(conn_)) return std::nullopt;
    // The query sent after our last move has long been answered: no round trip per move. A
    // local move after that query only shifts the base of the clamp; the move itself is
    // relative, so it starts from the real pointer.
    const xcb_query_pointer_cookie_t cookie = pointerQueued_
                                                  ? xcb_query_pointer_cookie_t{pointerQuery_}
                                                  : xcb_query_pointer(conn_, root_);
    pointerQueued_ = false;
    auto reply = own(xcb_query_pointer_reply(conn_, cookie, nullptr));
    if (!reply) return std::nullopt;
    return InputPoint{double(reply->root_x), double(reply->root_y)};
}

void X11InputSink::fakeKey(uint8_t keycode, bool down) {
    xcb_test_fake_input(conn_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
}

void X11InputSink::restoreRepeat(uint8_t keycode) {
    if (repeatOff_.erase(keycode) == 0) return;
    const uint32_t values[] = {keycode, XCB_AUTO_REPEAT_MODE_ON};
    xcb_change_keyboard_control(conn_, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
}

void X11InputSink::syncModifiers(uint64_t flags) {
    for (size_t i = 0; i < std::size(modifierKeys); ++i) {
        const ModifierKey& m = modifierKeys[i];
        const bool byDevice =
            deviceModifierKeys_.contains(m.leftUsage) || deviceModifierKeys_.contains(m.rightUsage);
        const bool wanted = (flags & m.flag) != 0 && !byDevice;
        const bool held = (syntheticHeld_ >> i) & 1;
        if (wanted == held) continue;
        const xkb_keycode_t keycode = xkb_keymap_key_by_name(keymap_, m.xkbName);
        if (keycode == XKB_KEYCODE_INVALID || keycode > 255) continue;
        fakeKey(uint8_t(keycode), wanted);
        syntheticHeld_ ^= uint8_t(1u << i);
    }
}

void X11InputSink::releaseModifiers() {
    syncModifiers(0);
    // A layout change may have moved a modifier since it was pressed; it is let go by name.
    syntheticHeld_ = 0;
}

uint32_t X11InputSink::topLevel(uint32_t window) {
    // A window manager puts each application window in a frame of its own: the root's child.
    for (int depth = 0; depth < 64 && window != XCB_NONE && window != root_; ++depth) {
        auto tree = own(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr));
        if (!tree) return XCB_NONE;
        if (tree->parent == root_) return window;
        window = tree->parent;
    }
    return XCB_NONE;
}

void X11InputSink::awaitClick() {
    if (!std::exchange(clickPending_, false)) return;
    const uint16_t released = std::exchange(clickReleased_, 0);
    bool focused = clickedWindow_ == XCB_NONE;
    for (;;) {
        const uint64_t now = MonoClock::nowUs();
        const auto focusCookie = xcb_get_input_focus(conn_);
        const auto pointerCookie = xcb_query_pointer(conn_, root_);
        auto focus = own(xcb_get_input_focus_reply(conn_, focusCookie, nullptr));
        auto pointer = own(xcb_query_pointer_reply(conn_, pointerCookie, nullptr));
        // Without a focused window the keys follow the pointer, or nothing gives focus at all.
        focused = focused || now >= clickedAtUs_ + clickFocusWaitUs || !focus ||
                  focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
                  topLevel(focus->focus) == clickedWindow_;
        // While another client holds the click, the server has not carried out its release yet.
        const bool through =
            !pointer || (pointer->mask & released) == 0 || now >= clickedAtUs_ + clickThroughWaitUs;
        if (focused && through) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool X11InputSink::postKey(const InputKeyEvent& e) {
    if (xcb_connection_has_error(conn_)) return false;
    drainEvents();
    awaitClick();
    if (e.hidUsage >= 224 && e.hidUsage <= 231) {
        if (e.down)
            deviceModifierKeys_.insert(e.hidUsage);
        else
            deviceModifierKeys_.erase(e.hidUsage);
    }
    syncModifiers(e.flags);
    const std::string name(e.xkbName);
    const xkb_keycode_t keycode = xkb_keymap_key_by_name(keymap_, name.c_str());
    if (keycode == XKB_KEYCODE_INVALID || keycode > 255) return false;
    const uint8_t kc = uint8_t(keycode);
    if (e.down) {
        // X repeats a key held through XTEST; one press per hold is what the device sent.
        if ((repeats_[kc / 8] >> (kc % 8)) & 1 && repeatOff_.insert(kc).second) {
            const uint32_t values[] = {kc, XCB_AUTO_REPEAT_MODE_OFF};
            xcb_change_keyboard_control(conn_, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
        }
        fakeKey(kc, true);
    } else {
        // A release lets go of the key on the server wherever it goes (the window that got the
        // press may have closed on it): there is nothing of it to lose.
        fakeKey(kc, false);
        restoreRepeat(kc);
        return true;
    }
    // The server has carried out the key before it answers which window has the focus.
    const Target target = focusTarget();
    return target.client != XCB_NONE && awaitRead(target, 0);
}

uint32_t X11InputSink::keysymOf(char32_t c) {
    if (c == U'\n') return keysymReturn;
    if (c == U'\t') return keysymTab;
    if (isControl(c)) return 0;
    return xkb_utf32_to_keysym(uint32_t(c));
}

X11InputSink::Target X11InputSink::focusTarget() {
    auto focus = own(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    if (!focus || focus->focus == XCB_NONE || focus->focus == root_) return {};
    uint32_t window = focus->focus;
    if (window == XCB_INPUT_FOCUS_POINTER_ROOT) {
        // The keys go to the window under the pointer.
        auto pointer =
            own(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
        if (!pointer || pointer->child == XCB_NONE) return {};
        window = pointer->child;
    }
    // The application's window is the one the window manager marks with WM_STATE (under a
    // frame of its own), the one that takes pings the one listing them among its protocols: the
    // focused window or an ancestor (a toolkit may focus a child of its own).
    Target target;
    uint32_t topLevel = XCB_NONE;
    for (int depth = 0; depth < 64 && window != XCB_NONE && window != root_; ++depth) {
        const auto stateCookie =
            xcb_get_property(conn_, 0, window, atomWmState_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
        const auto protocolsCookie =
            xcb_get_property(conn_, 0, window, atomProtocols_, XCB_ATOM_ATOM, 0, 64);
        const auto treeCookie = xcb_query_tree(conn_, window);
        auto state = own(xcb_get_property_reply(conn_, stateCookie, nullptr));
        auto protocols = own(xcb_get_property_reply(conn_, protocolsCookie, nullptr));
        auto tree = own(xcb_query_tree_reply(conn_, treeCookie, nullptr));
        if (!tree) return {}; // gone
        if (target.client == XCB_NONE && state && state->type != XCB_NONE) target.client = window;
        if (target.pinged == XCB_NONE && protocols && protocols->format == 32) {
            const auto* atoms =
                static_cast<const uint32_t*>(xcb_get_property_value(protocols.get()));
            const int n = xcb_get_property_value_length(protocols.get()) / 4;
            if (std::find(atoms, atoms + n, atomPing_) != atoms + n) target.pinged = window;
        }
        if (tree->parent == root_) topLevel = window;
        window = tree->parent;
    }
    if (target.client == XCB_NONE) {
        // Under a window manager an unmarked window is its own (it focuses one of its own when
        // no application has the focus); without one, any window on the root is an application's.
        auto check = own(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, root_, atomWmCheck_, XCB_ATOM_WINDOW, 0, 1),
            nullptr));
        if (check && check->value_len > 0) return {};
        target.client = topLevel;
    }
    return target;
}

bool X11InputSink::awaitRead(const Target& target, uint64_t holdUs) {
    sync();
    const uint64_t deliveredUs = MonoClock::nowUs();
    if (target.pinged == XCB_NONE) {
        if (holdUs) std::this_thread::sleep_for(std::chrono::microseconds(holdUs));
        return true;
    }
    // One that did not answer in time is not waited for again until it answers.
    if (target.pinged == unresponsive_) drainEvents();
    if (target.pinged == unresponsive_) return false;

    // The answer goes to the root window: GTK sends it to the clients that watch the root's
    // children, Qt to those that watch the root itself (besides the window manager).
    if (!watchingRoot_) {
        const uint32_t watch[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                                  XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, watch);
        watchingRoot_ = true;
    }
    // A window that closes on what it got (an Enter that ends a dialog) answers no more.
    const uint32_t structure[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(conn_, target.pinged, XCB_CW_EVENT_MASK, structure);
    xcb_client_message_event_t ping{};
    ping.response_type = XCB_CLIENT_MESSAGE;
    ping.format = 32;
    ping.window = target.pinged;
    ping.type = atomProtocols_;
    ping.data.data32[0] = atomPing_;
    ping.data.data32[1] = ++pings_; // the time stamp, which the answer carries back
    ping.data.data32[2] = target.pinged;
    xcb_send_event(conn_, 0, target.pinged, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&ping));
    xcb_flush(conn_);

    bool answered = false, gone = false;
    const uint64_t until = deliveredUs + readWaitUs;
    for (uint64_t now = MonoClock::nowUs(); !answered && !gone && now < until;
         now = MonoClock::nowUs()) {
        xcb_generic_event_t* raw = xcb_poll_for_event(conn_);
        if (!raw) {
            if (xcb_connection_has_error(conn_)) break;
            pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&fd, 1, int(std::min<uint64_t>((until - now + 999) / 1000, 50)));
            continue;
        }
        auto event = own(raw);
        const uint8_t type = raw->response_type & 0x7f;
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(raw);
        if (type == XCB_CLIENT_MESSAGE && m->type == atomProtocols_ && m->format == 32 &&
            m->data.data32[0] == atomPing_ && m->data.data32[1] == pings_ &&
            m->data.data32[2] == target.pinged)
            answered = true;
        else if (type == XCB_DESTROY_NOTIFY &&
                 reinterpret_cast<const xcb_destroy_notify_event_t*>(raw)->window == target.pinged)
            gone = true;
        else
            handleEvent(raw);
    }
    const uint32_t none[] = {0};
    // One that does not answer stays watched until it answers or ends: the next program's
    // window can have the same id, and must be asked anew.
    if (answered) xcb_change_window_attributes(conn_, target.pinged, XCB_CW_EVENT_MASK, none);
    if (answered || gone) {
        // One that closes had the keys as it closed.
        if (unresponsive_ == target.pinged) unresponsive_ = 0;
        if (unresponsive_ == XCB_NONE) {
            xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, none);
            watchingRoot_ = false;
        }
    } else {
        // The root stays watched, for its late answer.
        unresponsive_ = target.pinged;
    }
    if (keymapStale_) reloadKeymap();
    return answered || gone;
}

std::map<uint8_t, std::vector<uint32_t>>
X11InputSink::changeMapping(const std::map<uint8_t, std::vector<uint32_t>>& rows) {
    std::map<uint8_t, std::vector<uint32_t>> before;
    if (rows.empty()) return before;
    // The keys between those lent are written as the server had them before anything was lent:
    // read back while keys are lent, the server's core rows of the others can differ from what
    // they were (more groups), and written so they would stay changed.
    if (pristine_.empty()) {
        const uint8_t count = uint8_t(maxKeycode_ - minKeycode_ + 1);
        auto current = own(xcb_get_keyboard_mapping_reply(
            conn_, xcb_get_keyboard_mapping(conn_, minKeycode_, count), nullptr));
        if (!current || current->keysyms_per_keycode == 0 ||
            size_t(xcb_get_keyboard_mapping_keysyms_length(current.get())) <
                size_t(count) * current->keysyms_per_keycode)
            return before;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(current.get());
        pristineWidth_ = current->keysyms_per_keycode;
        pristine_.assign(syms, syms + size_t(count) * pristineWidth_);
    }
    // One request over the range, the keys between as they were (core and XKB alike): every
    // client hears of one change.
    const uint8_t first = rows.begin()->first;
    const uint8_t count = uint8_t(rows.rbegin()->first - first + 1);
    const size_t width = pristineWidth_;
    const auto* from = pristine_.data() + size_t(first - minKeycode_) * width;
    std::vector<xcb_keysym_t> syms(from, from + size_t(count) * width);
    for (const auto& [keycode, row] : rows) {
        xcb_keysym_t* at = syms.data() + size_t(keycode - first) * width;
        before[keycode].assign(at, at + width);
        for (size_t j = 0; j < width; ++j)
            at[j] = j < row.size() ? row[j] : 0;
    }
    xcb_change_keyboard_mapping(conn_, count, first, uint8_t(width), syms.data());
    ownChanges_.emplace_back(first, count);
    if (ownChanges_.size() > 16) ownChanges_.erase(ownChanges_.begin()); // its notice never came
    return before;
}

void X11InputSink::lendFrom(size_t from) {
    // The keys of the batch before go back once the window has read them, in a change of their
    // own: lent again in the same change as others, they did not all come back as they were.
    if (!lentRows_.empty()) {
        if (!awaitRead(textTarget_, borrowHoldUs)) {
            textLost_ = true;
            return;
        }
        giveBack();
    }
    // Two characters to a key, the second with Shift, unless the device holds a Shift.
    const bool shiftHeld = deviceModifierKeys_.contains(225) || deviceModifierKeys_.contains(229);
    const size_t levels = shiftHeld ? 1 : 2;
    std::vector<uint32_t> wanted;
    for (size_t i = from; i < textKeysyms_.size() && wanted.size() < spare_.size() * levels; ++i) {
        const uint32_t keysym = textKeysyms_[i];
        if (keysym != 0 && !byKeysym_.contains(keysym) &&
            std::find(wanted.begin(), wanted.end(), keysym) == wanted.end())
            wanted.push_back(keysym);
    }
    size_t keys = (wanted.size() + levels - 1) / levels;
    if (keys == 0) return;
    // Spare keys in runs with no rich key between them; a text with more letters than the
    // longest run holds goes in batches.
    std::vector<size_t> run(spare_.size(), 0);
    size_t longest = spare_.empty() ? 0 : 1, length = 1;
    for (size_t i = 1; i < spare_.size(); ++i) {
        bool between = false;
        for (unsigned kc = spare_[i - 1] + 1u; kc < spare_[i] && !between; ++kc)
            between = rich_[kc];
        run[i] = run[i - 1] + (between ? 1 : 0);
        length = between ? 1 : length + 1;
        longest = std::max(longest, length);
    }
    keys = std::min(keys, longest);
    // Within a run, the spare keys closest together, so that the change covers the fewest keys.
    std::optional<size_t> best;
    for (size_t i = 0; i + keys <= spare_.size(); ++i) {
        if (run[i] != run[i + keys - 1]) continue;
        if (!best || spare_[i + keys - 1] - spare_[i] < spare_[*best + keys - 1] - spare_[*best])
            best = i;
    }
    if (!best) return;

    std::map<uint8_t, std::vector<uint32_t>> rows;
    for (size_t k = 0; k < keys; ++k) {
        const uint8_t keycode = spare_[*best + k];
        const uint32_t plain = wanted[k * levels];
        const uint32_t shifted = k * levels + 1 < wanted.size() && levels == 2
                                     ? wanted[k * levels + 1]
                                     : plain; // a Shift held does not change it
        rows[keycode] = {plain, shifted};
        lent_[plain] = KeyLevel{keycode, 0};
        if (shifted != plain) lent_[shifted] = KeyLevel{keycode, 1};
    }
    lentRows_ = changeMapping(rows);
}

void X11InputSink::giveBack() {
    if (lentRows_.empty()) return;
    changeMapping(lentRows_);
    lentRows_.clear();
    lent_.clear();
    pristine_.clear();
}

bool X11InputSink::tapCharacter(uint32_t keysym) {
    KeyLevel key{};
    if (auto it = byKeysym_.find(keysym); it != byKeysym_.end())
        key = it->second;
    else if (auto lent = lent_.find(keysym); lent != lent_.end())
        key = lent->second;
    else
        return false;
    const xkb_keycode_t shiftKey = xkb_keymap_key_by_name(keymap_, "LFSH");
    const bool pressShift = key.level == 1 && shiftKey != XKB_KEYCODE_INVALID && shiftKey <= 255 &&
                            !deviceModifierKeys_.contains(225) &&
                            !deviceModifierKeys_.contains(229);
    if (pressShift) fakeKey(uint8_t(shiftKey), true);
    fakeKey(key.keycode, true);
    fakeKey(key.keycode, false);
    if (pressShift) fakeKey(uint8_t(shiftKey), false);
    return true;
}

namespace {

/// Calls `each` with every character of a UTF-16 run; a lone surrogate is no character.
template <typename F> void forEachCharacter(std::u16string_view run, F each) {
    for (size_t i = 0; i < run.size(); ++i) {
        char32_t c = run[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < run.size() && run[i + 1] >= 0xDC00 &&
            run[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (run[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            continue;
        }
        each(c);
    }
}

} // namespace

void X11InputSink::beginText(std::u16string_view text) {
    inText_ = true;
    textLost_ = false;
    textAt_ = 0;
    textKeysyms_.clear();
    forEachCharacter(text, [&](char32_t c) { textKeysyms_.push_back(keysymOf(c)); });
    if (xcb_connection_has_error(conn_)) {
        textLost_ = true;
        return;
    }
    drainEvents();
    awaitClick();
    syncModifiers(0);
    // Typed where nobody reads it, a text is lost: it is not typed at all.
    textTarget_ = focusTarget();
    textLost_ = textTarget_.client == XCB_NONE;
}

void X11InputSink::postText(std::u16string_view run) {
    if (!inText_) {
        beginText(run);
        postText(run);
        endText();
        return;
    }
    forEachCharacter(run, [&](char32_t) {
        const size_t at = textAt_++;
        if (textLost_ || at >= textKeysyms_.size() || textKeysyms_[at] == 0) return;
        const uint32_t keysym = textKeysyms_[at];
        if (tapCharacter(keysym) || spare_.empty()) return;
        lendFrom(at);
        if (!textLost_ && !tapCharacter(keysym)) textLost_ = true;
    });
}

bool X11InputSink::endText() {
    if (!inText_) return true;
    inText_ = false;
    bool delivered = !textLost_ && !xcb_connection_has_error(conn_);
    // Read by the window it began in, and that window has the focus still.
    if (delivered) delivered = awaitRead(textTarget_, lentRows_.empty() ? 0 : borrowHoldUs);
    if (delivered) delivered = focusTarget().client == textTarget_.client;
    giveBack();
    xcb_flush(conn_);
    textKeysyms_.clear();
    return delivered;
}

void X11InputSink::moveTo(InputPoint at) {
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, coordinate(at.x),
                        coordinate(at.y), 0);
}

void X11InputSink::queryPointerLater() {
    if (pointerQueued_) xcb_discard_reply(conn_, pointerQuery_);
    pointerQuery_ = xcb_query_pointer(conn_, root_).sequence;
    pointerQueued_ = true;
}

void X11InputSink::postMouse(const InputMouseEvent& e) {
    if (xcb_connection_has_error(conn_)) return;
    drainEvents();
    syncModifiers(e.flags);
    if (!e.by) {
        moveTo(e.at);
        queryPointerLater();
    } else if (const int16_t dx = coordinate(e.by->x), dy = coordinate(e.by->y); dx || dy) {
        // Relative motion (detail 1) starts where the pointer really is.
        xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, dx, dy, 0);
        queryPointerLater();
    }
    const bool down = e.type == InputMouseEvent::Type::down;
    if (!down && e.type != InputMouseEvent::Type::up) return;
    const std::optional<uint8_t> b = xButton(e.button);
    if (b)
        xcb_test_fake_input(conn_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, *b,
                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // Buttons 1 to 5 have a bit in the pointer's mask.
    const uint16_t mask = b && *b <= 5 ? uint16_t(XCB_BUTTON_MASK_1 << (*b - 1)) : 0;
    if (down) {
        // The window manager gives the clicked window the focus only once it has seen the
        // press, and may hold the click meanwhile: the keys that follow wait (awaitClick).
        auto at = own(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
        clickReleased_ = clickPending_ ? uint16_t(clickReleased_ & ~mask) : 0;
        clickPending_ = true;
        clickedWindow_ = at ? at->child : XCB_NONE;
        clickedAtUs_ = MonoClock::nowUs();
    } else if (clickPending_) {
        clickReleased_ |= mask;
    }
}

void X11InputSink::clickWheel(uint8_t button, int count) {
    for (int i = 0; i < count; ++i) {
        xcb_test_fake_input(conn_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(conn_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
}

void X11InputSink::postScroll(int32_t wheel1, int32_t wheel2) {
    if (xcb_connection_has_error(conn_)) return;
    // X scrolls in wheel clicks: whole clicks go out, the rest waits for more in the same
    // direction.
    auto step = [this](int32_t& acc, int32_t delta, uint8_t positive, uint8_t negative) {
        if (delta == 0) return;
        if ((acc > 0 && delta < 0) || (acc < 0 && delta > 0)) acc = 0;
        acc += delta;
        const int32_t clicks = acc / pixelsPerWheelClick;
        acc -= clicks * pixelsPerWheelClick;
        clickWheel(clicks > 0 ? positive : negative, std::abs(clicks));
    };
    step(wheelY_, wheel1, 4, 5);
    step(wheelX_, wheel2, 6, 7);
}

void X11InputSink::releaseSynthetic() {
    if (xcb_connection_has_error(conn_)) return;
    releaseModifiers();
    deviceModifierKeys_.clear();
    for (uint8_t keycode : std::set<uint8_t>(repeatOff_))
        restoreRepeat(keycode);
    wheelY_ = wheelX_ = 0;
}

void X11InputSink::flush() {
    if (conn_) xcb_flush(conn_);
}

void X11InputSink::sync() {
    if (!conn_ || xcb_connection_has_error(conn_)) return;
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

std::shared_ptr<InputSink> openInputSink(const std::string& displayName) {
    auto sink = X11InputSink::connect(displayName);
    if (sink) return std::shared_ptr<InputSink>(std::move(*sink));
    std::fprintf(stderr, "aviso: sem injeção de entrada (%s)\n", sink.error().c_str());
    return std::make_shared<NoInputSink>();
}

} // namespace vx
