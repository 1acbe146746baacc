/*
 * Lists an X server's monitors on request and calls a notice when they change. displays() works on
 * conn_ under lock_ and opens it again after a failure. observe() opens another connection and
 * gives it to a thread, which runs watch() until the destructor writes to wakeFd_ or that
 * connection fails. The two paths share no connection, so the thread takes no lock. Pointers into
 * an X reply hold only as long as the Reply that owns it.
 */
#include "platform/capture/X11DisplayConfiguration.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/capture/MainDisplay.h"

namespace vx {

namespace {

// xcb hands out replies from malloc and leaves freeing them to the caller, so the deleter is
// std::free. A null reply, xcb's sign of failure, is never passed to it.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T> Reply<T> own(T* p) {
    return Reply<T>(p, &std::free);
}

// Walks to the screen number that xcb_connect took from the display name. Returns 0, which is no
// window, when the setup lists fewer screens than that.
xcb_window_t rootOf(xcb_connection_t* conn, int screen) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; it.rem && i < screen; ++i)
        xcb_screen_next(&it);
    return it.rem ? it.data->root : 0;
}

/// A connection whose server offers RandR 1.5; null otherwise.
xcb_connection_t* connectRandr(const std::string& displayName, xcb_window_t& root,
                               uint8_t& firstEvent) {
    int screen = 0;
    xcb_connection_t* conn =
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screen);
    // xcb_connect reports failure through an error state, not a null pointer, and even a failed
    // connection has to be given back with xcb_disconnect.
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        return nullptr;
    }
    // The extension data belongs to the connection: it must not be freed, nor read after
    // xcb_disconnect.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
    auto version =
        ext && ext->present
            ? own(xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr))
            : own<xcb_randr_query_version_reply_t>(nullptr);
    root = rootOf(conn, screen);
    // A server answers with the version it will speak, which may be lower than the 1.5 asked for.
    // 1.4 is turned away because the monitor requests came with 1.5; a major version of 2 would
    // pass.
    if (!version || (version->major_version == 1 && version->minor_version < 5) || !root) {
        xcb_disconnect(conn);
        return nullptr;
    }
    // The server assigns extension event numbers at run time, so watch() needs this base to
    // recognise RandR events. It is set on success only.
    firstEvent = ext->first_event;
    return conn;
}

// Costs one round trip. The name in the reply has no terminating zero, so its length is taken from
// the reply too.
std::string atomName(xcb_connection_t* conn, xcb_atom_t atom) {
    auto reply = own(xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       size_t(xcb_get_atom_name_name_length(reply.get())));
}

/// Hertz of a mode from its timing; nothing when the timing is not given (Xvfb's modes, for one).
std::optional<double> refreshOf(const xcb_randr_mode_info_t& mode) {
    // The clock is divided by the pixels of a whole frame, blanking included: 148500000 / (2200 *
    // 1125) gives 60 Hz. An interlaced field has half the lines, so 74250000 / (2200 * 562.5)
    // gives 60 as well; double scan sends each line twice and halves the rate.
    if (mode.dot_clock == 0 || mode.htotal == 0 || mode.vtotal == 0) return std::nullopt;
    double lines = double(mode.vtotal);
    if (mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) lines *= 2;
    if (mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) lines /= 2;
    return double(mode.dot_clock) / (double(mode.htotal) * lines);
}

} // namespace

X11DisplayConfiguration::X11DisplayConfiguration(std::string displayName)
    : displayName_(std::move(displayName)) {}

// The order matters: wake the thread, join it, and only then close wakeFd_, which its poll still
// uses. The thread disconnects its own connection, so only conn_ is left to close here.
X11DisplayConfiguration::~X11DisplayConfiguration() {
    if (watcher_.joinable()) {
        // watch() never reads the eventfd, so it stays readable once written: a write made before
        // the thread reaches poll is not lost.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
        watcher_.join();
    }
    if (wakeFd_ >= 0) close(wakeFd_);
    if (conn_) xcb_disconnect(conn_);
}

