#include "device/InputSender.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "VXWire/session/VXSeq.h"
#include "base/MonoClock.h"
#include "device/HostMessageText.h"

namespace vx::device {

namespace {

using namespace std::chrono_literals;

/// A pointer event the host has not acknowledged goes again this often.
constexpr auto kPointerResend = 250ms;

uint16_t unit(double f) {
    return uint16_t(std::lround(std::clamp(f, 0.0, 1.0) * 65535.0));
}

} // namespace

InputSender::InputSender(DispatchQueue& queue, const VXClockSync& clock, SendEvent event,
                         SendDatagram datagram)
    : queue_(queue), clock_(clock), sendEvent_(std::move(event)),
      sendDatagram_(std::move(datagram)) {}

void InputSender::moveTo(double x, double y) {
    VXPointerEvent e;
    e.kind = VXPointerEvent::Kind::moveAbs;
    e.seq = ++pointerSeq_;
    e.tClientUs = uint32_t(MonoClock::nowUs());
    e.x = unit(x);
    e.y = unit(y);
    sendPointer(e);
}

void InputSender::moveBy(int16_t dx, int16_t dy) {
    VXPointerEvent e;
    e.kind = VXPointerEvent::Kind::moveRel;
    e.seq = ++pointerSeq_;
    e.tClientUs = uint32_t(MonoClock::nowUs());
    e.dx = dx;
    e.dy = dy;
    sendPointer(e);
}

void InputSender::tap(double x, double y, const std::string& what) {
    const uint64_t now = MonoClock::nowUs();
    moveTo(x, y);
    // Button 1 is the left one; 0 is no button at all.
    for (bool down : {true, false})
        sendCritical(
            [&](uint32_t seq) {
                return VXCriticalInput::button(seq, 1, down, 0, unit(x), unit(y), now);
            },
            what);
}

void InputSender::key(uint32_t hidUsage, uint32_t modifiers, const std::string& what) {
    const uint64_t now = MonoClock::nowUs();
    for (bool down : {true, false})
        sendCritical(
            [&](uint32_t seq) { return VXCriticalInput::key(seq, hidUsage, down, modifiers, now); },
            what);
}

void InputSender::text(const std::string& text, const std::string& what) {
    sendCritical([&](uint32_t seq) { return VXCriticalInput::text(seq, text); }, what);
}

void InputSender::scroll(int16_t dy, uint64_t nowUs) {
    VXPointerEvent e;
    e.kind = VXPointerEvent::Kind::scroll;
    e.seq = ++pointerSeq_;
    e.tClientUs = uint32_t(nowUs);
    e.x = unit(0.5);
    e.y = unit(0.5);
    e.dy = dy;
    sendDatagram_(e.encode());
}

InputSender::Verdict InputSender::acknowledged(const VXInputAck& ack, uint64_t nowUs) {
    Verdict verdict;
    // Every acknowledgement says which pointer event the host applied last.
    if (pointerSent_ && ack.pointerSeq && vxSeqDiff(ack.pointerSeq, pointerSent_) >= 0) {
        pointerSent_ = 0;
        pointerResend_.cancel();
    }
    for (const auto& e : ack.events) {
        const auto asked = criticalAsked_.find(e.clientEventID);
        std::string what = asked == criticalAsked_.end() ? "entrada" : asked->second;
        if (asked != criticalAsked_.end()) criticalAsked_.erase(asked);
        if (e.status == VXInputAckStatus::applied) {
            ++verdict.applied;
        } else if (critical_.tracker().isPending(e.clientEventID)) {
            verdict.refusal = what + " recusado pelo host: " + inputRefusalText(e.status);
            return verdict;
        }
    }
    critical_.received(ack, nowUs);
    return verdict;
}

void InputSender::sendCritical(const std::function<VXCriticalInput(uint32_t)>& build,
                               const std::string& what) {
    const uint64_t now = MonoClock::nowUs();
    Bytes event = critical_.make(build, now, clock_.toHost(now));
    if (auto made = VXCriticalEvent::decode(event); made && *made)
        criticalAsked_.insert_or_assign((*made)->clientEventID, what);
    // Those the sender gave up with no answer are forgotten with it.
    while (criticalAsked_.size() > VXClientInputTracker::maxPending)
        criticalAsked_.erase(criticalAsked_.begin());
    sendEvent_(std::move(event));
}

void InputSender::sendPointer(const VXPointerEvent& e) {
    // A pointer event is a datagram the host does not answer one by one: the run waits for an
    // acknowledgement that names it or a later one, and sends the newest again while none comes
    // (the host applies a sequence number once, so a repeat that crosses a late answer is
    // harmless). Ending at once would close the connection under the host's feet, before it
    // applied the last move.
    Bytes encoded = e.encode();
    sendDatagram_(encoded);
    pointerSent_ = e.seq;
    pointerResend_.cancel();
    pointerResend_ = queue_.every(kPointerResend, [this, encoded = std::move(encoded)] {
        if (!pointerSent_ || !sendDatagram_(encoded)) return pointerResend_.cancel();
    });
}

} // namespace vx::device
