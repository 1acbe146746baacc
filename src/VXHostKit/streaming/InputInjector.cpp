/*
 * Turns the device's pointer and critical events into mouse, scroll, key and text calls on an
 * `InputSink`. Pointer events apply at once, and stale ones are dropped; critical events wait in
 * `pendingCritical_` until their sequence number is next. The sets of pressed keys and buttons
 * filter out repeated presses and releases, and let everything held go up on a large sequence gap,
 * a display switch or a request. `cursor_` is the last known position, refreshed from the sink
 * where a local mouse may have moved it. Nothing here takes a lock, so calls must not overlap.
 */
#include "VXHostKit/streaming/InputInjector.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "VXHostKit/streaming/HIDKeymap.h"
#include "VXWire/session/VXSeq.h"
#include "base/Text.h"

namespace vx {
namespace {

// Maps modifier by modifier, since the wire's bits and the sink's flags are separate sets; a wire
// bit without a test here is dropped.
uint64_t flagsOf(uint32_t modifiers) {
    const VXModifiers m{modifiers};
    uint64_t flags = 0;
    if (m.contains(VXModifiers::shift())) flags |= InputFlags::shift;
    if (m.contains(VXModifiers::control())) flags |= InputFlags::control;
    if (m.contains(VXModifiers::option())) flags |= InputFlags::option;
    if (m.contains(VXModifiers::command())) flags |= InputFlags::command;
    if (m.contains(VXModifiers::capsLock())) flags |= InputFlags::capsLock;
    if (m.contains(VXModifiers::fn())) flags |= InputFlags::fn;
    return flags;
}

/// Clamps into minimum ... maximum - 1, the last whole point on the display.
double onDisplay(double v, double minimum, double maximum) {
    // The inner max keeps the upper bound from falling below the lower one on a display less than
    // one point wide, where `std::clamp` would be undefined.
    return std::clamp(v, minimum, std::max(minimum, maximum - 1));
}

} // namespace

InputInjector::InputInjector(uint32_t displayID, std::shared_ptr<InputSink> sink,
                             std::function<uint64_t()> nowUs)
    : sink_(std::move(sink)), nowUs_(std::move(nowUs)), displayID_(displayID) {
    // Starts from the real pointer position, which `cursor_` needs if the sink cannot report one
    // later.
    if (auto p = sink_->pointerLocation()) cursor_ = *p;
}

// Maps 0 ... 65535 onto the display. On one that starts at 1920 and is 1920 wide, x = 65535 gives
// 3840, clamped to 3839.
InputPoint InputInjector::unitPoint(const InputRect& b, uint32_t x, uint32_t y) {
    // Full scale (65535) would land on the first point past the display, on its neighbour.
    return {onDisplay(b.minX + b.width * double(x) / 65535.0, b.minX, b.maxX()),
            onDisplay(b.minY + b.height * double(y) / 65535.0, b.minY, b.maxY())};
}

bool InputInjector::apply(const VXPointerEvent& pointer) {
    // Same or older than the last one applied: going back to it would make the pointer jump. After
    // a reset the first event is accepted whatever its number.
    if (lastPointerSeq_ && vxSeqDiff(pointer.seq, *lastPointerSeq_) < 1) return false;
    lastPointerSeq_ = pointer.seq;
    const auto bounds = sink_->displayBounds(displayID_);
    if (!bounds) return true; // the display is gone: nothing to move on
    switch (pointer.kind) {
    case VXPointerEvent::Kind::moveAbs:
        move(unitPoint(*bounds, pointer.x, pointer.y));
        break;
    case VXPointerEvent::Kind::moveRel: {
        // From where the pointer is: a local mouse may have moved it since our last move.
        const InputPoint from = here();
        const InputPoint to{onDisplay(from.x + pointer.dx, bounds->minX, bounds->maxX()),
                            onDisplay(from.y + pointer.dy, bounds->minY, bounds->maxY())};
        // The offset is what the clamp left of the movement. From 1915 with dx = 10 on a display
        // ending at 1920, the target is 1919 and the offset 4.
        move(to, InputPoint{to.x - from.x, to.y - from.y});
        break;
    }
    case VXPointerEvent::Kind::scroll:
        sink_->postScroll(pointer.dy, pointer.dx);
        break;
    }
    sink_->flush();
    return true;
}

// Asks the sink and updates `cursor_`; when the sink cannot tell, the last known position stands.
InputPoint InputInjector::here() {
    if (auto p = sink_->pointerLocation()) cursor_ = *p;
    return cursor_;
}

void InputInjector::move(InputPoint to, std::optional<InputPoint> by) {
    cursor_ = to;
    InputMouseEvent e{
        .type = InputMouseEvent::Type::moved, .at = to, .by = by, .flags = modifierFlags_};
    // With several buttons held, the drag is reported for the lowest number; a held button above 3
    // does not make the move a drag.
    for (uint32_t b : {1u, 2u, 3u}) {
        if (pressedButtons_.contains(b)) {
            e.type = InputMouseEvent::Type::dragged;
            e.button = b;
            break;
        }
    }
    sink_->postMouse(e);
}

void InputInjector::receive(const VXCriticalEvent& critical, const Gate& gate, const Lost& lost) {
    const uint32_t seq = critical.input.seq();
    const int32_t d = vxSeqDiff(seq, nextCriticalSeq_);
    // Already applied or skipped, so a retransmitted event is not applied twice.
    if (d < 0) return;
    // The events in the gap are given up. The releases of held keys and buttons may be among them,
    // so everything goes up before counting restarts at this event.
    if (d >= resyncGap) {
        releaseAllHeld();
        nextCriticalSeq_ = seq;
        pendingCritical_.clear();
    }
    pendingCritical_.insert_or_assign(seq, critical);
    // Applies the unbroken run from the next number on. If 5 is next and 6 and 7 came first, they
    // wait; the arrival of 5 then applies 5, 6 and 7 in that order.
    for (auto it = pendingCritical_.find(nextCriticalSeq_); it != pendingCritical_.end();
         it = pendingCritical_.find(nextCriticalSeq_)) {
        VXCriticalEvent event = std::move(it->second);
        pendingCritical_.erase(it);
        // `lost` hears only of events the gate let through and the sink failed to deliver. Refused
        // and lost events still use up their number, otherwise the ones behind them would wait
        // forever.
        if ((!gate || gate(event)) && !applyCritical(event.input) && lost) lost(event);
        nextCriticalSeq_ += 1;
    }
    sink_->flush();
}

void InputInjector::receive(const VXCriticalInput& critical) {
    receive(VXCriticalEvent(critical), Gate{});
}

// Returns false only for a key or text the sink reports as undelivered; buttons count as applied.
// A payload that is neither key, button nor text releases everything held.
bool InputInjector::applyCritical(const VXCriticalInput& input) {
    return std::visit(
        [this](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, VXCriticalInput::Key>) {
                return applyKey(c);
            } else if constexpr (std::is_same_v<T, VXCriticalInput::Button>) {
                applyButton(c);
                return true;
            } else if constexpr (std::is_same_v<T, VXCriticalInput::Text>) {
                return applyText(c.text);
            } else {
                releaseAllHeld();
                return true;
            }
        },
        input.payload());
}