// Compares the start of the name with upper-case prefixes and ignores the case of the name only.
// "eDP-1" matches "EDP", while "DP-1" does not, as the prefix must stand at the very beginning.
bool X11DisplayConfiguration::isBuiltInOutput(std::string_view outputName) {
    auto startsWith = [&](std::string_view prefix) {
        if (outputName.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(outputName[i])) != prefix[i]) return false;
        return true;
    };
    return startsWith("EDP") || startsWith("LVDS") || startsWith("DSI");
}

// Nothing is returned when the server cannot be asked, which differs from an empty list. The lock
// is held over all the round trips, so concurrent callers wait for one another and never mix
// requests with a reconnection.
std::optional<std::vector<SystemDisplay>> X11DisplayConfiguration::displays() {
    std::lock_guard lock(lock_);
    // An xcb connection never recovers from an error, so a failed one is dropped here and replaced
    // below in the same call.
    if (conn_ && xcb_connection_has_error(conn_)) {
        xcb_disconnect(conn_);
        conn_ = nullptr;
    }
    uint8_t firstEvent = 0;
    if (!conn_) conn_ = connectRandr(displayName_, root_, firstEvent);
    if (!conn_) return std::nullopt;
    const xcb_window_t root = root_;
    xcb_connection_t* c = conn_;

    auto monitors =
        own(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    // The current resources hold the modes the CRTCs name.
    auto resources = own(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!monitors || !resources) return std::nullopt;
    // These point into `resources`, which therefore has to outlive the loop over the monitors.
    const xcb_randr_mode_info_t* modes =
        xcb_randr_get_screen_resources_current_modes(resources.get());
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    const xcb_timestamp_t configTime = resources->config_timestamp;

    std::vector<SystemDisplay> list;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        SystemDisplay d;
        d.id = m->name;
        d.name = atomName(c, m->name);
        d.bounds = {m->x, m->y, m->width, m->height};
        d.primary = m->primary != 0;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(m);
        const int outputCount = xcb_randr_monitor_info_outputs_length(m);
        // One monitor can span several outputs. All of them are looked at for a built-in panel,
        // while the refresh rate comes from the first output whose mode gives one.
        for (int i = 0; i < outputCount; ++i) {
            auto info = own(xcb_randr_get_output_info_reply(
                c, xcb_randr_get_output_info(c, outputs[i], configTime), nullptr));
            if (!info) continue;
            const std::string outputName(
                reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                size_t(xcb_randr_get_output_info_name_length(info.get())));
            if (isBuiltInOutput(outputName)) d.builtIn = true;
            // An output without a CRTC shows nothing and has no current mode. This test comes
            // after the built-in one, so a dark panel still marks its monitor.
            if (d.refreshHz || info->crtc == XCB_NONE) continue;
            auto crtc = own(xcb_randr_get_crtc_info_reply(
                c, xcb_randr_get_crtc_info(c, info->crtc, configTime), nullptr));
            if (!crtc || crtc->mode == XCB_NONE) continue;
            // The CRTC names its mode by id only; the timing stands in the mode list of the
            // resources.
            for (int k = 0; k < modeCount; ++k)
                if (modes[k].id == crtc->mode) d.refreshHz = refreshOf(modes[k]);
        }
        list.push_back(std::move(d));
    }
    // Replies that failed in the loop were skipped, so after a lost connection the list may lack
    // names or rates. It is dropped whole, and the next call connects again.
    if (xcb_connection_has_error(c)) return std::nullopt;
    markMainDisplay(list);
    return list;
}

