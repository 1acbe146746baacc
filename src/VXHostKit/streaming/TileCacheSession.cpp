/*
 * Follows tile keys through a life cycle. sent() parks the keys a frame stored under its frame
 * identifier, acked() moves them to the confirmed map, and canReference() consults that map before
 * the Bloom filter. miss() takes keys out again and marks them, so that the filter's claim no
 * longer counts for them. The helpers ending in Locked expect the caller to hold lock_, since one
 * thread cannot take a std::mutex twice.
 */
#include "VXHostKit/streaming/TileCacheSession.h"

#include <algorithm>

namespace vx {

TileCacheSession::TileCacheSession(bool enabled) : TileCacheSession(enabled, Config()) {}

TileCacheSession::TileCacheSession(bool enabled, Config config)
    : config_(config), enabled_(enabled) {}

bool TileCacheSession::clientSupportsCache() const {
    std::lock_guard guard(lock_);
    return clientSupports_;
}

void TileCacheSession::setClientSupportsCache(bool supports) {
    std::lock_guard guard(lock_);
    clientSupports_ = supports;
}

bool TileCacheSession::active() const {
    std::lock_guard guard(lock_);
    return activeLocked();
}

TileCacheSession::Counters TileCacheSession::stats() const {
    std::lock_guard guard(lock_);
    return counters_;
}

int64_t TileCacheSession::knownKeys() const {
    std::lock_guard guard(lock_);
    return int64_t(confirmed_.size());
}

void TileCacheSession::setInventory(std::optional<VXTileBloom> bloom, uint32_t entries) {
    if (!bloom) return;
    std::lock_guard guard(lock_);
    inventory_ = std::move(bloom);
    counters_.inventoryEntries = entries;
}

bool TileCacheSession::canReference(const VXTileKey& key) const {
    std::lock_guard guard(lock_);
    if (!activeLocked()) return false;
    if (confirmed_.contains(key)) return true;
    // A Bloom filter can claim a key it never saw, so a reported miss overrules it. Confirmed keys
    // need no such test: acked() and miss() keep the two maps disjoint.
    if (missed_.contains(key) || !inventory_) return false;
    return inventory_->mayContain(key);
}

void TileCacheSession::sent(uint32_t frameID, std::span<const VXTileKey> stored,
                            std::span<const VXTileKey> refs) {
    std::lock_guard guard(lock_);
    if (!activeLocked()) return;
    ++useClock_;
    // A key referenced on the filter's word alone is not added here; only an acknowledged store
    // confirms it.
    for (const VXTileKey& key : refs)
        if (auto it = confirmed_.find(key); it != confirmed_.end()) it->second = useClock_;
    counters_.refs += int64_t(refs.size());
    counters_.rawBytesAvoided += tileBytes * int64_t(refs.size());
    counters_.stored += int64_t(stored.size());
    if (stored.empty()) return;
    pending_.emplace_back(frameID, std::vector<VXTileKey>(stored.begin(), stored.end()));
    // The oldest frames go first, and a later acknowledgement no longer confirms their tiles.
    while (int64_t(pending_.size()) > config_.maxPendingFrames)
        pending_.pop_front();
}

void TileCacheSession::acked(uint32_t upTo) {
    std::lock_guard guard(lock_);
    std::erase_if(pending_, [&](const auto& entry) {
        // The signed difference keeps the order when the 32-bit identifier wraps: upTo 2 minus
        // frame 4294967294 gives 4, so the frame is acknowledged, while 5 minus 7 gives -2 and the
        // frame stays pending.
        if (int32_t(upTo - entry.first) < 0) return false;
        for (const VXTileKey& key : entry.second) {
            auto [it, fresh] = confirmed_.insert_or_assign(key, ++useClock_);
            if (fresh) ++counters_.confirmed;
            missed_.erase(key);
        }
        return true;
    });
    evictLocked();
}

void TileCacheSession::evictLocked() {
    const int64_t count = int64_t(confirmed_.size());
    if (count <= config_.maxKeys) return;
    // Removes a tenth of the limit beyond the surplus, so that the next confirmations do not evict
    // again at once: 12001 keys with a limit of 12000 lose 1 + 1200 and 10800 stay.
    const size_t doomed = size_t(std::min(count, count - config_.maxKeys + config_.maxKeys / 10));
    // Least recently used first; equal uses go by key bytes, so the outcome never depends on the
    // map's order.
    std::vector<std::pair<uint64_t, VXTileKey>> byUse;
    byUse.reserve(confirmed_.size());
    for (const auto& [key, use] : confirmed_)
        byUse.emplace_back(use, key);
    std::nth_element(byUse.begin(), byUse.begin() + ptrdiff_t(doomed - 1), byUse.end());
    for (size_t i = 0; i < doomed; ++i)
        confirmed_.erase(byUse[i].second);
}

void TileCacheSession::miss(const VXCacheMiss& report) {
    std::lock_guard guard(lock_);
    counters_.misses += int64_t(report.keys.size());
    for (const VXTileKey& key : report.keys) {
        confirmed_.erase(key);
        missed_.insert_or_assign(key, ++missOrder_);
    }
    if (int64_t(missed_.size()) <= config_.maxMissed) return;
    // Keep the newest reports: they name what the device lost most recently, which the host is
    // most likely to reference again.
    const size_t keep = size_t(std::max<int64_t>(config_.maxMissed / 2, 0));
    std::vector<std::pair<uint64_t, VXTileKey>> byOrder;
    byOrder.reserve(missed_.size());
    for (const auto& [key, order] : missed_)
        byOrder.emplace_back(order, key);
    // With a limit of 4096, the 4097th mark leaves the newest 2048 and drops 2049.
    const size_t drop = byOrder.size() - keep;
    std::nth_element(byOrder.begin(), byOrder.begin() + ptrdiff_t(drop), byOrder.end());
    for (size_t i = 0; i < drop; ++i)
        missed_.erase(byOrder[i].second);
}

void TileCacheSession::reset(bool clientChanged) {
    std::lock_guard guard(lock_);
    // Done for the same client too, so that a late acknowledgement cannot confirm tiles sent
    // before the reset.
    pending_.clear();
    if (!clientChanged) return;
    clientSupports_ = false;
    confirmed_.clear();
    inventory_.reset();
    missed_.clear();
}

void TileCacheSession::countTooManyRegions() {
    std::lock_guard guard(lock_);
    ++counters_.tooManyRegions;
}

} // namespace vx
