/*
 * Keeps a copy of an area of the X screen in memory shared with the server and reports which
 * rectangles of it changed. connect() checks the server and subscribes to its events, watch()
 * picks the area and makes the mapping, and update() then brings the copy up to date.
 * drainEvents() turns events into the flags damaged_, cursorImageStale_ and displaysChanged_,
 * which later calls read and clear. update() needs a watch() that succeeded, as segment_ is 0
 * until then. The pointer is blended into the copy itself, so its old place has to be fetched
 * again before it moves.
 */
#include "platform/capture/X11ScreenGrabber.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "platform/capture/MainDisplay.h"

namespace vx {

namespace {

// xcb replies come from malloc and are the caller's to free; a null one is left alone.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T> Reply<T> own(T* p) {
    return Reply<T>(p, &std::free);
}

CaptureFailure failure(int code, std::string message) {
    return {code, std::move(message)};
}

// Rows closer than this are fetched in one request: a few extra rows cost less than a round of
// request and reply.
constexpr int32_t kRowMergeGap = 8;
// Rows in a band of a fetch in bands (even, as conversion takes rows in pairs).
constexpr int32_t kBandRows = 64;

// SO_PEERPIDFD, which the C library's headers of older systems do not name.
constexpr int kPeerPidFd = 77;

} // namespace

// Each early return destroys `g`, whose destructor disconnects, so a failure leaves no connection
// behind. A failed xcb_connect needs that disconnect as well.
std::expected<std::unique_ptr<X11ScreenGrabber>, CaptureFailure>
X11ScreenGrabber::connect(const std::string& displayName) {
    std::unique_ptr<X11ScreenGrabber> g(new X11ScreenGrabber());
    int screenNumber = 0;
    g->conn_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(g->conn_)) {
        const char* env = std::getenv("DISPLAY");
        // For the message only: the name asked for, else $DISPLAY, else nothing.
        std::string name = !displayName.empty() ? displayName : env ? env : "";
        return std::unexpected(
            failure(CaptureFailure::cannotConnect,
                    fmt::format("não foi possível abrir o display X11 \"{}\"", name)));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(g->conn_));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return std::unexpected(failure(CaptureFailure::noDisplay, "nenhum display disponível"));
    g->root_ = it.data->root;
    // An unknown server process is no failure here: server_ is simply left without a value.
    g->server_ = g->findServer();
    if (auto ok = g->checkServer(); !ok) return std::unexpected(ok.error());
    return g;
}

// The image goes first, because detaching the segment is a request sent over conn_.
X11ScreenGrabber::~X11ScreenGrabber() {
    releaseImage();
    if (conn_) xcb_disconnect(conn_);
}

