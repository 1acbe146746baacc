/*
 * Serves and reads the X11 CLIPBOARD selection over two server connections. The Watcher's thread
 * answers other clients' requests, counts ownership changes reported by XFIXES and runs jobs
 * queued by other threads; the Reader converts the selection for one caller at a time under
 * `readLock_`. Since they are separate clients, a read of content this process owns is answered by
 * the Watcher's thread while the reading caller waits. Taking ownership uses both: the Reader
 * obtains a server timestamp, then a job on the Watcher claims the selection with it. Values too
 * large for one property travel in both directions by INCR, where deleting a property asks for the
 * next piece.
 */
#include "platform/clipboard/X11Clipboard.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace vx {

namespace {

using Clock = std::chrono::steady_clock;

/// One INCR step an owner writes at a time.
constexpr size_t kIncrChunk = 65'536;
/// An INCR transfer whose requestor stops deleting the property is dropped after this.
constexpr auto kTransferIdle = std::chrono::seconds(10);
/// At most this many INCR transfers run at once; a new one pushes out the oldest.
constexpr size_t kMaxTransfers = 16;
/// A TARGETS list longer than this is cut.
constexpr size_t kMaxTargets = 512;

// Replies and events from xcb are allocated with malloc, so they must go back through `free` and
// not `delete`.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using XReply = std::unique_ptr<T, FreeDeleter>;

// The 0 argument lets the server create an atom it does not have yet, so XCB_ATOM_NONE here means
// that no reply came, not that the name is unknown.
xcb_atom_t internAtom(xcb_connection_t* conn, const std::string& name) {
    XReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, uint16_t(name.size()), name.data()), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The window is never mapped; it exists to own a selection or to receive one. The property-change
// mask matters most to the Reader, whose `serverTime` and INCR loop wait for PropertyNotify on
// this window.
xcb_window_t makeWindow(xcb_connection_t* conn) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    xcb_window_t w = xcb_generate_id(conn);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    return w;
}

