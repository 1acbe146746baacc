/*
 * Builds and sends the acknowledgements of pointer and critical input, staying silent until the
 * client shows it reads them, by announcing the capability or by sending a critical event with a
 * nonzero identifier. Critical events pass through `decide`, which adds verdicts to a list the
 * caller owns; `lost` may amend that list and `confirm` sends it as one message. Pointer events
 * pass through `pointerApplied`, which sends at once or leaves a timer to report the newest
 * sequence. The public methods that change state abort the process when called off the queue,
 * since nothing here is locked.
 */
#include "VXHostKit/streaming/HostInputAcks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "VXWire/session/VXCapabilities.h"

namespace vx {

std::shared_ptr<HostInputAcks> HostInputAcks::make(DispatchQueue& queue,
                                                   std::shared_ptr<TimerClock> clock) {
    if (!clock) clock = TimerClock::system(queue);
    // The object must live in a shared_ptr from the start, because `pointerApplied` takes a weak
    // reference to it for its timer.
    return std::shared_ptr<HostInputAcks>(new HostInputAcks(queue, std::move(clock)));
}

HostInputAcks::HostInputAcks(DispatchQueue& queue, std::shared_ptr<TimerClock> clock)
    : queue_(queue), clock_(std::move(clock)) {
    // Captures the clock, not `this`. Replacing `now` changes the timestamps but not the delay
    // timer, which stays on `clock_`.
    now = [c = clock_] { return c->nowUs(); };
}

void HostInputAcks::checkQueue(const char* operation) const {
    if (queue_.isCurrent()) return;
    std::fprintf(stderr, "HostInputAcks::%s called off its queue %s\n", operation,
                 queue_.label().c_str());
    std::abort();
}

std::optional<uint64_t> HostInputAcks::sessionKey(std::optional<uint64_t> session,
                                                  std::string_view owner) {
    if (!session) return std::nullopt;
    uint64_t hash = 0xcbf29ce484222325ull;
    // Read as unsigned char, so that bytes from 0x80 up are not sign-extended where plain char is
    // signed, which would change the key.
    for (unsigned char c : owner)
        hash = (hash ^ c) * 0x100000001b3ull;
    return hash ^ *session;
}

bool HostInputAcks::clientConnected(std::optional<uint64_t> session, std::string_view owner) {
    checkQueue("clientConnected");
    // Timers armed for the previous client carry the old number and do nothing when they fire.
    generation_ += 1;
    enabled_ = false;
    lastPointerSeq_ = 0;
    lastPointerAckUs_ = 0;
    pointerAckPending_ = false;
    const bool continued = ledger_.beginSession(sessionKey(session, owner));
    if (continued) counters_.sessionsContinued += 1;
    return continued;
}

void HostInputAcks::clientDisconnected() {
    checkQueue("clientDisconnected");
    generation_ += 1;
    enabled_ = false;
    pointerAckPending_ = false;
}

void HostInputAcks::clientAnnounced(const std::vector<std::string>& capabilities) {
    checkQueue("clientAnnounced");
    // A list without the capability leaves `enabled_` as it was; it does not turn acknowledgements
    // off.
    if (std::find(capabilities.begin(), capabilities.end(), VXCapabilities::inputAckV2) ==
        capabilities.end())
        return;
    enabled_ = true;
    sendHello();
}

void HostInputAcks::displayChanged() {
    checkQueue("displayChanged");
    if (enabled_) sendHello();
}

VXInputAck HostInputAcks::ackWithCursor(uint64_t t) const {
    VXInputAck ack;
    ack.pointerSeq = lastPointerSeq_;
    // Without a cursor the position and size fields keep their defaults; the sequence and the time
    // still go out.
    if (cursor) {
        if (auto c = cursor()) {
            ack.pointerX = c->x;
            ack.pointerY = c->y;
            ack.displayWidthPt = c->widthPt;
            ack.displayHeightPt = c->heightPt;
        }
    }
    ack.tHostUs = t;
    return ack;
}

void HostInputAcks::sendHello() {
    counters_.hellos += 1;
    if (send) send(ackWithCursor(now()).encode());
}

bool HostInputAcks::decide(const VXCriticalEvent& event, bool allowed,
                           std::vector<VXInputAck::Event>& acks,
                           std::optional<uint64_t> receivedUs) {
    checkQueue("decide");
    const uint64_t t = now();
    const VXInputAckStatus status = ledger_.decide(
        event.clientEventID, event.kind(), event.deadlineHostUs, receivedUs.value_or(t), allowed);
    // An event with identifier 0 is judged by the ledger like the others but gets no verdict in
    // the list.
    if (event.clientEventID != 0) {
        enabled_ = true;
        acks.push_back({event.clientEventID, status, t});
    }
    return status == VXInputAckStatus::applied;
}

void HostInputAcks::lost(const VXCriticalEvent& event, std::vector<VXInputAck::Event>& acks) {
    checkQueue("lost");
    ledger_.lapse(event.clientEventID);
    if (event.clientEventID == 0) return;
    // Searched from the back, so that of two entries with the same identifier the newest one is
    // changed.
    for (auto it = acks.rbegin(); it != acks.rend(); ++it) {
        if (it->clientEventID != event.clientEventID) continue;
        it->status = VXInputAckStatus::expired;
        it->tAppliedHostUs = now();
        break;
    }
}

void HostInputAcks::confirm(const std::vector<VXInputAck::Event>& events, uint32_t highestSeq) {
    checkQueue("confirm");
    if (!enabled_ || events.empty()) return;
    VXInputAck ack = ackWithCursor(now());
    counters_.eventAcks += int64_t(events.size());
    if (!send) return;
    ack.highestContiguousSeq = highestSeq;
    ack.events = events;
    send(ack.encode());
}

void HostInputAcks::pointerApplied(uint32_t seq) {
    checkQueue("pointerApplied");
    // Recorded even while disabled, so that a later hello carries the right sequence.
    lastPointerSeq_ = seq;
    if (!enabled_) return;
    const uint64_t t = now();
    // Say the last acknowledgement went out at 100000. An event at 105000 has 5000 elapsed and
    // arms a timer for 11000 more; one at 110000 only updates the sequence, which the timer then
    // reports at about 116000. If the clock steps back, the unsigned difference wraps to a huge
    // value and the acknowledgement goes out at once.
    const uint64_t elapsed = t - lastPointerAckUs_;
    if (elapsed >= pointerAckIntervalUs) {
        sendPointerAck(t);
        return;
    }
    if (pointerAckPending_) return;
    pointerAckPending_ = true;
    const int64_t generation = generation_;
    std::weak_ptr<HostInputAcks> weak = weak_from_this();
    clock_->after(std::chrono::microseconds(pointerAckIntervalUs - elapsed), [weak, generation] {
        auto self = weak.lock();
        // A cleared pending flag means a direct acknowledgement went out before the timer ran, so
        // this one would be redundant.
        if (!self || self->generation_ != generation || !self->pointerAckPending_) return;
        self->sendPointerAck(self->now());
    });
}

void HostInputAcks::sendPointerAck(uint64_t t) {
    lastPointerAckUs_ = t;
    pointerAckPending_ = false;
    counters_.pointerAcks += 1;
    if (send) send(ackWithCursor(t).encode());
}

HostInputAcks::Counters HostInputAcks::snapshot() const {
    Counters c = counters_;
    // `counters_.ledger` is not kept up to date; the ledger's own figures are filled in only here,
    // in the copy.
    c.ledger = ledger_.stats();
    return c;
}

} // namespace vx