// Refuses a server whose pixels or extensions the rest of the class could not use, then stores the
// event bases and creates the region and damage objects. It runs once, before any other request
// that needs them.
std::expected<void, CaptureFailure> X11ScreenGrabber::checkServer() {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    const xcb_screen_t* screen = nullptr;
    for (auto it = xcb_setup_roots_iterator(setup); it.rem; xcb_screen_next(&it))
        if (it.data->root == root_) screen = it.data;

    // Pixels are read as B,G,R,X bytes: a 24- or 32-bit TrueColor root with 32 bits a pixel,
    // least significant byte first.
    const xcb_visualtype_t* visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) visual = v.data;
    }
    // Depth alone does not give the size of a pixel: a 24-bit root may be stored in 24 or 32 bits.
    // The pixmap format of that depth tells which.
    int bitsPerPixel = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen->root_depth) bitsPerPixel = f.data->bits_per_pixel;
    if ((screen->root_depth != 24 && screen->root_depth != 32) || !visual ||
        visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR || visual->red_mask != 0xFF0000 ||
        visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF || bitsPerPixel != 32 ||
        setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return std::unexpected(failure(
            CaptureFailure::unsupportedScreen,
            fmt::format("a tela X11 não é TrueColor de 24/32 bits (profundidade {}, {} bits por "
                        "pixel); a captura precisa de pixels BGRX",
                        screen->root_depth, bitsPerPixel)));
    }

    auto missing = [](const char* what) {
        return std::unexpected(failure(CaptureFailure::missingExtension,
                                       fmt::format("o servidor X não oferece {}", what)));
    };
    // The returned data is cached in the connection and must not be freed.
    auto present = [this](xcb_extension_t* ext) {
        const xcb_query_extension_reply_t* r = xcb_get_extension_data(conn_, ext);
        return r && r->present ? r : nullptr;
    };
    const auto* shm = present(&xcb_shm_id);
    const auto* damage = present(&xcb_damage_id);
    const auto* xfixes = present(&xcb_xfixes_id);
    const auto* randr = present(&xcb_randr_id);
    if (!shm) return missing("MIT-SHM");
    if (!damage) return missing("DAMAGE");
    if (!xfixes) return missing("XFIXES");
    if (!randr) return missing("RandR");

    // Every extension wants its version asked before its other requests.
    auto shmV = xcb_shm_query_version(conn_);
    auto xfixesV = xcb_xfixes_query_version(conn_, 4, 0);
    auto damageV = xcb_damage_query_version(conn_, 1, 1);
    auto randrV = xcb_randr_query_version(conn_, 1, 5);
    // All four questions went out before the first answer is read, so they cost about one round
    // trip.
    auto shmR = own(xcb_shm_query_version_reply(conn_, shmV, nullptr));
    auto xfixesR = own(xcb_xfixes_query_version_reply(conn_, xfixesV, nullptr));
    auto damageR = own(xcb_damage_query_version_reply(conn_, damageV, nullptr));
    auto randrR = own(xcb_randr_query_version_reply(conn_, randrV, nullptr));
    // Attaching memory by file descriptor, as watch() does, came with MIT-SHM 1.2. A later major
    // version passes too.
    if (!shmR || (shmR->major_version == 1 && shmR->minor_version < 2))
        return missing("MIT-SHM 1.2 (memória compartilhada por descritor)");
    if (!xfixesR || xfixesR->major_version < 4) return missing("XFIXES 4");
    if (!damageR) return missing("DAMAGE 1.1");
    if (!randrR || (randrR->major_version == 1 && randrR->minor_version < 5))
        return missing("RandR 1.5 (monitores)");

    // The server assigns these bases at run time; drainEvents() adds the event offsets to them.
    damageEvent_ = damage->first_event;
    randrEvent_ = randr->first_event;
    xfixesEvent_ = xfixes->first_event;

    xcb_randr_select_input(conn_, root_,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    xcb_xfixes_select_cursor_input(conn_, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    // An empty region kept on the server and reused: each update() moves the collected damage into
    // it and reads it back from there.
    region_ = xcb_generate_id(conn_);
    xcb_xfixes_create_region(conn_, region_, 0, nullptr);
    // Report level "non-empty": one event when the root goes from clean to damaged; the region
    // itself is taken (and cleared) with each update.
    damage_ = xcb_generate_id(conn_);
    xcb_damage_create(conn_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    // xcb only buffers requests until a flush or a wait for a reply. Without this the
    // subscriptions could sit unsent while the caller waits for events.
    xcb_flush(conn_);
    return {};
}

// A dead connection is reported with xcb's error number and `what` is ignored; otherwise the text
// says that the server refused `what`. Both carry the code connectionLost.
CaptureFailure X11ScreenGrabber::lost(const std::string& what) const {
    if (int e = xcb_connection_has_error(conn_))
        return failure(CaptureFailure::connectionLost,
                       fmt::format("conexão com o servidor X perdida (erro {})", e));
    return failure(CaptureFailure::connectionLost, fmt::format("o servidor X recusou {}", what));
}

std::expected<std::vector<X11Monitor>, CaptureFailure> X11ScreenGrabber::monitors() {
    auto reply =
        own(xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root_, 1), nullptr));
    if (!reply) return std::unexpected(lost("a lista de monitores"));
    std::vector<X11Monitor> list;
    // names[i] belongs to list[i]. The name requests are all sent in this loop and answered in the
    // next, so three monitors cost one further round trip and not three. A name that cannot be
    // read stays empty.
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        list.push_back({m->name, {}, {m->x, m->y, m->width, m->height}, m->primary != 0});
        names.push_back(xcb_get_atom_name(conn_, m->name));
    }
    for (size_t i = 0; i < list.size(); ++i) {
        auto name = own(xcb_get_atom_name_reply(conn_, names[i], nullptr));
        if (name)
            list[i].name.assign(xcb_get_atom_name_name(name.get()),
                                size_t(xcb_get_atom_name_name_length(name.get())));
    }
    markMainDisplay(list);
    // Puts primary monitors at the front and keeps the server's order within both groups. It runs
    // after markMainDisplay so that it sees the flags as that call leaves them.
    std::stable_partition(list.begin(), list.end(), [](const X11Monitor& m) { return m.primary; });
    return list;
}