bool InputInjector::applyKey(const VXCriticalInput::Key& key) {
    // Taken over even when the key itself turns out to be a repeat or unmapped, because later
    // mouse events carry these flags too.
    modifierFlags_ = flagsOf(key.modifiers);
    // A repeated press of a held key, or the release of one not held, has nothing to deliver.
    if (key.down ? !pressedKeys_.insert(key.hidUsage).second
                 : pressedKeys_.erase(key.hidUsage) == 0)
        return true;
    const HIDKeymap::Entry* entry = HIDKeymap::entry(key.hidUsage);
    // An unmapped key counts as applied, so it is not reported as lost, and it stays in
    // `pressedKeys_` until its release.
    if (!entry) return true;
    return sink_->postKey(
        {key.hidUsage, entry->macKeyCode, entry->xkbName, key.down, modifierFlags_});
}

void InputInjector::applyButton(const VXCriticalInput::Button& button) {
    const bool wherePointerIs = button.x == 0 && button.y == 0;
    InputPoint at = cursor_;
    if (!wherePointerIs) {
        const auto bounds = sink_->displayBounds(displayID_);
        // Returns before the set changes: a button whose release arrives now stays recorded as
        // held, and `releaseAllHeld` can still let it go.
        if (!bounds) return; // no display to click on
        at = unitPoint(*bounds, button.x, button.y);
    }
    if (button.down ? !pressedButtons_.insert(button.button).second
                    : pressedButtons_.erase(button.button) == 0)
        return;
    cursor_ = wherePointerIs ? here() : at;
    postButton(button.button, button.down, wherePointerIs);
}

void InputInjector::postButton(uint32_t button, bool down, bool wherePointerIs) {
    if (down) {
        const uint64_t now = nowUs_();
        // Counts presses of one button, each less than `doubleClickUs` after the one before: 1, 2,
        // 3, then 3 again. Another button or a longer pause starts at 1. The test of `now` against
        // `atUs` keeps the unsigned subtraction from wrapping if the clock steps back.
        const bool again = lastClick_.button == button && lastClick_.count > 0 &&
                           now >= lastClick_.atUs && now - lastClick_.atUs < doubleClickUs;
        lastClick_ = {button, now, again ? std::min<int64_t>(lastClick_.count + 1, 3) : 1};
    }
    sink_->postMouse({.type = down ? InputMouseEvent::Type::down : InputMouseEvent::Type::up,
                      .button = button,
                      .at = cursor_,
                      .by = wherePointerIs ? std::optional(InputPoint{}) : std::nullopt,
                      .clickState = lastClick_.count,
                      .flags = modifierFlags_});
}

