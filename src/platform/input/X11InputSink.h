#pragma once
// Synthetic input on an X server through XTEST, on a connection of its own. Keys are found by
// position: the XKB name of a key is looked up in the server's live keymap (reloaded when the
// layout changes), so the server's layout decides the symbol. Typed text uses the key of each
// character when the layout has it on its first two levels; the characters it lacks are lent
// spare keycodes (keys without symbols), two to a key (plain and with Shift), all of a text's in
// one change of the mapping over the range of keycodes that holds them, and given back in one
// when the text ends. Every change of the mapping reaches every client of the server and each
// reloads its keymap (a window manager re-grabs its bindings), so a text costs two changes
// however many such characters it has, or two per batch when it has more than the spare keys
// hold. A client reads a changed key's symbol only when it gets to the key's event, which
// may be late (a toolkit asks the server for the map as it translates the event): a text's keys
// keep their symbols until the window that has the focus has read them, which it says by
// answering a ping (_NET_WM_PING, which GTK and Qt answer in the order of their events), and are
// given back then, or `readWaitUs` after the last key when it does not answer (stopped, closed);
// one that takes no pings is given `borrowHoldUs`. Either way the keyboard is as it was within
// two seconds of a text's last key.
// A key press or text counts as delivered only when the focus was on an application's window
// (not none, not the root, not the window manager's own) as it began and is on the same one at
// its end, and that window has read it (answered a ping sent after it, where it takes pings, or
// closed meanwhile, as a dialog does on its Enter); a text that cannot be is not typed further.
// A key's release always counts: it lets go of the key on the server wherever it goes. Modifiers
// named by the flags of an event are pressed and released on their own, except those the device
// holds as keys; a held key does not auto-repeat. A key or text that follows a button press waits,
// at most `clickFocusWaitUs` after the press, until the window manager has given the focus to the
// clicked window, so that typing right after a tap reaches the window tapped; and, at most
// `clickThroughWaitUs` after it, until the server has let through the buttons released since: a
// window manager that holds a click until it has acted on it freezes the pointer, not the keyboard,
// so keys typed meanwhile would reach the window before the click that should come first (an entry
// would put its cursor where it was tapped in the middle of the text).

#include <bitset>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/input/InputSink.h"

struct xcb_connection_t;
struct xkb_context;
struct xkb_keymap;

namespace vx {

class X11InputSink final : public InputSink {
public:
    /// Connects to `displayName` (empty: $DISPLAY); fails with a readable reason when there is no
    /// X server, no XTEST or no usable keyboard extension.
    static std::expected<std::unique_ptr<X11InputSink>, std::string>
    connect(const std::string& displayName = {});
    /// Lets go of what it holds and restores the keys it bound.
    ~X11InputSink() override;
    X11InputSink(const X11InputSink&) = delete;
    X11InputSink& operator=(const X11InputSink&) = delete;

    std::optional<InputRect> displayBounds(uint32_t displayID) override;
    std::optional<InputPoint> pointerLocation() override;
    void postMouse(const InputMouseEvent& event) override;
    bool postKey(const InputKeyEvent& event) override;
    void beginText(std::u16string_view text) override;
    void postText(std::u16string_view run) override;
    bool endText() override;
    void postScroll(int32_t wheel1, int32_t wheel2) override;
    void releaseSynthetic() override;
    void flush() override;

    /// Returns once the server has carried out everything posted so far.
    void sync();

    /// The RandR monitor identifiers (atoms of their names), the primary first.
    std::vector<uint32_t> displayIDs();

    /// Pixels of scrolling per wheel click.
    static constexpr int32_t pixelsPerWheelClick = 40;
    /// How long after a button press a key waits, at most, for the focus the press brings.
    static constexpr uint64_t clickFocusWaitUs = 100'000;
    /// How long after a button press a key waits, at most, for a click held by another client.
    static constexpr uint64_t clickThroughWaitUs = 2'000'000;
    /// How long a lent key keeps its symbol after the server delivered its last event, for a
    /// window that does not answer pings.
    static constexpr uint64_t borrowHoldUs = 1'000'000;
    /// How long a key or text waits, at most, for the focused window to answer that it has read
    /// it.
    static constexpr uint64_t readWaitUs = 1'500'000;

private:
    X11InputSink() = default;
    std::optional<std::string> setUp(const std::string& displayName);
    void drainEvents();
    /// Takes note of one event: a changed keymap or a changed set of monitors.
    void handleEvent(const void* event);
    void reloadKeymap();
    void loadMonitors();
    void syncModifiers(uint64_t flags);
    void fakeKey(uint8_t keycode, bool down);
    /// The keysym that types `c`; 0 for none.
    static uint32_t keysymOf(char32_t c);
    /// Types the key of `keysym` on the layout or lent for the text; false when it has none.
    bool tapCharacter(uint32_t keysym);

