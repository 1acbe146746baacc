#pragma once
// The device's half of reliable critical input: every key, button, text and release-all event gets
// an identifier that is never reused while the sender lives, presses and text get a deadline on
// the host's clock, and each encoded event is kept until the host acknowledges it, so that after a
// reconnection it can be resent (the host's ledger then answers "duplicate" for what it already
// applied) or given up when the host never acknowledged anything.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "VXWire/input/VXCriticalEvent.h"
#include "VXWire/input/VXInputAck.h"
#include "base/Bytes.h"

namespace vx {

struct VXInputDeadline {
    static constexpr uint64_t pressUs = 2'000'000;

    /// hostNowUs + pressUs for presses and text when the host's time is known; 0 (none)
    /// otherwise.
    static uint64_t hostDeadline(VXInputEventKind kind, std::optional<uint64_t> hostNowUs);
};

class VXClientInputTracker {
public:
    static constexpr size_t maxPending = 256;

    struct Stats {
        int64_t sent = 0;
        int64_t acked = 0;
        int64_t applied = 0;
        int64_t duplicates = 0;
        int64_t expired = 0;
        int64_t denied = 0;
        int64_t retransmitted = 0;
        int64_t unknownAcks = 0;
        int64_t forgotten = 0;
        bool operator==(const Stats&) const = default;
    };

    VXClientInputTracker() = default;
    void reset() { *this = VXClientInputTracker(); }

    /// A fresh identifier, recorded as pending since nowUs. Beyond maxPending the smallest
    /// pending identifier is dropped without being counted.
    uint64_t nextID(uint64_t nowUs);
    /// The latency of a pending identifier's acknowledgement; nothing for one not pending.
    std::optional<uint64_t> onAck(uint64_t id, VXInputAckStatus status, uint64_t nowUs);
    /// Every pending identifier, ascending; each counts one resend and stays pending.
    std::vector<uint64_t> toRetransmit();
    /// Gives up every pending identifier.
    void forgetPending();

    size_t unacked() const { return pending_.size(); }
    bool isPending(uint64_t id) const { return pending_.contains(id); }
    const Stats& stats() const { return stats_; }

private:
    struct Pending {
        uint64_t sentUs = 0;
        int retransmits = 0;
    };
    uint64_t next_ = 1;
    std::map<uint64_t, Pending> pending_;
    Stats stats_;
};

class VXCriticalSender {
public:
    static constexpr size_t maxOutstanding = 256;
    static constexpr size_t maxLatencies = 1024;

    VXCriticalSender() = default;

    /// Builds the next event with `build` (given the sequence number to carry), records it and
    /// returns its encoding for the critical input channel.
    Bytes make(const std::function<VXCriticalInput(uint32_t seq)>& build, uint64_t nowUs,
               std::optional<uint64_t> hostNowUs);
    /// A new connection is up: the encoded events to send again, in order. A fresh session
    /// starts the sender over; a continuing one resends what is unacknowledged, unless the host
    /// never acknowledged anything (then it is given up).
    std::vector<Bytes> connectionStarted(bool continuing);
    void received(const VXInputAck& ack, uint64_t nowUs);
    /// Latencies collected since the last drain, oldest first.
    std::vector<uint64_t> drainLatencies();

    const VXClientInputTracker::Stats& stats() const { return tracker_.stats(); }
    size_t unacked() const { return tracker_.unacked(); }
    const VXClientInputTracker& tracker() const { return tracker_; }
    bool hostAcks() const { return hostAcks_; }
    /// Whether the encoded form of `id` is still kept for resending.
    bool isOutstanding(uint64_t id) const { return outstanding_.contains(id); }

private:
    VXClientInputTracker tracker_;
    bool hostAcks_ = false;
    uint32_t seq_ = 0;
    std::map<uint64_t, VXCriticalEvent> outstanding_;
    std::deque<uint64_t> latencies_;
};

struct VXPercentile {
    /// The value at index p x (count - 1) of the sorted values, rounded half away from zero and
    /// clamped; nothing for no values or a fraction that is not a finite number.
    template <typename T> static std::optional<T> of(std::vector<T> values, double p) {
        if (values.empty() || !std::isfinite(p)) return std::nullopt;
        std::sort(values.begin(), values.end());
        const double last = double(values.size() - 1);
        const double index = std::clamp(std::round(p * last), 0.0, last);
        return values[size_t(index)];
    }
};

} // namespace vx