bool X11DisplayConfiguration::observe(Notice notice) {
    // The atomic exchange lets a single caller through even when two threads call at once; the
    // others get false without touching wakeFd_ or watcher_.
    if (observing_.exchange(true)) return false;
    xcb_window_t root = 0;
    uint8_t firstEvent = 0;
    xcb_connection_t* conn = connectRandr(displayName_, root, firstEvent);
    if (!conn) return false;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        xcb_disconnect(conn);
        return false;
    }
    // Events are selected before watch() reads its first list. A change in between is thus either
    // in that list or announced by an event.
    xcb_randr_select_input(conn, root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn, root, XCB_CW_EVENT_MASK, &structure);
    xcb_flush(conn);
    // The thread takes over `conn` and disconnects it when watch() returns. wakeFd_ is set before
    // the thread starts and stays unchanged until it is joined.
    watcher_ = std::thread([this, conn, root, firstEvent, notice = std::move(notice)] {
        watch(conn, root, firstEvent, notice);
        xcb_disconnect(conn);
    });
    return true;
}

// An empty result can also mean that the request failed, so the caller checks the connection
// before comparing it.
std::vector<X11DisplayConfiguration::Seen>
X11DisplayConfiguration::seenMonitors(xcb_connection_t* conn, uint32_t root) {
    std::vector<Seen> seen;
    auto monitors =
        own(xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr));
    if (!monitors) return seen;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
         xcb_randr_monitor_info_next(&it))
        seen.push_back({it.data->name,
                        {it.data->x, it.data->y, it.data->width, it.data->height},
                        it.data->primary != 0});
    return seen;
}

// Returns on a wake-up, a lost connection or a failed poll. `notice` runs on this thread, so a
// slow one delays later events and the destructor's join.
void X11DisplayConfiguration::watch(xcb_connection_t* conn, uint32_t root, uint8_t firstEvent,
                                    Notice notice) {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    std::vector<Seen> last = seenMonitors(conn, root);
    auto lastLook = std::chrono::steady_clock::now();
    for (;;) {
        bool announced = false;
        // Events already read off the socket come first: poll would not see them.
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) {
            // The top bit marks events that a client sent with SendEvent; without the mask those
            // would match no type.
            const uint8_t type = e->response_type & 0x7F;
            std::free(e);
            // Output, CRTC and resource changes arrive as a RandR notify, mode and size changes
            // as a screen change, and a resized root as a configure notice. Every notice is of a
            // change already made: X has no notice of one about to begin.
            if (type == firstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                type == firstEvent + XCB_RANDR_NOTIFY || type == XCB_CONFIGURE_NOTIFY) {
                announced = true;
                notice();
            }
        }
        // Monitors set or removed by a client (xrandr --setmonitor, --delmonitor) change with no
        // notice of their own: the list is looked at every so often and compared. After an
        // announced change it is only taken in, so that the change is not told twice.
        // A server that went away lists no monitors: that is no change of them, and the
        // capture's own end tells its owner.
        if (xcb_connection_has_error(conn)) return;
        const auto now = std::chrono::steady_clock::now();
        // lastLook moves on with each look, announced or not, so steady announcements do not add
        // timed looks of their own.
        if (announced || now - lastLook >= kMonitorLook) {
            lastLook = now;
            std::vector<Seen> current = seenMonitors(conn, root);
            if (xcb_connection_has_error(conn)) return;
            if (!announced && current != last) notice();
            last = std::move(current);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            lastLook + kMonitorLook - std::chrono::steady_clock::now());
        // The remaining time was cut to whole milliseconds, and the added one keeps the loop from
        // spinning: with 0.4 ms left the count is 0 and poll waits 1 ms. A negative remainder
        // counts as 0. An interrupted poll just goes round again.
        if (poll(fds, 2, int(std::max<int64_t>(wait.count(), 0) + 1)) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
    }
}

// Made on the first call, which the language guards against concurrent callers, and shared from
// then on. It uses the display named by $DISPLAY.
std::shared_ptr<DisplayConfiguration> DisplayConfiguration::system() {
    static const std::shared_ptr<DisplayConfiguration> shared =
        std::make_shared<X11DisplayConfiguration>();
    return shared;
}

} // namespace vx