// May be called with nothing held, and again after a failed watch(). The server and this process
// each have a mapping of their own: the detach ends the server's, munmap ends ours.
void X11ScreenGrabber::releaseImage() {
    if (segment_) {
        xcb_shm_detach(conn_, segment_);
        xcb_flush(conn_);
        segment_ = 0;
    }
    if (pixels_) munmap(pixels_, mappedBytes_);
    pixels_ = nullptr;
    mappedBytes_ = 0;
}

// The area is in root window pixels. One that is refused by the checks leaves the earlier capture
// running; a failure after releaseImage() leaves none, and update() then reports that no area is
// watched.
std::expected<void, CaptureFailure> X11ScreenGrabber::watch(PixelRect area) {
    auto geometry = own(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr));
    if (!geometry) return std::unexpected(lost("a geometria da tela"));
    // The area must lie wholly on the root window, because the server refuses to read an image
    // outside it. The limit of 32767 keeps coordinates and sizes within the protocol's 16-bit
    // fields.
    if (area.empty() || !PixelRect{0, 0, geometry->width, geometry->height}.contains(area) ||
        area.width > 32767 || area.height > 32767) {
        return std::unexpected(
            failure(CaptureFailure::noDisplay,
                    fmt::format("área {}x{}+{}+{} fora da tela {}x{}", area.width, area.height,
                                area.x, area.y, geometry->width, geometry->height)));
    }
    releaseImage();
    // Four bytes a pixel without padding between rows: 1920x1080 takes 8294400 bytes. The operands
    // are widened first, so the product is not computed in 32 bits.
    const size_t bytes = size_t(area.width) * size_t(area.height) * 4;
    int fd = memfd_create("vx-capture", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) {
        if (fd >= 0) close(fd);
        return std::unexpected(
            failure(CaptureFailure::sharedMemory,
                    fmt::format("memória compartilhada de {} bytes indisponível: {}", bytes,
                                std::strerror(errno))));
    }
    // MAP_SHARED is what makes the server's writes show up here; a private mapping would not be
    // bound to see them.
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return std::unexpected(
            failure(CaptureFailure::sharedMemory,
                    fmt::format("mmap de {} bytes falhou: {}", bytes, std::strerror(errno))));
    }
    pixels_ = static_cast<uint8_t*>(map);
    mappedBytes_ = bytes;
    uint32_t segment = xcb_generate_id(conn_);
    // xcb sends the descriptor and closes it.
    auto cookie = xcb_shm_attach_fd_checked(conn_, segment, fd, 0);
    // Waits for the server's verdict, so a refusal is known now and not at the first fetch. The
    // error is the caller's to free.
    if (auto* err = xcb_request_check(conn_, cookie)) {
        std::free(err);
        releaseImage();
        return std::unexpected(
            failure(CaptureFailure::sharedMemory, "o servidor X recusou a memória compartilhada"));
    }
    // Set only once the server has accepted the segment. On the refusal path above it is still 0,
    // so releaseImage() unmaps without detaching something that was never attached.
    segment_ = segment;
    area_ = area;
    // The new memory holds no pixels and no pointer yet: the next update() fetches the whole area,
    // has no old pointer to erase, and asks for the cursor image afresh.
    fetchAll_ = true;
    cursorDrawn_ = {};
    cursorImageStale_ = true;
    return {};
}

// Reads and clears the flag in one step, so several change events before a call are told as a
// single true.
bool X11ScreenGrabber::takeDisplaysChanged() {
    drainEvents();
    return std::exchange(displaysChanged_, false);
}

