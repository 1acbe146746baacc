/*
 * Numbers, encodes and keeps critical input events until the host acknowledges them or they are
 * given up. make draws an identifier from the tracker and stores the event in outstanding_ under
 * it; received settles that identifier in both places; connectionStarted walks the tracker's
 * pending identifiers to choose what to encode again. Identifiers run on across continuing
 * connections, while sequence numbers restart at 0 on each.
 */
#include "VXProtocol/VXCriticalSender.h"

namespace vx {

uint64_t VXInputDeadline::hostDeadline(VXInputEventKind kind, std::optional<uint64_t> hostNowUs) {
    if (!hostNowUs) return 0;
    // Other kinds carry 0, which the host's ledger reads as no deadline. A press at host time
    // 5,000,000 gets 7,000,000.
    if (kind != VXInputEventKind::press && kind != VXInputEventKind::text) return 0;
    return *hostNowUs + pressUs;
}

uint64_t VXClientInputTracker::nextID(uint64_t nowUs) {
    const uint64_t id = next_++;
    pending_[id] = Pending{nowUs, 0};
    // Identifiers only grow, so begin() is the oldest and the one just added survives. Adding a
    // 257th drops the oldest, and a later acknowledgement for it counts as unknown.
    if (pending_.size() > maxPending) pending_.erase(pending_.begin());
    stats_.sent += 1;
    return id;
}

std::optional<uint64_t> VXClientInputTracker::onAck(uint64_t id, VXInputAckStatus status,
                                                    uint64_t nowUs) {
    auto it = pending_.find(id);
    if (it == pending_.end()) {
        stats_.unknownAcks += 1;
        return std::nullopt;
    }
    const uint64_t sentUs = it->second.sentUs;
    pending_.erase(it);
    stats_.acked += 1;
    switch (status) {
    case VXInputAckStatus::applied:
        stats_.applied += 1;
        break;
    case VXInputAckStatus::duplicate:
        stats_.duplicates += 1;
        break;
    case VXInputAckStatus::expired:
        stats_.expired += 1;
        break;
    case VXInputAckStatus::denied:
        stats_.denied += 1;
        break;
    }
    // sentUs is the first send and is not renewed by a resend, so the latency of a resent event
    // includes the reconnection. A clock that went back gives 0 instead of wrapping.
    return nowUs >= sentUs ? nowUs - sentUs : 0;
}

std::vector<uint64_t> VXClientInputTracker::toRetransmit() {
    std::vector<uint64_t> ids;
    ids.reserve(pending_.size());
    for (auto& [id, p] : pending_) {
        p.retransmits += 1;
        ids.push_back(id);
    }
    stats_.retransmitted += int64_t(ids.size());
    return ids;
}

void VXClientInputTracker::forgetPending() {
    stats_.forgotten += int64_t(pending_.size());
    pending_.clear();
}

Bytes VXCriticalSender::make(const std::function<VXCriticalInput(uint32_t seq)>& build,
                             uint64_t nowUs, std::optional<uint64_t> hostNowUs) {
    VXCriticalInput input = build(seq_);
    seq_ += 1;
    const uint64_t id = tracker_.nextID(nowUs);
    const uint64_t deadline = VXInputDeadline::hostDeadline(input.kind(), hostNowUs);
    auto [it, inserted] =
        outstanding_.insert_or_assign(id, VXCriticalEvent(std::move(input), id, deadline));
    Bytes bytes = it->second.encode();
    // Same limit and same eviction order as the tracker's pending_, which keeps the two maps in
    // step. The encoding was taken beforehand, so an eviction cannot affect the bytes returned.
    if (outstanding_.size() > maxOutstanding) outstanding_.erase(outstanding_.begin());
    return bytes;
}

std::vector<Bytes> VXCriticalSender::connectionStarted(bool continuing) {
    std::vector<Bytes> resend;
    if (!continuing) {
        *this = VXCriticalSender();
        return resend;
    }
    seq_ = 0;
    // An acknowledgement message received earlier in this session, even one without events, is the
    // proof that the host keeps track of identifiers; without it a resend could apply a key twice.
    if (!hostAcks_) {
        tracker_.forgetPending();
        outstanding_.clear();
        return resend;
    }
    for (uint64_t id : tracker_.toRetransmit()) {
        auto it = outstanding_.find(id);
        if (it == outstanding_.end()) continue;
        // Only the sequence number changes. The identifier lets the host recognise a repeat, and
        // the original deadline stops a reconnection from prolonging an old press.
        VXCriticalEvent rebuilt(it->second.input.withSeq(seq_), id, it->second.deadlineHostUs);
        seq_ += 1;
        it->second = std::move(rebuilt);
        resend.push_back(it->second.encode());
    }
    return resend;
}

void VXCriticalSender::received(const VXInputAck& ack, uint64_t nowUs) {
    hostAcks_ = true;
    for (const VXInputAck::Event& e : ack.events) {
        if (auto latency = tracker_.onAck(e.clientEventID, e.status, nowUs)) {
            latencies_.push_back(*latency);
            if (latencies_.size() > maxLatencies) latencies_.pop_front();
        }
        // Erased whatever the status, since an expired or denied event is settled too and must not
        // be resent.
        outstanding_.erase(e.clientEventID);
    }
}

std::vector<uint64_t> VXCriticalSender::drainLatencies() {
    std::vector<uint64_t> out(latencies_.begin(), latencies_.end());
    latencies_.clear();
    return out;
}

} // namespace vx