    /// The window that has the keyboard, as far as a delivery goes.
    struct Target {
        uint32_t client = 0; // the application's window; none for nobody's
        uint32_t pinged = 0; // the window that takes pings for it; none when it takes none
    };
    Target focusTarget();
    /// Has the server deliver everything posted so far and `target` read it: its answer to a
    /// ping, at most `readWaitUs`; for a window that takes no pings, `holdUs` (0: at once).
    bool awaitRead(const Target& target, uint64_t holdUs);
    /// Lends spare keys, in one change of the mapping, to the characters of the text from its
    /// character `from` on that the layout lacks, as many as the spare keys hold, once those of
    /// an earlier batch are read and given back.
    void lendFrom(size_t from);
    /// Gives every lent key back in one change.
    void giveBack();
    /// Writes the keysyms of `rows` (keycode -> row) over the range of keycodes that holds them,
    /// the keys between keeping theirs; returns the rows those keycodes had.
    std::map<uint8_t, std::vector<uint32_t>>
    changeMapping(const std::map<uint8_t, std::vector<uint32_t>>& rows);
    /// A fresh reading of the pointer after the move just posted, taken on the next
    /// pointerLocation without a round trip of its own.
    void queryPointerLater();
    void releaseModifiers();
    void moveTo(InputPoint at);
    void clickWheel(uint8_t button, int count);
    void restoreRepeat(uint8_t keycode);
    /// The root's child that holds `window`; none for the root itself or an unknown window.
    uint32_t topLevel(uint32_t window);
    /// Waits until the window of the last press holds the focus and the server has carried out
    /// the buttons released since, or their time is up.
    void awaitClick();

    struct Monitor {
        uint32_t id;
        InputRect bounds;
        bool primary;
    };
    struct KeyLevel {
        uint8_t keycode;
        uint8_t level; // 0 plain, 1 with Shift
    };

    xcb_connection_t* conn_ = nullptr;
    uint32_t root_ = 0;
    uint8_t xkbEvent_ = 0;
    uint32_t atomProtocols_ = 0, atomPing_ = 0, atomWmState_ = 0, atomWmCheck_ = 0;
    bool watchingRoot_ = false; // ping answers come to the root window
    uint32_t pings_ = 0;        // the number of the last ping sent
    uint8_t randrEvent_ = 0;
    bool haveRandr_ = false;
    int32_t deviceID_ = -1;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    bool keymapStale_ = false;
    uint8_t minKeycode_ = 8, maxKeycode_ = 255;

    std::unordered_map<uint32_t, KeyLevel> byKeysym_;   // keysym -> key on the first two levels
    std::vector<uint8_t> spare_;                        // keycodes without symbols, for lending
    // Keys with more than two levels or groups, which a change of the core mapping over them
    // would not write back as they were (the F keys' and keypad's Ctrl+Alt actions became a
    // group of their own, on every key): a change never spans one.
    std::bitset<256> rich_;
    std::unordered_map<uint32_t, KeyLevel> lent_;       // keysym -> spare key lent for this text
    std::map<uint8_t, std::vector<uint32_t>> lentRows_; // lent keycode -> its row before
    std::vector<uint32_t> pristine_; // every key's core row before the text lent any
    size_t pristineWidth_ = 0;
    // Ranges of keycodes whose change is ours, until the server's notice of it arrives.
    std::vector<std::pair<uint8_t, uint8_t>> ownChanges_;

    // The text being typed: the keysym of each of its characters, the next one, the window it
    // goes to, and whether it is lost (nobody's window, or one that did not read it in time).
    std::vector<uint32_t> textKeysyms_;
    size_t textAt_ = 0;
    bool inText_ = false;
    bool textLost_ = false;
    Target textTarget_;
    bool textLent_ = false; // spare keys were lent during the text

    // A window that did not answer its last ping in time is not waited for again until it
    // answers one.
    uint32_t unresponsive_ = 0;

    bool pointerQueued_ = false;
    unsigned pointerQuery_ = 0; // sequence number of the queued pointer query

    // Modifiers pressed on the device's behalf: shift, control, alt, super.
    uint8_t syntheticHeld_ = 0;
    std::set<uint32_t> deviceModifierKeys_; // usages 224-231 the device holds

    std::vector<uint8_t> repeats_; // the server's per-key auto-repeat bitmap (32 bytes)
    std::set<uint8_t> repeatOff_;  // held keys whose auto-repeat is switched off

    std::vector<Monitor> monitors_;
    bool monitorsStale_ = true;
    int32_t wheelY_ = 0, wheelX_ = 0;

    // The last button press, until a key has waited for it: the top-level window under it and
    // the X button masks of the buttons released since.
    bool clickPending_ = false;
    uint32_t clickedWindow_ = 0;
    uint64_t clickedAtUs_ = 0;
    uint16_t clickReleased_ = 0;
};

/// The sink the host injects with: X11 when it can; otherwise one warning line on standard error
/// and a sink that posts nothing.
std::shared_ptr<InputSink> openInputSink(const std::string& displayName = {});

} // namespace vx