// Clamped because `poll` takes a negative timeout as "wait forever". A deadline five minutes away
// yields 60000, and the caller's loop then polls again; one that has passed, or is less than a
// millisecond away, yields 0.
int millisLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<int64_t>(left, 0, 60'000));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The owning side, confined to its thread: every request on its connection is made there, so
// no event is ever read by another thread and left unseen.

struct X11Clipboard::Watcher {
    // One INCR send in progress, found again by requestor and property together, since a client
    // may fetch several targets into different properties of one window.
    struct Transfer {
        xcb_window_t requestor = 0;
        xcb_atom_t property = 0;
        xcb_atom_t type = 0;
        // Shared with `content`, so a transfer keeps sending the bytes it began with even after
        // the clipboard was lost or replaced.
        std::shared_ptr<const Bytes> data;
        // Bytes already written; the next piece starts here.
        size_t offset = 0;
        Clock::time_point lastActivity;
    };

    xcb_connection_t* conn = nullptr;
    xcb_window_t window = 0;
    uint8_t xfixesEvent = 0;
    xcb_atom_t clipboard = 0, targets = 0, timestamp = 0, incr = 0, multiple = 0;
    // The largest value sent in a single property; anything longer goes through `startTransfer`.
    size_t maxPut = 0;
    int wakeFd = -1;
    std::thread thread;
    // The atomics are what other threads may look at directly; the content, transfers and atom
    // cache below belong to the thread and have no lock.
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> count{0};
    std::atomic<bool> owns{false};

    // Guards `jobs` alone. It is released before a job runs, so a slow job does not hold up
    // callers that are queueing more.
    std::mutex lock;
    std::deque<std::function<void()>> jobs;

    // The thread's own state.
    xcb_timestamp_t ownTime = 0;
    std::vector<std::pair<xcb_atom_t, std::shared_ptr<const Bytes>>> content;
    std::vector<Transfer> transfers;
    std::map<std::string, xcb_atom_t> atomCache;

    // The order matters: `stopping` is set before the wake so the loop sees it when `poll`
    // returns, and the thread is joined before the descriptor and the connection it uses are
    // closed. Members may still be unset here, because `open` drops a half-built Watcher on
    // failure.
    ~Watcher() {
        stopping = true;
        wake();
        if (thread.joinable()) thread.join();
        if (wakeFd >= 0) ::close(wakeFd);
        if (conn) xcb_disconnect(conn);
    }

    // The eventfd keeps a counter, so a wake sent before the thread reaches `poll` is not lost:
    // `poll` then returns at once.
    void wake() {
        uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    xcb_atom_t atom(const std::string& name) {
        if (auto it = atomCache.find(name); it != atomCache.end()) return it->second;
        xcb_atom_t a = internAtom(conn, name);
        // A failed lookup is not cached, so a later call asks the server again.
        if (a != XCB_ATOM_NONE) atomCache.emplace(name, a);
        return a;
    }

    /// Runs `job` on the thread and waits up to `limit` for it; false when it did not run.
    bool runOnThread(std::function<void()> job, std::chrono::milliseconds limit) {
        // Must not be called from the Watcher's own thread, which would wait for itself until
        // `limit` ran out.
        struct Done {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        };
        // Shared with the job because the caller may give up first. A timed-out job is not
        // withdrawn from the queue and can still run after false was returned, so whatever it
        // captures has to outlive the caller's stack frame.
        auto done = std::make_shared<Done>();
        {
            std::lock_guard g(lock);
            jobs.push_back([job = std::move(job), done] {
                job();
                std::lock_guard g(done->m);
                done->done = true;
                done->cv.notify_all();
            });
        }
        wake();
        std::unique_lock g(done->m);
        // The predicate covers a job that finished before the wait began, when the notification
        // has already passed, as well as spurious wakeups.
        return done->cv.wait_for(g, limit, [&] { return done->done; });
    }

    /// A round trip, then every event it brought in is handled: the server's changes made
    /// before now have all been seen.
    void syncEvents() {
        // The content of the reply is of no interest. The server sends events and replies in
        // order, so once this reply is here, every event generated before it is in xcb's queue for
        // `drain` to find.
        XReply<xcb_get_input_focus_reply_t> r(
            xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        drain();
    }

    void drain() {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
            handle(ev);
            std::free(ev);
        }
    }

    // Each pass handles events, runs the queued jobs, handles events again and then sleeps until
    // the server or `wake` has something new.
    void run() {
        const int xfd = xcb_get_file_descriptor(conn);
        while (!stopping) {
            drain();
            std::deque<std::function<void()>> pending;
            {
                std::lock_guard g(lock);
                // Swapping takes the whole queue in one short lock; jobs added meanwhile wait for
                // the next pass.
                pending.swap(jobs);
            }
            for (auto& job : pending)
                job();
            // A job that waits for a reply can pull events off the socket into xcb's queue. The
            // descriptor would not turn readable for those, so they are handled before `poll`.
            drain();
            xcb_flush(conn);
            expireTransfers();
            const bool broken = xcb_connection_has_error(conn) != 0;
            // A dead socket reports itself ready every time, which would make this loop spin. Once
            // the connection is broken only the wake descriptor is polled, so that jobs still run
            // and the thread can still be stopped.
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {xfd, POLLIN, 0}};
            // With transfers running the thread wakes at least once a second so that
            // `expireTransfers` can notice a silent requestor; without any it sleeps until
            // something arrives.
            const int timeout = transfers.empty() ? -1 : 1000;
            {
                std::lock_guard g(lock);
                if (!jobs.empty()) continue;
            }
            if (::poll(fds, broken ? 1 : 2, timeout) < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                // Reading resets the eventfd counter to zero, so several wakes that piled up cost
                // a single pass.
                uint64_t n;
                (void)!::read(wakeFd, &n, sizeof n);
            }
        }
    }

    void handle(xcb_generic_event_t* ev) {
        // The top bit marks events sent by another client with SendEvent and is masked off. Errors
        // from unchecked requests, for example a write to a requestor window that is already gone,
        // arrive with type 0 and match no branch below.
        const uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_SELECTION_REQUEST) {
            answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
        } else if (type == XCB_SELECTION_CLEAR) {
            auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
            if (e->selection == clipboard && e->owner == window) {
                // The loss is not counted here; the XFIXES notification of the new owner does
                // that.
                owns = false;
                content.clear();
            }
        } else if (type == XCB_PROPERTY_NOTIFY) {
            auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
            if (e->state == XCB_PROPERTY_DELETE) continueTransfer(e->window, e->atom);
        } else if (xfixesEvent && type == xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
            auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
            if (e->selection != clipboard) return;
            if (e->subtype != XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ||
                e->owner == XCB_WINDOW_NONE)
                return; // the owner went away: there is nothing new to read
            // Our window only ever takes the selection in own(), which counts the change itself.
            if (e->owner == window) return;
            owns = false;
            ++count;
        }
    }

    // Finishes a request, successful or not. Passing XCB_ATOM_NONE as `property` tells the
    // requestor that it was refused.
    void notify(const xcb_selection_request_event_t& req, xcb_atom_t property) {
        // xcb_send_event always sends 32 bytes.
        char buf[32] = {};
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(buf);
        n->response_type = XCB_SELECTION_NOTIFY;
        n->time = req.time;
        n->requestor = req.requestor;
        n->selection = req.selection;
        n->target = req.target;
        n->property = property;
        xcb_send_event(conn, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, buf);
        xcb_flush(conn);
    }

    // Each path ends in exactly one `notify`, as the requestor waits for it. The property is
    // written before the notification goes out, because the requestor may read it as soon as that
    // event arrives.
    void answer(const xcb_selection_request_event_t& req) {
        // Clients from before ICCCM 2 name no property: the target's name is used.
        const xcb_atom_t property = req.property != XCB_ATOM_NONE ? req.property : req.target;
        // A request stamped before `ownTime` is meant for whoever owned the selection then: with
        // `ownTime` 5000, a request at 4990 is refused, while one at 5000 or with XCB_CURRENT_TIME
        // is served.
        const bool valid = owns && req.selection == clipboard && req.owner == window &&
                           (req.time == XCB_CURRENT_TIME || req.time >= ownTime);
        if (!valid || req.target == multiple) return notify(req, XCB_ATOM_NONE);
        if (req.target == targets) {
            // TARGETS and TIMESTAMP are answered by this method itself and so are listed ahead of
            // the content's own types. MULTIPLE is refused above and therefore not offered.
            std::vector<xcb_atom_t> list{targets, timestamp};
            for (auto& [a, bytes] : content)
                list.push_back(a);
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM,
                                32, uint32_t(list.size()), list.data());
            return notify(req, property);
        }
        if (req.target == timestamp) {
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, property,
                                XCB_ATOM_INTEGER, 32, 1, &ownTime);
            return notify(req, property);
        }
        for (auto& [a, bytes] : content) {
            if (a != req.target) continue;
            // An empty value always takes this path, so a transfer starts with at least one byte
            // to send.
            if (bytes->size() <= maxPut) {
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, property, a, 8,
                                    uint32_t(bytes->size()), bytes->data());
                return notify(req, property);
            }
            startTransfer(req, property, a, bytes);
            // The property now holds the INCR marker, not data; this notification lets the
            // requestor read it and delete it, which starts the flow of pieces.
            return notify(req, property);
        }
        notify(req, XCB_ATOM_NONE);
    }

    void startTransfer(const xcb_selection_request_event_t& req, xcb_atom_t property,
                       xcb_atom_t type, const std::shared_ptr<const Bytes>& bytes) {
        // New transfers are appended, so the first element is the oldest.
        if (transfers.size() >= kMaxTransfers) dropTransfer(transfers.begin());
        // The requestor's deletions of the property drive the transfer.
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Has to come before the INCR property is written and announced: a deletion that happened
        // before the mask was set would go unreported, and the transfer would stall until it
        // expired.
        xcb_change_window_attributes(conn, req.requestor, XCB_CW_EVENT_MASK, &mask);
        // The size in the INCR property is a hint to the requestor, a lower bound on what will
        // come, so capping it at the 32-bit maximum is allowed.
        const uint32_t size = uint32_t(std::min<size_t>(bytes->size(), UINT32_MAX));
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, property, incr, 32, 1,
                            &size);
        transfers.push_back({req.requestor, property, type, bytes, 0, Clock::now()});
    }

    // Writes one piece for each deletion. A value of 150000 bytes goes out as 65536, 65536 and
    // 18928 bytes, and the fourth deletion is answered with the empty property that ends it.
    void continueTransfer(xcb_window_t requestor, xcb_atom_t property) {
        auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
            return t.requestor == requestor && t.property == property;
        });
        // Deletions that belong to no running transfer, such as those of a plain value the
        // requestor has finished with, end here.
        if (it == transfers.end()) return;
        const size_t left = it->data->size() - it->offset;
        const size_t n = std::min(left, kIncrChunk);
        // The last step is an empty property, after which the transfer is over.
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, it->type, 8,
                            uint32_t(n), it->data->data() + it->offset);
        it->offset += n;
        it->lastActivity = Clock::now();
        // `it` is invalid after this call, so the fields are updated before it.
        if (n == 0) dropTransfer(it);
        xcb_flush(conn);
    }

    void dropTransfer(std::vector<Transfer>::iterator it) {
        const uint32_t none = 0;
        xcb_change_window_attributes(conn, it->requestor, XCB_CW_EVENT_MASK, &none);
        transfers.erase(it);
    }

    void expireTransfers() {
        const auto now = Clock::now();
        for (auto it = transfers.begin(); it != transfers.end();) {
            if (now - it->lastActivity > kTransferIdle) {
                dropTransfer(it);
                // Erasing invalidates iterators, so the scan starts over; with at most
                // kMaxTransfers entries that costs little.
                it = transfers.begin();
            } else {
                ++it;
            }
        }
    }

    // Runs as a job on the thread. Returns the change count that stands for this write, or nothing
    // when the selection could not be taken.
    std::optional<uint64_t> own(const Content& items, xcb_timestamp_t time) {
        if (xcb_connection_has_error(conn)) return std::nullopt;
        // Changes made by others before this write are counted first, so that none of them
        // can look newer than it.
        syncEvents();
        // All names are resolved before the selection is touched, so a failed lookup returns with
        // the present ownership and content as they were.
        std::vector<std::pair<xcb_atom_t, std::shared_ptr<const Bytes>>> next;
        for (auto& [name, bytes] : items) {
            xcb_atom_t a = atom(name);
            if (a == XCB_ATOM_NONE) return std::nullopt;
            next.emplace_back(a, bytes);
        }
        // This request has no reply, and the server ignores it when `time` is earlier than the
        // selection's last change. Asking for the owner below is what shows whether it took
        // effect.
        xcb_set_selection_owner(conn, window, clipboard, time);
        ownTime = time;
        XReply<xcb_get_selection_owner_reply_t> r(
            xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, clipboard), nullptr));
        if (!r || r->owner != window) {
            owns = false;
            content.clear();
            return std::nullopt;
        }
        // Requests that other clients send as soon as the owner changes are not handled until this
        // job has returned to `run`, so they find the new content in place.
        content = std::move(next);
        owns = true;
        return ++count;
    }
};

