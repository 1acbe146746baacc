#pragma once
// A window that sees what an X server delivers, as an application would: it covers the screen,
// holds the keyboard focus and writes down every key, button and motion event, with the symbol
// and text the server's current keymap gives a key (read through xkbcommon-x11, reloaded when
// the map changes, in event order).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace vx::test {

class XInputRecorder {
public:
    struct Event {
        enum class Type { keyPress, keyRelease, buttonPress, buttonRelease, motion };
        Type type = Type::motion;
        uint8_t detail = 0;  // keycode or button
        uint16_t state = 0;  // modifier and button mask before the event
        uint32_t keysym = 0; // keys only
        std::string text;    // keys only: what the key types
        int16_t rootX = 0, rootY = 0;
    };

    /// How the window answers _NET_WM_PING, if at all: in the order of its events (once it has
    /// read everything before the ping), sent to the root for the clients that watch its
    /// children (GTK) or the root itself (Qt), and for the window manager.
    enum class Pings { none, likeGtk, likeQt };
    explicit XInputRecorder(const std::string& display, Pings pings = Pings::none);
    ~XInputRecorder();
    XInputRecorder(const XInputRecorder&) = delete;
    XInputRecorder& operator=(const XInputRecorder&) = delete;
    bool ok() const;
    /// The window's id.
    uint32_t window() const { return window_; }

    /// Reads what has arrived until `done` holds for the events so far or `limit` passes.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Reads until `count` events of `type` have arrived.
    bool waitForCount(Event::Type type, size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
    const std::vector<Event>& events() const { return events_; }
    void clear() { events_.clear(); }

    /// The text typed by the key presses so far.
    std::string typed() const;
    size_t count(Event::Type type) const;

    /// Keys down (QueryKeymap) and the pointer's button mask and position (QueryPointer).
    std::vector<uint8_t> keysDown();
    uint16_t pointerMask();
    std::pair<int, int> pointer();
    /// The keycode of an XKB key name in the current map.
    uint8_t keycode(const char* xkbName);

    static constexpr uint16_t shiftMask = 1, controlMask = 4, mod1Mask = 8, mod4Mask = 64;

private:
    void reloadKeymap();
    void handle(const void* event);

    xcb_connection_t* conn_ = nullptr;
    uint32_t root_ = 0;
    uint32_t window_ = 0;
    uint8_t xkbEvent_ = 0;
    uint32_t atomPing_ = 0;
    uint32_t pingAnswerMask_ = 0;
    int32_t deviceID_ = -1;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    std::vector<Event> events_;
};

} // namespace vx::test