// Finds the process at the other end of the connection and gives nothing whenever its identity is
// in doubt. Only a Unix socket carries peer credentials, so a server reached over TCP has no
// answer.
std::optional<ServerProcess> X11ScreenGrabber::findServer() const {
    const int fd = xcb_get_file_descriptor(conn_);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_UNIX)
        return std::nullopt;
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    // 0 for a server in another pid namespace, which this process cannot name.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.pid <= 0)
        return std::nullopt;
    // The peer is whoever made the listening socket, which may have ended since and left its
    // pid to another process. Where the kernel hands the peer itself (Linux 6.5 on), that it
    // still runs once /proc has been read says /proc was read of that very process; elsewhere
    // the owner /proc gives must be the one the kernel kept with the socket.
    int pidfd = -1;
    socklen_t pidfdLength = sizeof pidfd;
    const bool handed =
        getsockopt(fd, SOL_SOCKET, kPeerPidFd, &pidfd, &pidfdLength) == 0 && pidfd >= 0;
    // ENOPROTOOPT means that the kernel does not know the option, and the check by owner has to
    // do. Any other failure ends the search.
    if (!handed && errno != ENOPROTOOPT) return std::nullopt;
    std::optional<ServerProcess> server = ServerProcess::read(peer.pid);
    if (handed) {
        // A pidfd turns readable when its process ends. The zero timeout only looks, and a poll
        // that fails counts as ended too.
        pollfd ended{pidfd, POLLIN, 0};
        if (poll(&ended, 1, 0) != 0) server.reset();
        close(pidfd);
    }
    // A compositor that starts its X server on demand holds the socket itself: only an X
    // server's own process is the one that copies the pixels.
    if (!server || server->euid != peer.uid || !server->ownerFits() || server->name[0] != 'X')
        return std::nullopt;
    // Names such as Xorg, Xvfb and Xwayland get this far, as they begin with a capital X.
    return server;
}

// The descriptor stays the connection's and must not be closed. xcb may already have read events
// off it while waiting for a reply, so a quiet descriptor does not prove that there is no news:
// hasNews() looks in xcb's queue as well.
int X11ScreenGrabber::descriptor() const {
    return xcb_get_file_descriptor(conn_);
}

bool X11ScreenGrabber::broken() const {
    return xcb_connection_has_error(conn_) != 0;
}

// A broken connection counts as news, so that the caller goes on to update() and gets the error. A
// pointer that only moved does not count, as none of the selected events tells of it; update()
// asks for its position.
bool X11ScreenGrabber::hasNews(bool drawCursor) {
    drainEvents();
    return damaged_ || fetchAll_ || (drawCursor && cursorImageStale_) || broken();
}

// Only sets flags, so any number of events of a kind comes to one piece of work. Errors of
// unchecked requests arrive here as well, with type 0; they match no branch and are freed.
void X11ScreenGrabber::drainEvents() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        // Drops the top bit, which marks events sent by a client with SendEvent.
        const uint8_t type = ev->response_type & 0x7F;
        if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
            damaged_ = true;
        } else if (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                   type == randrEvent_ + XCB_RANDR_NOTIFY) {
            displaysChanged_ = true;
        } else if (type == xfixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY) {
            cursorImageStale_ = true;
        }
        std::free(ev);
    }
}

