#pragma once
// Screen pixels from an X server: one connection that mirrors one rectangle of the root window in
// shared memory (MIT-SHM), learns what changed from DAMAGE, lists the displays through RandR
// monitors and draws the pointer from the XFIXES cursor image, which plain GetImage never holds.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/PixelRect.h"
#include "platform/sched/ServerProcess.h"

struct xcb_connection_t;

namespace vx {

/// Why capture could not start or go on. The codes are the capture domain's error codes.
struct CaptureFailure {
    enum Code : int {
        noDisplay = 1,         // no display to capture
        cannotConnect = 2,     // the X server does not answer
        unsupportedScreen = 3, // root window is not 24/32-bit TrueColor BGRX
        missingExtension = 4,  // MIT-SHM 1.2, DAMAGE, XFIXES 4 or RandR 1.5 is absent
        sharedMemory = 5,      // the shared image could not be set up
        connectionLost = 6,    // the X server went away or refused a request
        invalidSize = 7,       // the requested capture size is not a picture
    };
    int code = 0;
    std::string message;
};

/// One display as RandR describes it: a monitor, identified by the atom of its name.
struct X11Monitor {
    uint32_t id = 0;
    std::string name;
    PixelRect bounds; // in root window pixels (on X11, points and pixels are the same)
    bool primary = false;
};

class X11ScreenGrabber {
public:
    /// Connects to `displayName` (empty: $DISPLAY) and checks what capture needs of the server.
    static std::expected<std::unique_ptr<X11ScreenGrabber>, CaptureFailure>
    connect(const std::string& displayName = {});
    ~X11ScreenGrabber();
    X11ScreenGrabber(const X11ScreenGrabber&) = delete;
    X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

    /// The active monitors, the main display first and marked primary even when X marks none
    /// (MainDisplay.h), the server's order otherwise.
    std::expected<std::vector<X11Monitor>, CaptureFailure> monitors();

    /// Starts mirroring `area` of the root window (replacing an earlier area). The next
    /// `update` fetches all of it.
    std::expected<void, CaptureFailure> watch(PixelRect area);

    /// Told, while `update` fetches, that every row above `rows` is now final in the mirror;
    /// `changed` is what the update will return.
    using RowsReady = std::function<void(const std::vector<PixelRect>& changed, int32_t rows)>;

    /// Brings the mirror up to date and returns what changed since the last call, in
    /// coordinates of the watched area: the damaged parts of the screen and, with `drawCursor`,
    /// where the pointer was and is drawn. The pointer is composited into the mirror. Empty when
    /// nothing changed; then no pixels are moved at all. With `ready`, tall changes are fetched
    /// in bands and `ready` hears of each, top to bottom, as it arrives.
    std::expected<std::vector<PixelRect>, CaptureFailure> update(bool drawCursor,
                                                                 const RowsReady& ready = {});

    /// Whether RandR reported a change of screens or monitors since the last call.
    bool takeDisplaysChanged();

    /// The X server's process as it was when the connection was made, when it runs on this
    /// machine where this process can see it (a local connection to a process named X...) and
    /// is this user's own or root's; what the server's raised nice is aimed at.
    const std::optional<ServerProcess>& serverProcess() const { return server_; }

    /// The connection's descriptor: readable when the server has news. Events a reply brought
    /// along wait inside the connection instead, so after any call that read a reply, ask
    /// `hasNews` before waiting on the descriptor again.
    int descriptor() const;
    /// Reads the events that arrived: whether the next `update` has something to fetch (the
    /// screen was damaged or, with `drawCursor`, the pointer's image changed), or the
    /// connection broke, which the next `update` reports.
    bool hasNews(bool drawCursor);
    bool broken() const;

    /// The mirrored area as 32-bit B,G,R,X pixels, `stride` bytes a row.
    const uint8_t* pixels() const { return pixels_; }
    size_t stride() const { return size_t(area_.width) * 4; }
    PixelRect area() const { return area_; }

private:
    X11ScreenGrabber() = default;
    std::expected<void, CaptureFailure> checkServer();
    std::optional<ServerProcess> findServer() const;
    void drainEvents();
    /// Fetches the rows `dirty` covers (in bands if asked), telling `fetched` of each part.
    std::expected<void, CaptureFailure>
    fetchRows(const std::vector<PixelRect>& dirty, bool inBands,
              const std::function<void(int32_t top, int32_t bottom)>& fetched);
    /// Takes the pointer image asked for; returns where the pointer is (root coordinates).
    std::expected<std::pair<int32_t, int32_t>, CaptureFailure> takeCursorImage(uint32_t sequence);
    void compositeCursor(PixelRect rect, int32_t originX, int32_t originY);
    CaptureFailure lost(const std::string& what) const;
    void releaseImage();

    xcb_connection_t* conn_ = nullptr;
    std::optional<ServerProcess> server_;
    uint32_t root_ = 0;
    uint8_t damageEvent_ = 0;
    uint8_t randrEvent_ = 0;
    uint8_t xfixesEvent_ = 0;
    uint32_t damage_ = 0;
    uint32_t region_ = 0;
    uint32_t segment_ = 0;
    uint8_t* pixels_ = nullptr;
    size_t mappedBytes_ = 0;
    PixelRect area_;
    bool damaged_ = false;
    bool fetchAll_ = false;
    bool displaysChanged_ = false;

    // The pointer: its image (premultiplied B,G,R,A), hot spot, and where it is drawn in the
    // mirror (area coordinates; empty when it is not).
    std::vector<uint32_t> cursorPixels_;
    int32_t cursorWidth_ = 0, cursorHeight_ = 0, cursorHotX_ = 0, cursorHotY_ = 0;
    bool cursorImageStale_ = true;
    PixelRect cursorDrawn_;
};

} // namespace vx
