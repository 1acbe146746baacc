#pragma once
// Turns the device's input into synthetic events: pointer moves and scrolling as they come (newest
// wins), critical events (keys, buttons, text, release-all) strictly in sequence order through a
// reorder buffer and a gate (the acknowledger's verdict). It remembers what it pressed so that it
// can release everything when the client goes away, the target display changes or the sequence
// has to be resynchronised. Confined to the input queue; posting is synchronous.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "VXWire/input/VXCriticalEvent.h"
#include "VXWire/input/VXPointerEvent.h"
#include "base/MonoClock.h"
#include "platform/input/InputSink.h"

namespace vx {

class InputInjector {
public:
    /// Presses of the same button closer than this count as one multi-click.
    static constexpr uint64_t doubleClickUs = 350'000;
    /// A critical sequence number this far ahead gives up the events missing before it.
    static constexpr int32_t resyncGap = 256;
    /// Text is posted in runs of at most this many UTF-16 units.
    static constexpr size_t textRunUnits = 20;

    struct CursorReport {
        uint32_t x = 0, y = 0; // 0...65535 across the target display
        uint32_t widthPt = 0, heightPt = 0;
        bool operator==(const CursorReport&) const = default;
    };

    using Gate = std::function<bool(const VXCriticalEvent&)>;
    /// Told of an event the gate let through whose key or text did not reach a window that read
    /// it.
    using Lost = std::function<void(const VXCriticalEvent&)>;

    /// `nowUs` is the clock of click counting.
    InputInjector(uint32_t displayID, std::shared_ptr<InputSink> sink,
                  std::function<uint64_t()> nowUs = &MonoClock::nowUs);

    /// Applies one pointer event; false only when it is stale.
    bool apply(const VXPointerEvent& pointer);
    /// Applies, in order, what has become deliverable; the gate decides each event.
    void receive(const VXCriticalEvent& critical, const Gate& gate, const Lost& lost = {});
    /// The same without a gate: every deliverable event is applied.
    void receive(const VXCriticalInput& critical);
    void releaseAll();
    void switchDisplay(uint32_t displayID);
    void resetSequences(uint32_t firstCritical);

    /// The highest critical sequence number consumed in order (4294967295 before the first).
    uint32_t ackSeq() const { return nextCriticalSeq_ - 1; }
    CursorReport cursorOnDisplay();

    uint32_t displayID() const { return displayID_; }
    void setDisplayID(uint32_t displayID) { displayID_ = displayID; }
    InputPoint cursor() const { return cursor_; }
    uint64_t modifierFlags() const { return modifierFlags_; }

private:
    /// Whether a key or text reached a window that read it (true for the others).
    bool applyCritical(const VXCriticalInput& input);
    bool applyKey(const VXCriticalInput::Key& key);
    void applyButton(const VXCriticalInput::Button& button);
    bool applyText(const std::string& typed);
    void releaseAllHeld();
    /// `by`: a relative move of that much from where the pointer really is.
    void move(InputPoint to, std::optional<InputPoint> by = std::nullopt);
    void postButton(uint32_t button, bool down, bool wherePointerIs = false);
    /// Where the pointer really is (the sink's reading, else the last known); becomes `cursor_`.
    InputPoint here();
    /// A point from 16-bit display units, kept on the display.
    static InputPoint unitPoint(const InputRect& bounds, uint32_t x, uint32_t y);

    std::shared_ptr<InputSink> sink_;
    std::function<uint64_t()> nowUs_;
    std::set<uint32_t> pressedKeys_;
    std::set<uint32_t> pressedButtons_;
    uint64_t modifierFlags_ = 0;
    std::optional<uint32_t> lastPointerSeq_;
    uint32_t nextCriticalSeq_ = 0;
    std::map<uint32_t, VXCriticalEvent> pendingCritical_;
    InputPoint cursor_;
    struct LastClick {
        uint32_t button = 0;
        uint64_t atUs = 0;
        int64_t count = 0;
    } lastClick_;
    uint32_t displayID_ = 0;
};

} // namespace vx