// ---------------------------------------------------------------------------------------------
// The reading side, used by one caller at a time under readLock_.

struct X11Clipboard::Reader {
    // A property as it was read: `format` is the size of its units in bits (8, 16 or 32), while
    // `bytes` is measured in bytes whatever the format.
    struct Raw {
        xcb_atom_t type = 0;
        uint8_t format = 0;
        Bytes bytes;
    };

    xcb_connection_t* conn = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t clipboard = 0, incr = 0, property = 0, stamp = 0;
    std::map<std::string, xcb_atom_t> atoms;
    // The reverse of `atoms`, filled together with it, so `targets` can name known atoms without
    // asking the server.
    std::map<xcb_atom_t, std::string> names;

    ~Reader() {
        if (conn) xcb_disconnect(conn);
    }

    xcb_atom_t atom(const std::string& name) {
        if (auto it = atoms.find(name); it != atoms.end()) return it->second;
        xcb_atom_t a = internAtom(conn, name);
        if (a != XCB_ATOM_NONE) {
            atoms.emplace(name, a);
            names.emplace(a, name);
        }
        return a;
    }

    /// The first event `match` accepts before `deadline`; others are dropped.
    template <typename Match>
    XReply<xcb_generic_event_t> waitFor(Match match, Clock::time_point deadline) {
        const int fd = xcb_get_file_descriptor(conn);
        for (;;) {
            // xcb's queue is emptied before `poll`, since an event read earlier along with a reply
            // no longer makes the descriptor readable.
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
                if (match(ev)) return XReply<xcb_generic_event_t>(ev);
                std::free(ev);
            }
            if (xcb_connection_has_error(conn)) return nullptr;
            const int left = millisLeft(deadline);
            if (left <= 0) return nullptr;
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, left);
        }
    }

    void dropPendingEvents() {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn))
            std::free(ev);
    }

    /// A fresh requestor window, after a transfer was given up: an owner still writing to the
    /// old one can never mix into the next read.
    void renewWindow() {
        xcb_destroy_window(conn, window);
        window = makeWindow(conn);
        xcb_flush(conn);
    }

    // `state` separates a property being written from one being deleted; both arrive as the same
    // event type.
    bool isPropertyEvent(xcb_generic_event_t* ev, xcb_atom_t atom, uint8_t state) const {
        if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        return e->window == window && e->atom == atom && e->state == state;
    }

    /// The server's time now, for taking the selection.
    std::optional<xcb_timestamp_t> serverTime() {
        // Appending nothing changes no data, yet the server still reports the property as changed,
        // and that event carries its clock. A real timestamp is needed because ICCCM tells owners
        // not to take a selection with CurrentTime.
        xcb_change_property(conn, XCB_PROP_MODE_APPEND, window, stamp, XCB_ATOM_INTEGER, 32, 0,
                            nullptr);
        xcb_flush(conn);
        auto ev = waitFor(
            [&](xcb_generic_event_t* e) {
                return isPropertyEvent(e, stamp, XCB_PROPERTY_NEW_VALUE);
            },
            Clock::now() + stepLimit);
        if (!ev) return std::nullopt;
        return reinterpret_cast<xcb_property_notify_event_t*>(ev.get())->time;
    }

    /// Reads the property, at most `limit` + 1 bytes of it; with `remove`, deletes it once it
    /// was read whole.
    std::optional<Raw> getProperty(size_t limit, bool remove, size_t& bytesAfter) {
        // The request counts in 4-byte units and is rounded up so that a value longer than `limit`
        // shows itself: a limit of 10 asks for 14 / 4 + 1 = 4 units, or 16 bytes. Callers trim the
        // surplus. One call fetches at most 2^24 units, 64 MiB.
        const uint32_t longs = uint32_t(std::min<size_t>((limit + 1 + 3) / 4 + 1, 1u << 24));
        XReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            conn,
            xcb_get_property(conn, remove, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longs),
            nullptr));
        if (!r) return std::nullopt;
        Raw raw;
        raw.type = r->type;
        raw.format = r->format;
        const int len = xcb_get_property_value_length(r.get());
        const auto* p = static_cast<const uint8_t*>(xcb_get_property_value(r.get()));
        if (len > 0) raw.bytes.assign(p, p + len);
        // What remains in the property beyond this read. While it is not zero the server does not
        // carry out the deletion asked for with `remove`.
        bytesAfter = r->bytes_after;
        return raw;
    }

    // `step` limits each wait, not the whole read, so a long INCR transfer goes on as long as
    // every piece arrives in time. A result longer than `limit` has exactly `limit` + 1 bytes and
    // means that the value was cut.
    std::optional<Raw> read(const std::string& target, size_t limit,
                            std::chrono::milliseconds step) {
        if (xcb_connection_has_error(conn)) return std::nullopt;
        const xcb_atom_t t = atom(target);
        if (t == XCB_ATOM_NONE) return std::nullopt;
        // Together with the deletion below this clears what an earlier read left behind, so that
        // neither an old event nor an old value is taken for the answer to this request.
        dropPendingEvents();
        xcb_delete_property(conn, window, property);
        xcb_convert_selection(conn, window, clipboard, t, property, XCB_CURRENT_TIME);
        xcb_flush(conn);
        auto ev = waitFor(
            [&](xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
                auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
                // The target is compared as well, so a late answer to a request for another type
                // is passed over.
                return n->requestor == window && n->selection == clipboard && n->target == t;
            },
            Clock::now() + step);
        if (!ev) {
            renewWindow();
            return std::nullopt;
        }
        // The owner refused this type, or there is no owner. No transfer is under way, so the
        // window can be kept.
        if (reinterpret_cast<xcb_selection_notify_event_t*>(ev.get())->property == XCB_ATOM_NONE)
            return std::nullopt;

        size_t after = 0;
        // Read without deleting, because under INCR the deletion is the signal to start sending
        // and the type has to be known first.
        auto first = getProperty(limit, false, after);
        if (!first) return std::nullopt;
        if (first->type != incr) {
            xcb_delete_property(conn, window, property);
            xcb_flush(conn);
            if (first->bytes.size() > limit) first->bytes.resize(limit + 1);
            return first;
        }

        // INCR: each deletion asks the owner for the next piece; an empty piece ends it.
        Raw whole;
        whole.type = XCB_ATOM_NONE;
        // The PropertyNotify for the INCR marker itself came before the SelectionNotify and was
        // dropped while waiting for that, so the next new-value event belongs to a real piece.
        xcb_delete_property(conn, window, property);
        xcb_flush(conn);
        for (;;) {
            auto piece = waitFor(
                [&](xcb_generic_event_t* e) {
                    return isPropertyEvent(e, property, XCB_PROPERTY_NEW_VALUE);
                },
                Clock::now() + step);
            if (!piece) {
                renewWindow();
                return std::nullopt;
            }
            // Only the room still left is requested. With a limit of 100000 and 65536 bytes held,
            // the next call is given 34464 and fetches up to 34472 bytes; the total of 100008 is
            // over the limit and is cut to 100001 below.
            auto raw = getProperty(limit - std::min(limit, whole.bytes.size()), true, after);
            if (!raw) return std::nullopt;
            if (raw->bytes.empty() && after == 0) return whole;
            // The type comes from the pieces, since the first property only said INCR.
            whole.type = raw->type;
            whole.format = raw->format;
            whole.bytes.insert(whole.bytes.end(), raw->bytes.begin(), raw->bytes.end());
            if (whole.bytes.size() > limit || after > 0) {
                // Longer than wanted: the rest is left to the owner, on a window no longer read.
                if (whole.bytes.size() > limit + 1) whole.bytes.resize(limit + 1);
                renewWindow();
                return whole;
            }
        }
    }

    std::optional<std::vector<std::string>> targets() {
        // The limit is 2048 bytes for 512 atoms. A longer list comes back as 2049 bytes, and
        // dividing by 4 drops the odd byte.
        auto raw = read("TARGETS", kMaxTargets * 4, targetsLimit);
        if (!raw || raw->format != 32) return std::nullopt;
        const size_t n = std::min(raw->bytes.size() / 4, kMaxTargets);
        std::vector<xcb_atom_t> list(n);
        std::memcpy(list.data(), raw->bytes.data(), n * 4);
        // One round trip for all the names not seen before.
        std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> asked;
        // All the requests are sent before the first reply is awaited; asking one by one would
        // cost a round trip per name.
        for (xcb_atom_t a : list)
            if (a != XCB_ATOM_NONE && !names.contains(a))
                asked.emplace_back(a, xcb_get_atom_name(conn, a));
        for (auto& [a, cookie] : asked) {
            XReply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(conn, cookie, nullptr));
            if (!r) continue;
            std::string name(xcb_get_atom_name_name(r.get()),
                             size_t(xcb_get_atom_name_name_length(r.get())));
            names.emplace(a, name);
            atoms.emplace(std::move(name), a);
        }
        std::vector<std::string> out;
        // Goes through the owner's list again to keep its order; atoms whose name could not be
        // fetched are left out.
        for (xcb_atom_t a : list)
            if (auto it = names.find(a); it != names.end()) out.push_back(it->second);
        return out;
    }
};