// Takes the reply to a cursor image request that update() has already sent, stores the image and
// returns the pointer's position in root window pixels. `sequence` is all a cookie holds, so it is
// rebuilt from that.
std::expected<std::pair<int32_t, int32_t>, CaptureFailure>
X11ScreenGrabber::takeCursorImage(uint32_t sequence) {
    xcb_generic_error_t* error = nullptr;
    auto reply = own(xcb_xfixes_get_cursor_image_reply(
        conn_, xcb_xfixes_get_cursor_image_cookie_t{sequence}, &error));
    std::free(error);
    // A missing reply has two meanings: a dead connection ends the update, while a refused request
    // on a live one is handled below.
    if (!reply && xcb_connection_has_error(conn_))
        return std::unexpected(lost("a imagem do cursor"));
    if (!reply) {
        // The server refuses the image of a cursor whose maker has gone (BadAccess): no pointer
        // is drawn until the cursor changes again, and the capture goes on.
        cursorWidth_ = cursorHeight_ = 0;
        cursorPixels_.clear();
        cursorImageStale_ = false;
        // The position normally comes with the image, so a refusal costs a further round trip. The
        // zero size above makes the pointer's rectangle empty, and update() then wipes the one
        // drawn before.
        auto at = own(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
        if (!at) return std::unexpected(lost("a posição do ponteiro"));
        return std::pair<int32_t, int32_t>{at->root_x, at->root_y};
    }
    cursorWidth_ = reply->width;
    cursorHeight_ = reply->height;
    cursorHotX_ = reply->xhot;
    cursorHotY_ = reply->yhot;
    const uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    int length = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    // The length counts 32-bit words. With fewer than width times height the size is set to zero,
    // so cursorPixels_ holds exactly the product of the stored sizes and compositeCursor() cannot
    // read past its end.
    if (length < cursorWidth_ * cursorHeight_) cursorWidth_ = cursorHeight_ = 0;
    cursorPixels_.assign(image, image + size_t(cursorWidth_) * size_t(cursorHeight_));
    cursorImageStale_ = false;
    return std::pair<int32_t, int32_t>{reply->x, reply->y};
}

// Sends its questions, gathers the dirty rectangles, adds those of the pointer, then fetches the
// rows. Rectangles are relative to the area, may overlap, and an empty list means that nothing
// changed. `ready`, when given, is called as parts arrive.
std::expected<std::vector<PixelRect>, CaptureFailure>
X11ScreenGrabber::update(bool drawCursor, const RowsReady& ready) {
    if (!segment_)
        return std::unexpected(failure(CaptureFailure::noDisplay, "nenhuma área observada"));
    drainEvents();
    // The text is empty because lost() ignores it when the connection has an error.
    if (xcb_connection_has_error(conn_)) return std::unexpected(lost(""));
    const PixelRect local{0, 0, area_.width, area_.height};
    std::vector<PixelRect> dirty;

    // The damage and the pointer are asked for together: one round trip, not one each.
    const bool wholeArea = fetchAll_;
    // Both cases are noted before the flags are cleared below. A whole fetch needs no region, yet
    // its damage is still taken, so that the same drawing is not reported again.
    const bool region = !fetchAll_ && damaged_;
    if (fetchAll_ || damaged_) {
        // Take the damage accumulated so far; whatever is drawn after this reaches the next
        // update, even while the rows are being fetched.
        xcb_damage_subtract(conn_, damage_, XCB_NONE, region_);
        // Taking the damage also arms the next event: at the level non-empty the server stays
        // silent until the damage has been emptied once.
        fetchAll_ = damaged_ = false;
    }
    xcb_xfixes_fetch_region_cookie_t regionCookie{};
    if (region) regionCookie = xcb_xfixes_fetch_region(conn_, region_);
    // A cursor image reply carries the position too, so either the image or the pointer is asked
    // for, never both.
    const bool newImage = drawCursor && cursorImageStale_;
    xcb_xfixes_get_cursor_image_cookie_t imageCookie{};
    xcb_query_pointer_cookie_t pointerCookie{};
    if (newImage)
        imageCookie = xcb_xfixes_get_cursor_image(conn_);
    else if (drawCursor)
        pointerCookie = xcb_query_pointer(conn_, root_);

    if (wholeArea) dirty.push_back(local);
    if (region) {
        auto reply = own(xcb_xfixes_fetch_region_reply(conn_, regionCookie, nullptr));
        if (!reply) {
            // The other reply is still on its way; unless discarded, xcb would keep it for a
            // caller that never comes.
            if (drawCursor)
                xcb_discard_reply(conn_, newImage ? imageCookie.sequence : pointerCookie.sequence);
            return std::unexpected(lost("a região alterada"));
        }
        const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(reply.get());
        int n = xcb_xfixes_fetch_region_rectangles_length(reply.get());
        for (int i = 0; i < n; ++i) {
            // From root to area pixels, then clipped. With an area at 1920,0, damage of 50x20 at
            // 1900,10 becomes -20,10 and is cut to 30x20 at 0,10. Damage on another monitor comes
            // out empty and is skipped.
            PixelRect rect = PixelRect{r[i].x, r[i].y, r[i].width, r[i].height}
                                 .translated(-area_.x, -area_.y)
                                 .intersection(local);
            if (!rect.empty()) dirty.push_back(rect);
        }
    }

    // The pointer: where it should be drawn now.
    PixelRect cursorRect;
    int32_t originX = 0, originY = 0;
    bool cursorChanged = false;
    if (drawCursor) {
        int32_t px = 0, py = 0;
        bool onScreen = true;
        if (newImage) {
            auto at = takeCursorImage(imageCookie.sequence);
            if (!at) return std::unexpected(at.error());
            std::tie(px, py) = *at;
            // Forces a redraw even when the rectangle stays the same, as a new image of equal size
            // may have taken the old one's place.
            cursorChanged = true;
        } else {
            auto reply = own(xcb_query_pointer_reply(conn_, pointerCookie, nullptr));
            if (!reply) return std::unexpected(lost("a posição do ponteiro"));
            // With the pointer on another screen cursorRect stays empty, which erases the pointer
            // drawn last.
            onScreen = reply->same_screen != 0;
            px = reply->root_x;
            py = reply->root_y;
        }
        // The image's top left corner in the area: a pointer at 2000,500 with hot spot 4,3 and an
        // area at 1920,0 gives 76,497. It may be negative at the edge; cursorRect is clipped but
        // the origin is not, so the right part of the image is still picked.
        originX = px - cursorHotX_ - area_.x;
        originY = py - cursorHotY_ - area_.y;
        if (onScreen)
            cursorRect =
                PixelRect{originX, originY, cursorWidth_, cursorHeight_}.intersection(local);
    }
    // The pointer is drawn on clean rows only: rows not fetched again still hold it, and
    // drawing it over itself darkens its soft edges each time.
    bool redraw = false;
    // The old place is fetched to wipe the pointer, the new one to have clean pixels under it.
    // Without drawCursor cursorRect is empty, so switching the pointer off also wipes it.
    if (cursorChanged || cursorRect != cursorDrawn_) {
        if (!cursorDrawn_.empty()) dirty.push_back(cursorDrawn_);
        if (!cursorRect.empty()) dirty.push_back(cursorRect);
        redraw = !cursorRect.empty();
    } else if (!cursorRect.empty()) {
        // Rows fetched again lose the pointer drawn over them.
        redraw = std::any_of(dirty.begin(), dirty.end(), [&](const PixelRect& r) {
            // Only the vertical overlap counts, since rows are fetched at full width: damage at
            // the left edge on rows 100 to 110 also overwrites those rows of a pointer at the
            // right edge.
            return r.y < cursorRect.bottom() && cursorRect.y < r.bottom();
        });
        // Adds the whole pointer, not just the rows in common, so that all of it is drawn on fresh
        // pixels.
        if (redraw) dirty.push_back(cursorRect);
    }
    if (dirty.empty()) return dirty;

    // Runs for each part as it arrives. The pointer's share is blended in before `ready` is
    // called, so the caller never sees those rows without it. Parts come from top to bottom, so
    // the dirty rows above `bottom` are complete.
    auto rowsDone = [&](int32_t top, int32_t bottom) {
        if (redraw) {
            PixelRect part = cursorRect.intersection({0, top, area_.width, bottom - top});
            if (!part.empty()) compositeCursor(part, originX, originY);
        }
        if (ready) ready(dirty, bottom);
    };
    // Bands are used only when someone listens for them. std::ref passes the lambda without a
    // copy, which would otherwise carry its captures into the std::function.
    if (auto ok = fetchRows(dirty, bool(ready), std::ref(rowsDone)); !ok)
        return std::unexpected(ok.error());
    // Recorded only after a complete fetch, as the place the next update() has to wipe.
    cursorDrawn_ = cursorRect;
    return dirty;
}

// Reduces the rectangles to row ranges, merges and perhaps splits them, sends all the requests,
// then collects the replies in the same order. `fetched` gets each finished range, relative to the
// area.
std::expected<void, CaptureFailure>
X11ScreenGrabber::fetchRows(const std::vector<PixelRect>& dirty, bool inBands,
                            const std::function<void(int32_t top, int32_t bottom)>& fetched) {
    std::vector<std::pair<int32_t, int32_t>> rows;
    rows.reserve(dirty.size());
    for (const auto& r : dirty)
        rows.emplace_back(r.y, r.bottom());
    std::sort(rows.begin(), rows.end());
    std::vector<std::pair<int32_t, int32_t>> merged;
    for (auto [top, bottom] : rows) {
        // Sorting lets each range be compared with the last one only. Rows 10-20 and 25-40 join to
        // 10-40, as 25 is at most 20 + 8, while 10-20 and 30-40 stay apart. The max keeps a range
        // that lies inside the last from shortening it.
        if (!merged.empty() && top <= merged.back().second + kRowMergeGap)
            merged.back().second = std::max(merged.back().second, bottom);
        else
            merged.emplace_back(top, bottom);
    }
    // In bands, a tall strip is asked for in parts, all at once: the server copies the next
    // while the caller works on the one that arrived.
    std::vector<std::pair<int32_t, int32_t>> parts;
    for (auto [top, bottom] : merged) {
        // Splitting stops below 128 rows so that no tiny rest is left: 0-200 becomes 0-64, 64-128
        // and 128-200. A strip of 100 rows stays whole.
        while (inBands && bottom - top >= 2 * kBandRows) {
            parts.emplace_back(top, top + kBandRows);
            top += kBandRows;
        }
        parts.emplace_back(top, bottom);
    }
    // Whole-width strips keep the mirror's row layout, so each lands straight in its place.
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    cookies.reserve(parts.size());
    for (auto [top, bottom] : parts) {
        // The position is in root pixels, but the offset into the segment counts from the area's
        // top: with rows of 7680 bytes, a part starting at row 64 is written at byte 491520. The
        // mask of all ones asks for every plane.
        cookies.push_back(xcb_shm_get_image(conn_, root_, int16_t(area_.x), int16_t(area_.y + top),
                                            uint16_t(area_.width), uint16_t(bottom - top), ~0u,
                                            XCB_IMAGE_FORMAT_Z_PIXMAP, segment_,
                                            uint32_t(size_t(top) * stride())));
    }
    bool ok = true;
    // The pixels are not in the reply; its arrival says that the server has written them. After a
    // failure the remaining replies are still collected, so none is left queued in xcb, but
    // `fetched` is no longer called.
    for (size_t i = 0; i < cookies.size(); ++i) {
        xcb_generic_error_t* err = nullptr;
        auto reply = own(xcb_shm_get_image_reply(conn_, cookies[i], &err));
        if (!reply) ok = false;
        std::free(err);
        if (ok) fetched(parts[i].first, parts[i].second);
    }
    if (!ok) return std::unexpected(lost("a leitura da imagem da tela"));
    return {};
}

// `rect` must lie inside both the area and the cursor image placed at the origin, as nothing is
// checked here. Each pixel may be blended just once after a fetch.
void X11ScreenGrabber::compositeCursor(PixelRect rect, int32_t originX, int32_t originY) {
    for (int32_t y = rect.y; y < rect.bottom(); ++y) {
        uint8_t* row = pixels_ + size_t(y) * stride();
        const uint32_t* src = cursorPixels_.data() + size_t(y - originY) * size_t(cursorWidth_);
        for (int32_t x = rect.x; x < rect.right(); ++x) {
            // Premultiplied ARGB over the screen.
            uint32_t s = src[x - originX];
            uint32_t a = s >> 24;
            if (a == 0) continue;
            uint8_t* d = row + size_t(x) * 4;
            // Byte 0 is blue in both the word and the screen's B,G,R,X layout, so one index serves
            // both; the fourth byte is left alone.
            for (int c = 0; c < 3; ++c) {
                uint32_t sc = (s >> (8 * c)) & 0xFF;
                // The cursor's colour is already multiplied by its alpha, so only the screen's is
                // scaled: alpha 128, colour 64 over 200 gives 64 + (200 * 127 + 127) / 255 = 164.
                // Adding 127 rounds to the nearest value, and the cap stops a colour larger than
                // its alpha from wrapping round.
                d[c] = uint8_t(std::min<uint32_t>(255, sc + (d[c] * (255 - a) + 127) / 255));
            }
        }
    }
}

} // namespace vx
