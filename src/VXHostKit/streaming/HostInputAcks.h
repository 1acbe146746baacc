#pragma once
// Tells the device what became of its input: the ledger's verdict on every numbered critical event
// with the highest sequence consumed in order, and, at most every 16 ms, where the pointer now is
// on the target display. Every acknowledgement carries the pointer position, the display size and
// the host time. Confined to the input queue "vx.input", where input is injected too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VXProtocol/VXHostInputLedger.h"
#include "VXWire/input/VXCriticalEvent.h"
#include "VXWire/input/VXInputAck.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/TimerClock.h"

namespace vx {

class HostInputAcks : public std::enable_shared_from_this<HostInputAcks> {
public:
    static constexpr uint64_t pointerAckIntervalUs = 16'000;

    struct Cursor {
        uint32_t x = 0, y = 0;
        uint32_t widthPt = 0, heightPt = 0;
        bool operator==(const Cursor&) const = default;
    };

    struct Counters {
        VXHostInputLedger::Stats ledger;
        int64_t eventAcks = 0;
        int64_t pointerAcks = 0;
        int64_t hellos = 0;
        int64_t sessionsContinued = 0;
        bool operator==(const Counters&) const = default;
    };

    /// Time and the delayed pointer acknowledgement come from `clock` (the system clock on
    /// `queue` when absent).
    static std::shared_ptr<HostInputAcks> make(DispatchQueue& queue,
                                               std::shared_ptr<TimerClock> clock = nullptr);

    /// Set once by the owner before use.
    std::function<void(Bytes)> send;
    std::function<std::optional<Cursor>()> cursor;
    std::function<uint64_t()> now;

    /// Whether the ledger continued the previous client's history.
    bool clientConnected(std::optional<uint64_t> session, std::string_view owner);
    void clientDisconnected();
    void clientAnnounced(const std::vector<std::string>& capabilities);
    void displayChanged();
    /// The gate for one critical event: appends its verdict to `acks` when it is numbered and
    /// returns whether it is to be applied. Its deadline is judged at `receivedUs`, when the frame
    /// that made it deliverable reached the host, when given: the time the queue then spends
    /// injecting the events before it (a long text, a click the window manager holds) is the
    /// host's own, not lateness of the event, and a key sent right after a text must follow it.
    bool decide(const VXCriticalEvent& event, bool allowed, std::vector<VXInputAck::Event>& acks,
                std::optional<uint64_t> receivedUs = std::nullopt);
    /// An event `decide` let through whose key or text did not reach a window that read it: its
    /// verdict in `acks` becomes expired, as the ledger remembers it.
    void lost(const VXCriticalEvent& event, std::vector<VXInputAck::Event>& acks);
    void confirm(const std::vector<VXInputAck::Event>& events, uint32_t highestSeq);
    void pointerApplied(uint32_t seq);

    /// Readable from any thread that has the queue's work ordered before it.
    Counters snapshot() const;
    bool enabled() const { return enabled_; }

    /// The ledger key of a connection: FNV-1a 64 of the owner's bytes, exclusive-or the session.
    static std::optional<uint64_t> sessionKey(std::optional<uint64_t> session,
                                              std::string_view owner);

private:
    HostInputAcks(DispatchQueue& queue, std::shared_ptr<TimerClock> clock);
    void checkQueue(const char* operation) const;
    void sendHello();
    void sendPointerAck(uint64_t t);
    VXInputAck ackWithCursor(uint64_t t) const;

    DispatchQueue& queue_;
    std::shared_ptr<TimerClock> clock_;
    VXHostInputLedger ledger_;
    bool enabled_ = false;
    uint32_t lastPointerSeq_ = 0;
    uint64_t lastPointerAckUs_ = 0;
    bool pointerAckPending_ = false;
    int64_t generation_ = 0;
    Counters counters_;
};

} // namespace vx