// ---------------------------------------------------------------------------------------------

std::unique_ptr<X11Clipboard> X11Clipboard::open(const std::string& display) {
    // Any failure below returns null, and the destructors of the partly built Watcher and Reader
    // close what was opened so far.
    if (display.empty()) return nullptr;
    std::unique_ptr<X11Clipboard> cb(new X11Clipboard());
    auto w = std::make_unique<Watcher>();
    w->conn = xcb_connect(display.c_str(), nullptr);
    // xcb reports a failed connection through its error state rather than a null pointer, hence
    // the second test.
    if (!w->conn || xcb_connection_has_error(w->conn)) return nullptr;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(w->conn, &xcb_xfixes_id);
    if (!ext || !ext->present) return nullptr;
    // XFIXES expects each client to negotiate a version before its other requests, so this
    // precedes the selection of events.
    XReply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(w->conn, xcb_xfixes_query_version(w->conn, 5, 0), nullptr));
    if (!v) return nullptr;
    w->xfixesEvent = ext->first_event;
    w->clipboard = internAtom(w->conn, "CLIPBOARD");
    w->targets = internAtom(w->conn, "TARGETS");
    w->timestamp = internAtom(w->conn, "TIMESTAMP");
    w->incr = internAtom(w->conn, "INCR");
    w->multiple = internAtom(w->conn, "MULTIPLE");
    // The largest single property write, with room for the request's own header.
    const size_t maxRequest = size_t(xcb_get_maximum_request_length(w->conn)) * 4;
    // The server states its maximum in 4-byte units: 65535 units are 262140 bytes, which leaves
    // 261116 after the reserve. The smaller of that and `incrThreshold` applies.
    w->maxPut = std::min(incrThreshold, maxRequest > 1024 ? maxRequest - 1024 : 0);
    w->window = makeWindow(w->conn);
    xcb_xfixes_select_selection_input(w->conn, w->window, w->clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // Owners before this point are not changes.
    XReply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(w->conn, xcb_get_input_focus(w->conn), nullptr));
    if (xcb_connection_has_error(w->conn)) return nullptr;
    w->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->wakeFd < 0) return nullptr;

    auto r = std::make_unique<Reader>();
    r->conn = xcb_connect(display.c_str(), nullptr);
    if (!r->conn || xcb_connection_has_error(r->conn)) return nullptr;
    r->clipboard = r->atom("CLIPBOARD");
    r->incr = r->atom("INCR");
    r->property = r->atom("VX_SELECTION");
    r->stamp = r->atom("VX_TIMESTAMP");
    r->window = makeWindow(r->conn);
    xcb_flush(r->conn);

    Watcher* raw = w.get();
    // Started last, when every field the thread reads has been set. The raw pointer stays good
    // after the move below, which hands over ownership without moving the Watcher itself.
    w->thread = std::thread([raw] { raw->run(); });
    cb->watcher_ = std::move(w);
    cb->reader_ = std::move(r);
    return cb;
}

