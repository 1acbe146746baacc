#pragma once
// The device's per-connection send queue. Each logical channel has a priority level, a delivery
// mode, a time to live and a queue limit (the channel policy table); the transmit loop takes the
// oldest item of the highest non-empty level. Latest-only items replace a waiting item of the same
// key instead of queueing behind it, a full channel refuses reliable items but makes room for an
// unreliable one by pushing out its oldest unreliable item, and items whose time to live ran out
// are dropped before they are handed out. Driven by the caller's clock; no timer, thread or lock.
//
// The payload is opaque here: the QUIC client stores the wire channel and the message bytes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "VXWire/session/VXChannelPolicy.h"

namespace vx {

template <typename Payload> class VXScheduler {
public:
    static constexpr int levelCount = 8;

    struct Item {
        VXLogicalChannel channel = VXLogicalChannel::control;
        /// The queue level is min(priority, 7).
        uint8_t priority = 0;
        /// Decides rejection versus push-out, and merging.
        VXDeliveryMode delivery = VXDeliveryMode::reliableOrdered;
        /// Two latest-only items merge only when their keys are equal.
        uint16_t key = 0;
        /// Time to live from `enqueuedUs`; 0 = never expires.
        uint32_t deadlineUs = 0;
        /// When the item was enqueued or last merged; 0 until enqueued.
        uint64_t enqueuedUs = 0;
        Payload payload{};

        Item() = default;
        /// An item with its channel's policy.
        Item(VXLogicalChannel channel, uint16_t key, Payload payload)
            : channel(channel), priority(VXChannelPolicy::of(channel).priority),
              delivery(VXChannelPolicy::of(channel).delivery), key(key),
              deadlineUs(VXChannelPolicy::of(channel).deadlineUs), payload(std::move(payload)) {}

        bool operator==(const Item&) const = default;
    };

    struct Stats {
        uint64_t queued = 0;    ///< accepted into a queue
        uint64_t sent = 0;      ///< handed out by dequeue
        uint64_t merged = 0;    ///< merged into a waiting item
        uint64_t expired = 0;   ///< dropped because their time to live ran out
        uint64_t dropped = 0;   ///< unreliable items pushed out of a full channel
        uint64_t rejected = 0;  ///< reliable items refused by a full channel
        uint64_t maxWaitUs = 0; ///< longest wait between enqueue and dequeue

        bool operator==(const Stats&) const = default;
    };

    enum class Enqueued : uint8_t { queued, merged, queuedDroppingOldest, rejected };

    /// Empty, with every channel's queue limit from the policy table.
    VXScheduler() {
        for (VXLogicalChannel c : vxLogicalChannelAllCases) {
            limits_[rawValue(c)] = VXChannelPolicy::of(c).queueLimit;
        }
    }

    /// A limit below 1 becomes 1.
    void setLimit(VXLogicalChannel channel, int64_t limit) {
        limits_[rawValue(channel)] = std::max<int64_t>(limit, 1);
    }

    /// Items waiting, all channels together.
    int64_t count() const { return total_; }
    bool isEmpty() const { return total_ == 0; }
    int64_t count(VXLogicalChannel channel) const { return counts_[rawValue(channel)]; }
    const Stats& stats() const { return stats_; }

    /// `merge(waiting payload, new payload)` returns the merged payload, or nothing to queue the
    /// new item separately; it is called only for latest-only items.
    template <typename Merge> Enqueued enqueue(Item item, uint64_t nowUs, Merge&& merge) {
        item.enqueuedUs = nowUs;
        auto& level = queues_[levelOf(item)];
        const uint8_t ch = rawValue(item.channel);

        if (item.delivery == VXDeliveryMode::latestOnly) {
            // Only the newest waiting item of the channel may absorb it; merging past a newer
            // item of another key would reorder the two.
            auto newest = std::find_if(level.rbegin(), level.rend(), [&](const Item& waiting) {
                return waiting.channel == item.channel;
            });
            if (newest != level.rend() && newest->key == item.key) {
                std::optional<Payload> merged =
                    merge(std::as_const(newest->payload), std::as_const(item.payload));
                if (merged) {
                    newest->payload = std::move(*merged);
                    newest->deadlineUs = item.deadlineUs;
                    newest->enqueuedUs = nowUs;
                    ++stats_.merged;
                    return Enqueued::merged;
                }
            }
        }

        Enqueued result = Enqueued::queued;
        if (counts_[ch] >= limits_[ch]) {
            if (isReliable(item.delivery)) {
                ++stats_.rejected;
                return Enqueued::rejected;
            }
            if (dropOldestUnreliable(item.channel)) result = Enqueued::queuedDroppingOldest;
        }
        ++counts_[ch];
        ++total_;
        ++stats_.queued;
        level.push_back(std::move(item));
        return result;
    }

    /// Drops every item whose time to live ran out; returns how many.
    int64_t expire(uint64_t nowUs) {
        int64_t removed = 0;
        for (auto& level : queues_) {
            const bool any = std::any_of(level.begin(), level.end(),
                                         [&](const Item& i) { return expired(i, nowUs); });
            if (!any) continue;
            std::erase_if(level, [&](const Item& i) {
                if (!expired(i, nowUs)) return false;
                --counts_[rawValue(i.channel)];
                --total_;
                ++removed;
                return true;
            });
        }
        stats_.expired += static_cast<uint64_t>(removed);
        return removed;
    }

    /// The oldest item of the highest non-empty level, after dropping expired items.
    std::optional<Item> dequeue(uint64_t nowUs) {
        expire(nowUs);
        for (int l = levelCount - 1; l >= 0; --l) {
            auto& level = queues_[static_cast<size_t>(l)];
            if (level.empty()) continue;
            Item item = std::move(level.front());
            level.pop_front();
            --counts_[rawValue(item.channel)];
            --total_;
            ++stats_.sent;
            if (nowUs > item.enqueuedUs) {
                stats_.maxWaitUs = std::max(stats_.maxWaitUs, nowUs - item.enqueuedUs);
            }
            return item;
        }
        return std::nullopt;
    }

    /// Empties every queue; limits and statistics stay.
    void removeAll() {
        for (auto& level : queues_)
            std::deque<Item>().swap(level);
        counts_.fill(0);
        total_ = 0;
    }

private:
    static size_t levelOf(const Item& item) {
        return std::min<size_t>(item.priority, levelCount - 1);
    }

    static bool expired(const Item& item, uint64_t nowUs) {
        if (item.deadlineUs == 0) return false;
        const uint64_t age = nowUs > item.enqueuedUs ? nowUs - item.enqueuedUs : 0;
        return age > item.deadlineUs;
    }

    bool dropOldestUnreliable(VXLogicalChannel channel) {
        for (auto& level : queues_) {
            auto it = std::find_if(level.begin(), level.end(), [&](const Item& i) {
                return i.channel == channel && !isReliable(i.delivery);
            });
            if (it == level.end()) continue;
            level.erase(it);
            --counts_[rawValue(channel)];
            --total_;
            ++stats_.dropped;
            return true;
        }
        return false;
    }

    std::array<std::deque<Item>, levelCount> queues_;
    /// Indexed by the channel's raw value; slot 0 is unused.
    std::array<int64_t, 9> counts_{};
    std::array<int64_t, 9> limits_{};
    int64_t total_ = 0;
    Stats stats_;
};

} // namespace vx
