#pragma once
// The host's memory of the critical input events it has decided, so that each is applied at most
// once even when the device resends it after a reconnect, and its judge of presses and text that
// arrive after their deadline. It remembers the last `window` identifiers of one client session.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "VXWire/input/VXCriticalEvent.h"
#include "VXWire/input/VXInputAck.h"

namespace vx {

class VXHostInputLedger {
public:
    static constexpr size_t window = 1024;
    /// Forgotten entries at the front of the order list are removed in one go at this count.
    static constexpr size_t compactAfter = 4096;

    struct Stats {
        int64_t applied = 0;
        int64_t duplicates = 0;
        int64_t expired = 0;
        int64_t denied = 0;
        bool operator==(const Stats&) const = default;
    };

    VXHostInputLedger() = default;

    /// True when `key` is present and equal to the stored key: the remembered identifiers stay.
    /// Otherwise the key is stored and everything remembered is forgotten. Counters survive.
    bool beginSession(std::optional<uint64_t> key);

    /// The verdict on one event. Identifier 0 is judged but never remembered.
    VXInputAckStatus decide(uint64_t clientEventID, VXInputEventKind kind, uint64_t deadlineHostUs,
                            uint64_t nowUs, bool allowed);

    /// An event judged applied whose key or text did not reach a window that read it in time:
    /// it counts, and is remembered, as expired.
    void lapse(uint64_t clientEventID);

    Stats stats() const { return stats_; }

private:
    void remember(uint64_t id, VXInputAckStatus status);

    std::optional<uint64_t> session_;
    std::unordered_map<uint64_t, VXInputAckStatus> seen_;
    std::vector<uint64_t> order_;
    size_t orderStart_ = 0;
    Stats stats_;
};

} // namespace vx
