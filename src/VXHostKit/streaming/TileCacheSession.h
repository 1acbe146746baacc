#pragma once
// The host's belief about which 64 x 64 tiles the device holds in its tile store: tiles it
// confirmed by acknowledging the delta frame that carried them, tiles it reported missing, and
// the Bloom-filter inventory it last sent. The region builder asks it which tiles it may send as
// 16-byte references instead of pixels; the send path and the device's feedback tell it what
// went out, what arrived and what was missed.
//
// Shared by the capture path, the refinement layer and the feedback handlers: one lock guards it
// all, and every operation holds it throughout.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VXWire/delta/VXCacheMiss.h"
#include "VXWire/delta/VXTileBloom.h"
#include "VXWire/delta/VXTileKey.h"

namespace vx {

class TileCacheSession {
public:
    struct Config {
        /// Confirmed keys kept before the least recently used are forgotten.
        int64_t maxKeys = 12000;
        /// Sent frames awaiting acknowledgement that are remembered.
        int64_t maxPendingFrames = 64;
        /// Missed keys remembered before the set is cut down.
        int64_t maxMissed = 4096;

        bool operator==(const Config&) const = default;
    };

    /// Never reset.
    struct Counters {
        int64_t refs = 0;
        /// The NV12 size of one tile per reference sent.
        int64_t rawBytesAvoided = 0;
        int64_t stored = 0;
        int64_t confirmed = 0;
        int64_t misses = 0;
        /// Frames where referencing would have made more regions than a delta frame takes.
        int64_t tooManyRegions = 0;
        int64_t inventoryEntries = 0;

        bool operator==(const Counters&) const = default;
    };

    static constexpr int64_t tileBytes = 6144;

    /// `enabled`: the daemon's tile-cache option is on.
    explicit TileCacheSession(bool enabled);
    TileCacheSession(bool enabled, Config config);
    TileCacheSession(const TileCacheSession&) = delete;
    TileCacheSession& operator=(const TileCacheSession&) = delete;

    const Config& config() const { return config_; }
    bool enabled() const { return enabled_; }

    /// Set when the device announced both region deltas and the tile cache.
    bool clientSupportsCache() const;
    void setClientSupportsCache(bool supports);
    bool active() const;

    Counters stats() const;
    int64_t knownKeys() const;

    /// The device's inventory; without a filter nothing changes.
    void setInventory(std::optional<VXTileBloom> bloom, uint32_t entries);
    /// Whether the key may go as a reference: confirmed, or claimed by the inventory and not
    /// reported missing since.
    bool canReference(const VXTileKey& key) const;
    /// A delta frame that used the cache went out: `stored` are the whole tiles it carried as
    /// pixels, `refs` the tiles it referenced.
    void sent(uint32_t frameID, std::span<const VXTileKey> stored, std::span<const VXTileKey> refs);
    /// The device acknowledged delta frames up to this identifier: what they stored is held.
    void acked(uint32_t upTo);
    /// The device could not resolve these keys.
    void miss(const VXCacheMiss& report);
    /// Forgets the frames awaiting acknowledgement; with a new client also everything known.
    void reset(bool clientChanged);
    /// The region builder gave up referencing for one frame.
    void countTooManyRegions();

private:
    bool activeLocked() const { return enabled_ && clientSupports_; }
    void evictLocked();

    const Config config_;
    const bool enabled_;
    mutable std::mutex lock_;
    bool clientSupports_ = false;
    /// Key to the use clock of its last confirmation or reference.
    std::unordered_map<VXTileKey, uint64_t> confirmed_;
    uint64_t useClock_ = 0;
    std::optional<VXTileBloom> inventory_;
    /// Key to the order of its last report, so that a cut keeps the newest.
    std::unordered_map<VXTileKey, uint64_t> missed_;
    uint64_t missOrder_ = 0;
    std::deque<std::pair<uint32_t, std::vector<VXTileKey>>> pending_;
    Counters counters_;
};

} // namespace vx
