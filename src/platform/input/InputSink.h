#pragma once
// Where synthetic input goes: mouse events with a button, click state and modifier flags, keys
// with their code and flags, runs of typed text and scroll-wheel pixels. The injector above
// decides what to post; a sink turns it into the window system's events (X11InputSink) or
// records it (tests).

#include <cstdint>
#include <optional>
#include <string_view>

namespace vx {

/// The modifier masks carried by every key, button and move event.
namespace InputFlags {
inline constexpr uint64_t capsLock = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;
inline constexpr uint64_t command = 0x100000;
inline constexpr uint64_t fn = 0x800000;
} // namespace InputFlags

/// A point in global display coordinates (on X11, root-window pixels).
struct InputPoint {
    double x = 0;
    double y = 0;
    bool operator==(const InputPoint&) const = default;
};

struct InputRect {
    double minX = 0;
    double minY = 0;
    double width = 0;
    double height = 0;
    double maxX() const { return minX + width; }
    double maxY() const { return minY + height; }
    bool operator==(const InputRect&) const = default;
};

struct InputMouseEvent {
    enum class Type : uint8_t { moved, down, up, dragged };
    Type type = Type::moved;
    /// 1 left, 2 right, 3 and up other buttons; 0 for a plain move.
    uint32_t button = 0;
    InputPoint at;
    /// When present, the pointer goes this far from wherever it really is (someone else may have
    /// moved it since `pointerLocation`), `at` being where the injector expects it to land; zero
    /// for a button that acts where the pointer is.
    std::optional<InputPoint> by;
    int64_t clickState = 0;
    uint64_t flags = 0;
    bool operator==(const InputMouseEvent&) const = default;
};

struct InputKeyEvent {
    uint32_t hidUsage = 0;
    /// The key's code on the reference keyboard; what a sink that speaks those codes posts.
    uint16_t keyCode = 0;
    /// The XKB name of the key at that position ("AC01"); what an X11 sink looks up.
    std::string_view xkbName;
    bool down = false;
    uint64_t flags = 0;
    bool operator==(const InputKeyEvent&) const = default;
};

class InputSink {
public:
    virtual ~InputSink() = default;

    /// The bounds of a display in global coordinates; nothing when it does not exist (any more).
    virtual std::optional<InputRect> displayBounds(uint32_t displayID) = 0;
    /// Where the pointer is, read no earlier than the last move posted through this sink;
    /// nothing when it cannot be read.
    virtual std::optional<InputPoint> pointerLocation() = 0;

    virtual void postMouse(const InputMouseEvent& event) = 0;
    /// Posts a key; whether the window that has the keyboard got it.
    virtual bool postKey(const InputKeyEvent& event) = 0;
    /// A text is about to come in runs (postText): a sink may prepare for all of its characters
    /// at once.
    virtual void beginText(std::u16string_view text) { (void)text; }
    /// Types a run of text (UTF-16, never splitting a surrogate pair) without modifiers.
    virtual void postText(std::u16string_view run) = 0;
    /// The runs of the text begun with `beginText` are all posted: whether the window that has the
    /// keyboard got the text.
    virtual bool endText() { return true; }
    /// Scroll wheels in pixels: vertical (positive up) and horizontal.
    virtual void postScroll(int32_t wheel1, int32_t wheel2) = 0;
    /// Everything held has been released: modifiers the sink pressed on its own and keys it
    /// bound for typing go back too.
    virtual void releaseSynthetic() = 0;
    /// A batch of events is complete.
    virtual void flush() = 0;
};

/// The sink of a host that cannot inject input: it knows no display and posts nothing, and says
/// that no key press or text reached a window (a release has nothing to lose).
class NoInputSink final : public InputSink {
public:
    std::optional<InputRect> displayBounds(uint32_t) override { return std::nullopt; }
    std::optional<InputPoint> pointerLocation() override { return std::nullopt; }
    void postMouse(const InputMouseEvent&) override {}
    bool postKey(const InputKeyEvent& event) override { return !event.down; }
    void postText(std::u16string_view) override {}
    bool endText() override { return false; }
    void postScroll(int32_t, int32_t) override {}
    void releaseSynthetic() override {}
    void flush() override {}
};

} // namespace vx
