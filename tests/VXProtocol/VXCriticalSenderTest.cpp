/*
 * Feeds critical input events through a sender and checks their numbers, deadlines,
 * acknowledgement counts and resends. Encoded events are decoded again to see what the host would
 * read, and handmade acknowledgements go back in through received. All times are plain arguments,
 * so nothing waits on a real clock. The last test covers percentile selection on its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "VXProtocol/VXCriticalSender.h"

namespace vx {
namespace {

VXCriticalEvent decoded(const Bytes& bytes) {
    auto e = VXCriticalEvent::decode(bytes);
    EXPECT_TRUE(e && *e);
    return **e;
}

// Leaves the sequence number open: the sender supplies it when it calls the builder, so the tests
// read it back from the decoded event.
auto keyBuild(uint32_t usage, bool down) {
    return [=](uint32_t seq) { return VXCriticalInput::key(seq, usage, down, 0, 0); };
}

VXInputAck ackOf(std::vector<std::pair<uint64_t, VXInputAckStatus>> verdicts) {
    VXInputAck ack;
    for (auto [id, status] : verdicts)
        ack.events.push_back({id, status, 0});
    return ack;
}

TEST(VXInputDeadline, PressesAndTextOnlyWhenTheHostTimeIsKnown) {
    using K = VXInputEventKind;
    // The deadline is the host time plus 2'000'000, so 5'000'000 gives 7'000'000. Zero stands for
    // no deadline: a release must count however late it comes, or its key would stay held down.
    EXPECT_EQ(VXInputDeadline::hostDeadline(K::press, 5'000'000), 7'000'000u);
    EXPECT_EQ(VXInputDeadline::hostDeadline(K::text, 5'000'000), 7'000'000u);
    EXPECT_EQ(VXInputDeadline::hostDeadline(K::release, 5'000'000), 0u);
    EXPECT_EQ(VXInputDeadline::hostDeadline(K::releaseAll, 5'000'000), 0u);
    EXPECT_EQ(VXInputDeadline::hostDeadline(K::press, std::nullopt), 0u);
}

TEST(VXCriticalSender, NumbersEventsAndStampsDeadlines) {
    VXCriticalSender sender;
    auto press = decoded(sender.make(keyBuild(4, true), 100, 5'000'000));
    auto release = decoded(sender.make(keyBuild(4, false), 110, 5'000'010));
    auto text = decoded(
        sender.make([](uint32_t s) { return VXCriticalInput::text(s, "oi"); }, 120, std::nullopt));
    EXPECT_EQ(press.clientEventID, 1u);
    EXPECT_EQ(release.clientEventID, 2u);
    EXPECT_EQ(text.clientEventID, 3u);
    EXPECT_EQ(press.input.seq(), 0u);
    EXPECT_EQ(release.input.seq(), 1u);
    EXPECT_EQ(press.deadlineHostUs, 7'000'000u);
    EXPECT_EQ(release.deadlineHostUs, 0u);
    EXPECT_EQ(text.deadlineHostUs, 0u);
    EXPECT_EQ(sender.stats().sent, 3);
    EXPECT_EQ(sender.unacked(), 3u);
}

TEST(VXCriticalSender, KeepsTheNewest256Unacknowledged) {
    VXCriticalSender sender;
    // The events take identifiers 1 to 257, one more than is kept, so identifier 1 falls out. This
    // loss is not counted as forgotten.
    for (int i = 0; i < 257; ++i)
        sender.make(keyBuild(4, i % 2 == 0), uint64_t(i), std::nullopt);
    EXPECT_FALSE(sender.tracker().isPending(1));
    EXPECT_FALSE(sender.isOutstanding(1));
    EXPECT_TRUE(sender.isOutstanding(2));
    EXPECT_EQ(sender.unacked(), 256u);
    EXPECT_EQ(sender.stats().forgotten, 0);
}

TEST(VXCriticalSender, AcknowledgementsCountByStatusAndGiveLatencies) {
    VXCriticalSender sender;
    for (int i = 0; i < 4; ++i)
        sender.make(keyBuild(4, true), 1000 + uint64_t(i) * 10, std::nullopt);
    // Latency is arrival less send time: events 1 to 3 were made at 1000, 1010 and 1020, so an
    // arrival at 1500 gives 500, 490 and 480. Identifier 99 was never sent; it adds to unknownAcks
    // alone and gives no latency.
    sender.received(ackOf({{1, VXInputAckStatus::applied},
                           {2, VXInputAckStatus::duplicate},
                           {3, VXInputAckStatus::expired},
                           {99, VXInputAckStatus::applied}}),
                    1500);
    EXPECT_TRUE(sender.hostAcks());
    auto s = sender.stats();
    EXPECT_EQ(s.acked, 3);
    EXPECT_EQ(s.applied, 1);
    EXPECT_EQ(s.duplicates, 1);
    EXPECT_EQ(s.expired, 1);
    EXPECT_EQ(s.unknownAcks, 1);
    EXPECT_EQ(sender.drainLatencies(), (std::vector<uint64_t>{500, 490, 480}));
    EXPECT_TRUE(sender.drainLatencies().empty());
    // A clock that went backwards gives a latency of 0, not a wrapped one.
    sender.received(ackOf({{4, VXInputAckStatus::denied}}), 10);
    EXPECT_EQ(sender.drainLatencies(), (std::vector<uint64_t>{0}));
    EXPECT_EQ(sender.stats().denied, 1);
    EXPECT_EQ(sender.unacked(), 0u);
}

TEST(VXCriticalSender, ContinuingReconnectionResendsWithNewSequenceNumbers) {
    VXCriticalSender sender;
    for (int i = 0; i < 7; ++i)
        sender.make(keyBuild(4, i % 2 == 0), 0, 1'000'000);
    // Identifiers 3 and 5 carry sequence numbers 7 and 8 after an earlier reconnection.
    sender.received(ackOf({{1, VXInputAckStatus::applied},
                           {2, VXInputAckStatus::applied},
                           {4, VXInputAckStatus::applied},
                           {6, VXInputAckStatus::applied},
                           {7, VXInputAckStatus::applied}}),
                    0);
    const auto before = sender.stats().retransmitted;
    // True continues the session. The unacknowledged events come back in identifier order with
    // sequence numbers from 0 again, but they keep their identifiers, by which a host can
    // recognise an event it already has.
    auto resent = sender.connectionStarted(true);
    ASSERT_EQ(resent.size(), 2u);
    auto first = decoded(resent[0]), second = decoded(resent[1]);
    EXPECT_EQ(first.clientEventID, 3u);
    EXPECT_EQ(second.clientEventID, 5u);
    EXPECT_EQ(first.input.seq(), 0u);
    EXPECT_EQ(second.input.seq(), 1u);
    // Still the deadline of the first sending, 1'000'000 + 2'000'000; a resend does not extend it.
    EXPECT_EQ(first.deadlineHostUs, 3'000'000u);
    EXPECT_EQ(sender.stats().retransmitted - before, 2);
    // New events go on after the resent ones, with identifiers never reused.
    auto next = decoded(sender.make(keyBuild(5, true), 0, std::nullopt));
    EXPECT_EQ(next.clientEventID, 8u);
    EXPECT_EQ(next.input.seq(), 2u);
}

TEST(VXCriticalSender, ContinuingBeforeAnyAcknowledgementForgets) {
    VXCriticalSender sender;
    sender.make(keyBuild(4, true), 0, std::nullopt);
    sender.make(keyBuild(4, false), 0, std::nullopt);
    // No acknowledgement has come yet, so nothing shows that the host tracks identifiers, and the
    // events are dropped and counted rather than resent. Identifiers 1 and 2 stay used up.
    EXPECT_TRUE(sender.connectionStarted(true).empty());
    EXPECT_EQ(sender.stats().forgotten, 2);
    EXPECT_EQ(sender.unacked(), 0u);
    EXPECT_FALSE(sender.isOutstanding(1));
    EXPECT_EQ(decoded(sender.make(keyBuild(4, true), 0, std::nullopt)).clientEventID, 3u);
}

TEST(VXCriticalSender, FreshSessionStartsOver) {
    VXCriticalSender sender;
    sender.make(keyBuild(4, true), 0, std::nullopt);
    // Sets hostAcks and leaves one latency undrained, so the checks below show a real reset and
    // not just values that were empty all along.
    sender.received(ackOf({{1, VXInputAckStatus::applied}}), 5);
    sender.make(keyBuild(4, false), 0, std::nullopt);
    EXPECT_TRUE(sender.connectionStarted(false).empty());
    EXPECT_EQ(sender.stats(), VXClientInputTracker::Stats{});
    EXPECT_FALSE(sender.hostAcks());
    EXPECT_TRUE(sender.drainLatencies().empty());
    auto e = decoded(sender.make(keyBuild(4, true), 0, std::nullopt));
    EXPECT_EQ(e.clientEventID, 1u);
    EXPECT_EQ(e.input.seq(), 0u);
}

TEST(VXPercentile, NearestRankRoundedHalfAway) {
    // The results fit a sorted index of p * (n - 1), rounded: 0.95 * 2 = 1.9 picks index 2, and
    // 0.5 * 1 = 0.5 picks index 1. A p outside 0 to 1 acts as the nearer end.
    EXPECT_EQ(VXPercentile::of<int>({5, 1, 3}, 0.5), 3);
    EXPECT_EQ(VXPercentile::of<int>({5, 1, 3}, 0.95), 5);
    EXPECT_EQ(VXPercentile::of<int>({1, 2}, 0.5), 2);
    EXPECT_EQ(VXPercentile::of<int>({}, 0.5), std::nullopt);
    EXPECT_EQ(VXPercentile::of<int>({1, 2, 3}, 7.0), 3);
    EXPECT_EQ(VXPercentile::of<int>({1, 2, 3}, -1.0), 1);
    EXPECT_EQ(VXPercentile::of<int>({1, 2, 3}, std::nan("")), std::nullopt);
}

} // namespace
} // namespace vx
