#pragma once
// A small model of how a link behaved, condensed from a session trace: the share of lost packets
// per time slot, the outages, and the round-trip samples. VXLinkReplay plays a profile back with
// seeded randomness, so the same profile and seed always drop and delay the same packets.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VXProtocol/VXTraceRecord.h"

namespace vx {

struct VXLinkProfile {
    /// A profile needing more slots than this is refused: the slot count comes from the trace's
    /// own times, which a damaged or hostile file can make as large as it likes.
    static constexpr uint64_t maxSlots = 10'000'000;

    uint32_t v = 1;
    uint64_t duration_us = 0;
    uint64_t slot_us = 0;
    std::vector<std::pair<uint64_t, uint64_t>> outages;
    std::vector<uint32_t> loss_permille;
    std::vector<std::pair<uint64_t, uint64_t>> rtt;

    /// Records that go back in time are dropped. Refused when `slotUs` is 0 or the trace spans
    /// more than `maxSlots` slots.
    static std::expected<VXLinkProfile, std::string>
    fromRecords(const std::vector<VXTraceRecord>& records, uint64_t gapUs, uint64_t slotUs);

    /// Half the round-trip time of the latest sample at or before `t`; 0 without samples.
    uint64_t oneWayUs(uint64_t t) const;

    /// The JSON object with the six keys.
    std::string json() const;
    /// Refuses anything that could not be replayed: a version other than 1, slot_us 0, an
    /// outage or rtt entry that is not two unsigned integers, an outage ending before it starts,
    /// a loss above 1000 per thousand, or more than `maxSlots` slots.
    static std::expected<VXLinkProfile, std::string> fromJSON(std::string_view text);

    /// Why the profile cannot be replayed; nothing when it can.
    std::optional<std::string> problem() const;

    bool operator==(const VXLinkProfile&) const = default;
};

struct VXSplitMix64 {
    uint64_t state = 0;

    explicit VXSplitMix64(uint64_t state) : state(state) {}
    uint64_t next() {
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

class VXLinkReplay {
public:
    /// Refused when the profile cannot be replayed (see VXLinkProfile::problem).
    static std::expected<VXLinkReplay, std::string> create(VXLinkProfile profile, uint64_t seed);

    /// The delay in microseconds after which a packet sent at `atUs` arrives, or nothing when
    /// it is lost. Draws exactly one random number per call.
    std::optional<uint64_t> deliver(uint64_t atUs);

    const VXLinkProfile& profile() const { return profile_; }

private:
    VXLinkReplay(VXLinkProfile profile, uint64_t seed) : profile_(std::move(profile)), rng_(seed) {}
    VXLinkProfile profile_;
    VXSplitMix64 rng_;
};

} // namespace vx