bool InputInjector::applyText(const std::string& typed) {
    std::u16string whole;
    whole.reserve(typed.size());
    for (size_t pos = 0; pos < typed.size();) {
        const text::Utf8Step step = text::decodeAt(typed, pos);
        // The loop ends only because each decoding step consumes at least one byte.
        pos += step.length;
        const char32_t c = step.value;
        if (c > 0xFFFF) {
            // Splits a character beyond 16 bits into a surrogate pair: U+1F600 less 0x10000 is
            // 0xF600, whose upper bits 0x3D give D83D and lower bits 0x200 give DE00.
            whole.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
            whole.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            whole.push_back(char16_t(c));
        }
    }
    if (whole.empty()) return true;
    // The sink hears of the whole text first, to prepare for all of its characters at once; then
    // UTF-16 runs of at most 20 units, a run that would split a surrogate pair ending before it.
    sink_->beginText(whole);
    for (size_t at = 0; at < whole.size();) {
        size_t n = std::min(textRunUnits, whole.size() - at);
        // With 25 units and a pair at indexes 19 and 20, the first run shrinks to 19 units and the
        // second carries the remaining 6, pair included.
        if (at + n < whole.size() && whole[at + n - 1] >= 0xD800 && whole[at + n - 1] < 0xDC00)
            n -= 1;
        sink_->postText(std::u16string_view(whole).substr(at, n));
        at += n;
    }
    return sink_->endText();
}

void InputInjector::releaseAllHeld() {
    // The buttons go up where the pointer is, not where the injector last put it.
    if (!pressedButtons_.empty()) here();
    for (uint32_t b : pressedButtons_) {
        sink_->postMouse({.type = InputMouseEvent::Type::up,
                          .button = b,
                          .at = cursor_,
                          .by = InputPoint{},
                          .clickState = lastClick_.count,
                          .flags = modifierFlags_});
    }
    pressedButtons_.clear();
    // Cleared after the buttons, which go up with the modifiers still set, and before the keys,
    // which go up with none.
    modifierFlags_ = 0;
    for (uint32_t usage : pressedKeys_) {
        // Unmapped usages were recorded but never posted, so there is nothing to release for them.
        if (const HIDKeymap::Entry* entry = HIDKeymap::entry(usage))
            sink_->postKey({usage, entry->macKeyCode, entry->xkbName, false, 0});
    }
    pressedKeys_.clear();
    sink_->releaseSynthetic();
}

void InputInjector::releaseAll() {
    // The flush is kept out of `releaseAllHeld` because `receive` and `switchDisplay` call that
    // midway and flush once at their own end.
    releaseAllHeld();
    sink_->flush();
}

void InputInjector::switchDisplay(uint32_t displayID) {
    // Released first, or the move to the new display's centre would go out as a drag with the
    // button still held.
    releaseAllHeld();
    displayID_ = displayID;
    if (auto b = sink_->displayBounds(displayID_))
        move({b->minX + b->width / 2, b->minY + b->height / 2});
    sink_->flush();
}

// Forgets sequence numbers and waiting events only. Held keys and buttons stay down, so a caller
// that wants them up also needs `releaseAll`.
void InputInjector::resetSequences(uint32_t firstCritical) {
    lastPointerSeq_.reset();
    nextCriticalSeq_ = firstCritical;
    pendingCritical_.clear();
}

InputInjector::CursorReport InputInjector::cursorOnDisplay() {
    const auto b = sink_->displayBounds(displayID_);
    // Leaves before the divisions below could divide by zero; the negated comparisons also catch
    // NaN.
    if (!b || !(b->width > 0) || !(b->height > 0)) return {};
    // Inverse of `unitPoint`, rounding down: 1919 on a display 1920 wide, starting at 0, gives
    // 65500. A pointer outside the display is reported at its nearest edge.
    auto unit = [](double f) -> uint32_t {
        if (!(f > 0)) return 0;
        if (f > 1) return 65535;
        return uint32_t(65535.0 * f);
    };
    // Uses the stored position without asking the sink, so a local mouse movement shows only after
    // `here` has next run.
    return {unit((cursor_.x - b->minX) / b->width), unit((cursor_.y - b->minY) / b->height),
            uint32_t(std::round(b->width)), uint32_t(std::round(b->height))};
}

} // namespace vx