// The lock is held while connecting, so two callers cannot both open the same display. A failure
// is not remembered, and the next call tries again.
std::shared_ptr<X11Clipboard> X11Clipboard::shared(const std::string& display) {
    static std::mutex lock;
    // Never released: content the process wrote stays owned until it exits.
    static auto* all = new std::map<std::string, std::shared_ptr<X11Clipboard>>();
    std::lock_guard g(lock);
    if (auto it = all->find(display); it != all->end()) return it->second;
    std::shared_ptr<X11Clipboard> cb = open(display);
    if (cb) all->emplace(display, cb);
    return cb;
}

// Defined here because destroying the Watcher and the Reader needs their complete types.
X11Clipboard::~X11Clipboard() = default;

// The round trip makes the count include changes the server saw before this call. If the thread
// does not get to it within `targetsLimit`, the last known count is returned.
uint64_t X11Clipboard::changeCount() {
    Watcher* w = watcher_.get();
    w->runOnThread([w] { w->syncEvents(); }, targetsLimit);
    return w->count;
}

std::optional<std::vector<std::string>> X11Clipboard::targets() {
    std::lock_guard g(readLock_);
    return reader_->targets();
}

// A result longer than `limit` tells the caller that the value did not fit. An empty result is a
// value of no bytes, unlike nullopt, which means that nothing could be read.
std::optional<Bytes> X11Clipboard::read(const std::string& target, size_t limit) {
    std::lock_guard g(readLock_);
    auto raw = reader_->read(target, limit, stepLimit);
    if (!raw) return std::nullopt;
    return std::move(raw->bytes);
}

std::optional<uint64_t> X11Clipboard::own(Content content) {
    std::optional<xcb_timestamp_t> time;
    {
        std::lock_guard g(readLock_);
        // Server time is common to all clients, so a stamp obtained on the Reader's connection is
        // valid for the Watcher's claim. `readLock_` is released before waiting for the thread.
        time = reader_->serverTime();
    }
    if (!time) return std::nullopt;
    // On the heap and shared with the job, which may still write to it after this call has timed
    // out and returned.
    auto result = std::make_shared<std::optional<uint64_t>>();
    Watcher* w = watcher_.get();
    if (!w->runOnThread([w, result, time = *time,
                         content = std::move(content)] { *result = w->own(content, time); },
                        stepLimit))
        return std::nullopt;
    return *result;
}

// Reports what the thread has learned so far without a round trip, so it can lag behind a change
// the server has just made.
bool X11Clipboard::owning() const {
    return watcher_->owns;
}

} // namespace vx
