/*
 * Tests a send queue with plain ints as payloads, so a drained list shows at once which items
 * survived, which merged and in what order they left. Items enter through enqueue with a time and
 * a merge function. They leave by being dequeued, by outliving their time to live, by being pushed
 * out of a full channel or by removeAll, and the statistics tell most of these endings apart. The
 * caller supplies the time, which lets the tests hit a deadline to the microsecond.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "VXProtocol/VXScheduler.h"

namespace vx {
namespace {

using Scheduler = VXScheduler<int>;
using Item = Scheduler::Item;
using Enqueued = Scheduler::Enqueued;
using C = VXLogicalChannel;
using D = VXDeliveryMode;

// Shows which payload won: the waiting one times 100 plus the new one.
std::optional<int> combine(const int& waiting, const int& incoming) {
    return waiting * 100 + incoming;
}
// Returning nullopt declines the merge, which the queue must answer by keeping both items.
std::optional<int> refuse(const int&, const int&) {
    return std::nullopt;
}

Enqueued put(Scheduler& s, C channel, int payload, uint64_t nowUs, uint16_t key = 0) {
    return s.enqueue(Item(channel, key, payload), nowUs, combine);
}

// Takes items until dequeue has nothing more to give. Items past their time to live at nowUs are
// discarded on the way, so they are missing from the result.
std::vector<int> drain(Scheduler& s, uint64_t nowUs) {
    std::vector<int> out;
    while (auto item = s.dequeue(nowUs))
        out.push_back(item->payload);
    return out;
}

// The channel policies as the send queue needs them. Filling a channel to its limit and adding one
// more shows the limit and what a full channel does with the delivery mode.
TEST(VXScheduler, ChannelPoliciesAndLimits) {
    const struct {
        C channel;
        uint8_t priority;
        D delivery;
        uint32_t ttlUs;
        int limit;
        Enqueued overLimit;
    } rows[] = {
        {C::control, 5, D::reliableOrdered, 0, 256, Enqueued::rejected},
        {C::inputCritical, 7, D::reliableOrdered, 0, 256, Enqueued::rejected},
        {C::pointer, 6, D::latestOnly, 50000, 32, Enqueued::queuedDroppingOldest},
        {C::video, 3, D::lossTolerant, 250000, 64, Enqueued::queuedDroppingOldest},
        {C::bulk, 1, D::reliableOrdered, 0, 256, Enqueued::rejected},
        {C::agents, 2, D::reliableOrdered, 0, 256, Enqueued::rejected},
        {C::feedback, 4, D::lossTolerant, 100000, 32, Enqueued::queuedDroppingOldest},
        {C::diagnostics, 0, D::lossTolerant, 5000000, 16, Enqueued::queuedDroppingOldest},
    };
    // A channel added to the enumeration without a row here stops the test.
    ASSERT_EQ(std::size(rows), vxLogicalChannelAllCases.size());
    for (const auto& row : rows) {
        SCOPED_TRACE(name(row.channel));
        EXPECT_EQ(VXChannelPolicy::of(row.channel),
                  (VXChannelPolicy{row.priority, row.delivery, row.ttlUs, row.limit}));

        // An item takes priority, delivery mode and time to live from its channel's policy. The
        // deadline field holds a duration, not a point in time, and the enqueue time stays 0 until
        // the item is queued.
        const Item item(row.channel, 9, 5);
        EXPECT_EQ(item.channel, row.channel);
        EXPECT_EQ(item.priority, row.priority);
        EXPECT_EQ(item.delivery, row.delivery);
        EXPECT_EQ(item.key, 9);
        EXPECT_EQ(item.deadlineUs, row.ttlUs);
        EXPECT_EQ(item.enqueuedUs, 0u);

        Scheduler s;
        // Distinct keys, so that latest-only items do not merge.
        for (int i = 0; i < row.limit; ++i) {
            // Fatal on failure, since the checks after the loop mean nothing unless the channel is
            // filled exactly to its limit.
            ASSERT_EQ(put(s, row.channel, i, 10, uint16_t(i)), Enqueued::queued) << i;
        }
        // The extra item also has a key of its own; with a waiting key a latest-only item could
        // merge instead of meeting the limit.
        EXPECT_EQ(put(s, row.channel, row.limit, 10, uint16_t(row.limit)), row.overLimit);
        EXPECT_EQ(s.count(row.channel), row.limit);
        EXPECT_EQ(s.count(), row.limit);

        const std::vector<int> out = drain(s, 10);
        ASSERT_EQ(out.size(), size_t(row.limit));
        if (row.overLimit == Enqueued::rejected) {
            // The refused item is gone; the waiting ones are untouched.
            EXPECT_EQ(out.front(), 0);
            // With a limit of 256 the payloads 0 to 255 come out and 256 was refused.
            EXPECT_EQ(out.back(), row.limit - 1);
            EXPECT_EQ(s.stats().rejected, 1u);
            EXPECT_EQ(s.stats().queued, uint64_t(row.limit));
        } else {
            // The oldest made room for the new one.
            EXPECT_EQ(out.front(), 1);
            // With a limit of 32 payload 0 was pushed out, leaving 1 to 32. The queued count is
            // then 33, since it counts accepted items and not those still waiting.
            EXPECT_EQ(out.back(), row.limit);
            EXPECT_EQ(s.stats().dropped, 1u);
            EXPECT_EQ(s.stats().queued, uint64_t(row.limit) + 1);
        }
    }
}

TEST(VXScheduler, ItemsLiveExactlyTheirTimeToLive) {
    const uint64_t t = 1'000'000;
    for (C channel : {C::pointer, C::video, C::feedback, C::diagnostics}) {
        SCOPED_TRACE(name(channel));
        const uint64_t ttl = VXChannelPolicy::of(channel).deadlineUs;

        Scheduler atDeadline;
        put(atDeadline, channel, 1, t);
        // The last moment at which the item is still delivered. For video, queued at 1'000'000
        // with 250'000 to live, that is 1'250'000; one microsecond later it has expired.
        const auto item = atDeadline.dequeue(t + ttl);
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->enqueuedUs, t);
        EXPECT_EQ(atDeadline.stats().sent, 1u);
        EXPECT_EQ(atDeadline.stats().maxWaitUs, ttl);

        Scheduler past;
        put(past, channel, 1, t);
        // No call to expire is needed: dequeue discards the stale item itself and counts it as
        // expired, not as sent.
        EXPECT_EQ(past.dequeue(t + ttl + 1), std::nullopt);
        EXPECT_EQ(past.stats().expired, 1u);
        EXPECT_EQ(past.stats().sent, 0u);
        EXPECT_EQ(past.count(channel), 0);
        EXPECT_TRUE(past.isEmpty());
    }

    // No time to live, or a clock that reads earlier than the enqueue time: never expired.
    Scheduler s;
    put(s, C::control, 1, t);
    put(s, C::video, 2, t);
    // The times are unsigned, so a plain subtraction would turn one microsecond backwards into a
    // huge age and expire the video item.
    EXPECT_EQ(s.expire(t - 1), 0);
    // One hour later only the video item goes, since the control item has no time to live.
    EXPECT_EQ(s.expire(t + 3'600'000'000ull), 1);
    EXPECT_EQ(s.count(C::video), 0);
    EXPECT_EQ(drain(s, t + 3'600'000'000ull), (std::vector<int>{1}));

    // A caller may clear the time to live of an item before queueing it.
    Item keep(C::video, 0, 3);
    // Zero means no limit, so the item outlasts the 250'000 that video normally allows.
    keep.deadlineUs = 0;
    s.enqueue(keep, t, combine);
    EXPECT_EQ(drain(s, t + 10'000'000), (std::vector<int>{3}));
}

TEST(VXScheduler, ExpiryKeepsTheOrderOfTheRest) {
    Scheduler s;
    put(s, C::video, 1, 0);
    put(s, C::feedback, 2, 0);
    put(s, C::video, 3, 200'000);
    put(s, C::video, 4, 0);
    put(s, C::video, 5, 200'000);
    // Items 1 and 4 are 250'001 old, just past the video limit, and feedback item 2 is far past
    // its 100'000. Items 3 and 5 are only 50'001 old and stay in their order.
    EXPECT_EQ(s.expire(250'001), 3);
    EXPECT_EQ(s.count(C::video), 2);
    EXPECT_EQ(s.count(C::feedback), 0);
    EXPECT_EQ(s.count(), 2);
    EXPECT_EQ(drain(s, 250'001), (std::vector<int>{3, 5}));
    EXPECT_EQ(s.stats().expired, 3u);
}

TEST(VXScheduler, LatestOnlyMergesOnlyIntoTheNewestWaitingItemOfItsChannelAndKey) {
    struct Step {
        C channel;
        uint16_t key;
        int payload;
        uint8_t priority; // 0 keeps the channel's priority
        Enqueued result;
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
        // Merged payloads show their history: 1 and 2 give 102, and 2, 3 and 4 give 203 and then
        // 20304.
        std::vector<int> out;
    } cases[] = {
        {"same key merges",
         {{C::pointer, 1, 1, 0, Enqueued::queued}, {C::pointer, 1, 2, 0, Enqueued::merged}},
         {102}},
        {"another key queues",
         {{C::pointer, 1, 1, 0, Enqueued::queued}, {C::pointer, 2, 2, 0, Enqueued::queued}},
         {1, 2}},
        {"an older item with the same key is not considered",
         {{C::pointer, 1, 1, 0, Enqueued::queued},
          {C::pointer, 2, 2, 0, Enqueued::queued},
          {C::pointer, 1, 3, 0, Enqueued::queued}},
         {1, 2, 3}},
        {"items of other channels in the level are skipped",
         {{C::pointer, 1, 1, 0, Enqueued::queued},
          {C::control, 1, 2, 6, Enqueued::queued},
          {C::pointer, 1, 3, 0, Enqueued::merged}},
         {103, 2}},
        {"the newest of several merges",
         {{C::pointer, 1, 1, 0, Enqueued::queued},
          {C::pointer, 2, 2, 0, Enqueued::queued},
          {C::pointer, 2, 3, 0, Enqueued::merged},
          {C::pointer, 2, 4, 0, Enqueued::merged}},
         {1, 20304}},
        {"loss-tolerant items never merge",
         {{C::feedback, 1, 1, 0, Enqueued::queued}, {C::feedback, 1, 2, 0, Enqueued::queued}},
         {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scheduler s;
        uint64_t now = 100;
        for (const Step& step : c.steps) {
            Item item(step.channel, step.key, step.payload);
            // Lifts the control item to the pointer level, so that it lies between two pointer
            // items when the newest one is looked for.
            if (step.priority) item.priority = step.priority;
            EXPECT_EQ(s.enqueue(item, now++, combine), step.result);
        }
        const auto merges = std::count_if(c.steps.begin(), c.steps.end(), [](const Step& st) {
            return st.result == Enqueued::merged;
        });
        EXPECT_EQ(s.stats().merged, uint64_t(merges));
        // An item that merges is not counted as queued, so the two counters add up to the number
        // of steps.
        EXPECT_EQ(s.stats().queued, c.steps.size() - uint64_t(merges));
        EXPECT_EQ(s.count(), int64_t(c.out.size()));
        EXPECT_EQ(drain(s, now), c.out);
    }
}

TEST(VXScheduler, MergedItemTakesTheNewTimesButKeepsItsPlace) {
    Scheduler s;
    put(s, C::pointer, 1, 1000, 7);
    Item later(C::pointer, 7, 2);
    later.deadlineUs = 80'000;
    // Another channel at the same level, queued between the two pointer items.
    Item other(C::feedback, 0, 9);
    // The pointer priority, so both channels share one level and their order depends on position
    // alone.
    other.priority = 6;
    s.enqueue(other, 1500, combine);
    ASSERT_EQ(s.enqueue(later, 2000, combine), Enqueued::merged);

    // Past the first item's time to live, within the merged one's, and merged ahead of the
    // feedback item that was queued after the first.
    const auto item = s.dequeue(2000 + 80'000);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->payload, 102);
    EXPECT_EQ(item->enqueuedUs, 2000u);
    EXPECT_EQ(item->deadlineUs, 80'000u);
    EXPECT_EQ(s.stats().expired, 0u);
    // The feedback item, queued between the two, is still behind it.
    EXPECT_EQ(drain(s, 2000 + 80'000), (std::vector<int>{9}));
}

TEST(VXScheduler, RefusedMergeQueuesTheItem) {
    Scheduler s;
    EXPECT_EQ(s.enqueue(Item(C::pointer, 1, 1), 0, refuse), Enqueued::queued);
    // Same channel and key as the waiting item, so only the refusal keeps them from becoming one.
    EXPECT_EQ(s.enqueue(Item(C::pointer, 1, 2), 1, refuse), Enqueued::queued);
    EXPECT_EQ(s.stats().merged, 0u);
    EXPECT_EQ(drain(s, 2), (std::vector<int>{1, 2}));
}

TEST(VXScheduler, FullChannelPushesOutItsOldestUnreliableItemOnly) {
    // A reliable item of the channel is never pushed out.
    Scheduler s;
    s.setLimit(C::video, 2);
    // Video is loss tolerant by policy; changing the mode on this one item shows that the choice
    // of what to push out looks at the item and not at its channel.
    Item reliable(C::video, 0, 1);
    reliable.delivery = D::reliableOrdered;
    EXPECT_EQ(s.enqueue(reliable, 0, combine), Enqueued::queued);
    EXPECT_EQ(put(s, C::video, 2, 0), Enqueued::queued);
    // The older reliable item is passed over and payload 2 goes. The next call pushes out 3 in the
    // same way, which leaves 1 and 4.
    EXPECT_EQ(put(s, C::video, 3, 0), Enqueued::queuedDroppingOldest);
    EXPECT_EQ(put(s, C::video, 4, 0), Enqueued::queuedDroppingOldest);
    EXPECT_EQ(drain(s, 0), (std::vector<int>{1, 4}));
    EXPECT_EQ(s.stats().dropped, 2u);

    // Nothing unreliable to push out: the item goes in above the limit.
    Scheduler over;
    over.setLimit(C::video, 1);
    over.enqueue(reliable, 0, combine);
    // The new item is loss tolerant, so it is not rejected as a reliable one would be, and the
    // count of 2 exceeds the limit of 1.
    EXPECT_EQ(put(over, C::video, 2, 0), Enqueued::queued);
    EXPECT_EQ(over.count(C::video), 2);
    EXPECT_EQ(over.stats().dropped, 0u);

    // Levels are searched from the lowest up: a lower-priority item goes before an older one.
    Scheduler levels;
    levels.setLimit(C::video, 2);
    put(levels, C::video, 1, 0);
    Item low(C::video, 0, 2);
    // Payload 2 is newer than payload 1 but sits two levels lower, so it is the one pushed out
    // when payload 3 arrives.
    low.priority = 1;
    levels.enqueue(low, 1, combine);
    EXPECT_EQ(put(levels, C::video, 3, 2), Enqueued::queuedDroppingOldest);
    EXPECT_EQ(drain(levels, 3), (std::vector<int>{1, 3}));

    // Another channel's items are never pushed out, and full channels do not limit others.
    Scheduler mixed;
    mixed.setLimit(C::feedback, 1);
    put(mixed, C::video, 1, 0);
    put(mixed, C::feedback, 2, 0);
    // Payload 2 makes room although the video item was queued first. The drain then gives feedback
    // before video, as level 4 is above level 3.
    EXPECT_EQ(put(mixed, C::feedback, 3, 0), Enqueued::queuedDroppingOldest);
    EXPECT_EQ(drain(mixed, 0), (std::vector<int>{3, 1}));
}

TEST(VXScheduler, HighestPriorityFirstAndFifoWithinALevel) {
    Scheduler a;
    put(a, C::control, 1, 0);
    put(a, C::video, 2, 0);
    EXPECT_EQ(drain(a, 0), (std::vector<int>{1, 2}));

    Scheduler b;
    put(b, C::video, 2, 0);
    put(b, C::control, 1, 0);
    EXPECT_EQ(drain(b, 0), (std::vector<int>{1, 2}));

    // One item of every channel, least urgent first; a priority above 7 shares level 7.
    Scheduler all;
    for (C c : {C::diagnostics, C::bulk, C::agents, C::video, C::feedback, C::control, C::pointer,
                C::inputCritical}) {
        // The payload is the channel's raw value, so the expected list names the channels by
        // number.
        put(all, c, rawValue(c), 0);
    }
    Item urgent(C::control, 0, 99);
    // Above the highest level, yet it does not overtake: payload 99 leaves after 2, which was
    // queued at level 7 before it, and ahead of 12, which came later.
    urgent.priority = 200;
    all.enqueue(urgent, 0, combine);
    put(all, C::control, 11, 0);
    put(all, C::inputCritical, 12, 0);
    EXPECT_EQ(drain(all, 0), (std::vector<int>{2, 99, 12, 3, 1, 11, 7, 4, 6, 5, 8}));
}

TEST(VXScheduler, DequeueOnEmptyChangesNothing) {
    Scheduler s;
    EXPECT_EQ(s.dequeue(5), std::nullopt);
    // An empty dequeue counts as neither sent nor expired.
    EXPECT_EQ(s.stats(), Scheduler::Stats{});
    EXPECT_TRUE(s.isEmpty());
}

TEST(VXScheduler, LongestWaitIsKept) {
    Scheduler s;
    put(s, C::control, 1, 100);
    put(s, C::control, 2, 300);
    put(s, C::control, 3, 900);
    s.dequeue(350); // waited 250
    s.dequeue(350); // waited 50
    // The item was queued at 900. An unsigned 800 - 900 would wrap to an enormous wait and replace
    // the true maximum of 250.
    s.dequeue(800); // clock earlier than the enqueue time: no wait
    EXPECT_EQ(s.stats().maxWaitUs, 250u);
    EXPECT_EQ(s.stats().sent, 3u);
}

TEST(VXScheduler, LimitIsAtLeastOne) {
    // Zero and negative limits act as 1: the first item is accepted and the second refused.
    for (int64_t limit : {0, -5}) {
        Scheduler s;
        s.setLimit(C::control, limit);
        EXPECT_EQ(put(s, C::control, 1, 0), Enqueued::queued);
        EXPECT_EQ(put(s, C::control, 2, 0), Enqueued::rejected);
    }
}

TEST(VXScheduler, RemoveAllEmptiesButKeepsStatisticsAndLimits) {
    Scheduler s;
    s.setLimit(C::control, 1);
    put(s, C::control, 1, 0);
    put(s, C::video, 2, 0);
    put(s, C::control, 3, 0);
    // Takes control item 1 and frees the single control slot, so item 4 is accepted where item 3
    // was rejected.
    s.dequeue(0);
    put(s, C::control, 4, 0);
    const Scheduler::Stats before = s.stats();
    s.removeAll();
    EXPECT_EQ(s.count(), 0);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(s.count(C::video), 0);
    // The items thrown away by removeAll are not counted as dropped or expired.
    EXPECT_EQ(s.stats(), before);
    EXPECT_EQ(s.dequeue(0), std::nullopt);
    // Accepted only if the count for the channel was reset along with the items. The next put is
    // rejected, which shows that the limit of 1 is still in place.
    EXPECT_EQ(put(s, C::control, 5, 0), Enqueued::queued);
    EXPECT_EQ(put(s, C::control, 6, 0), Enqueued::rejected);
}

} // namespace
} // namespace vx
