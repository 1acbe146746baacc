// The waiting room of first datagrams: kept in order, bounded, and dropped once too old.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/quic/QuicNewcomerQueue.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

// Nanoseconds in a millisecond. Arrival times and the clock given to push and front are nanosecond
// counts, while the queue's longest wait is a chrono duration.
constexpr uint64_t kMs = 1'000'000;

// Owns the addresses and payload that in() points at. The view holds raw pointers into this
// object, so a Sender has to outlive any use of the view. The one-byte fill marks whose datagram
// came out of the queue.
struct Sender {
    QuicAddress local = *QuicAddress::parse("127.0.0.1", 4433);
    QuicAddress remote;
    std::vector<uint8_t> bytes;

    Sender(int port, size_t size, uint8_t fill)
        : remote(*QuicAddress::parse("127.0.0.2", uint16_t(port))), bytes(size, fill) {}
    // Zero stands for a datagram without a kernel arrival time, and the queue then records the
    // time passed to push instead.
    QuicDatagramIn in(uint64_t arrivalNs = 0) const {
        return {&local, &remote, bytes.data(), bytes.size(), arrivalNs};
    }
};

TEST(QuicNewcomerQueue, KeepsCopiesInArrivalOrderWithWhereTheyCameFrom) {
    QuicNewcomerQueue q(4, 200ms);
    Sender a(1, 1200, 0xaa), b(2, 1350, 0xbb);
    ASSERT_TRUE(q.push(a.in(5 * kMs), 1, 6 * kMs));
    ASSERT_TRUE(q.push(b.in(), 0, 7 * kMs)); // no kernel time: the time it was read
    a.bytes.assign(a.bytes.size(), 0);       // the socket's buffer is reused for the next read

    const auto* first = q.front(8 * kMs);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->remote.text(), "127.0.0.2:1");
    EXPECT_EQ(first->local.text(), "127.0.0.1:4433");
    EXPECT_EQ(first->socket, 1u);
    EXPECT_EQ(first->arrivalNs, 5 * kMs);
    const QuicDatagramIn in = first->datagram();
    ASSERT_EQ(in.size, 1200u);
    EXPECT_EQ(in.data[0], 0xaa);
    EXPECT_EQ(in.data[1199], 0xaa);
    // The entry is reached through a pointer into the queue, so all checks on it come before pop.
    q.pop();

    const auto* second = q.front(8 * kMs);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->remote.text(), "127.0.0.2:2");
    EXPECT_EQ(second->arrivalNs, 7 * kMs);
    EXPECT_EQ(second->datagram().size, 1350u);
    q.pop();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.front(8 * kMs), nullptr);
    // Taking entries out with pop is not counted as dropping them.
    EXPECT_EQ(q.dropped(), 0u);
}

TEST(QuicNewcomerQueue, WhenFullTheOldestMakesWay) {
    QuicNewcomerQueue q(3, 200ms);
    std::vector<Sender> senders;
    for (int i = 1; i <= 5; ++i)
        senders.emplace_back(i, 1200, uint8_t(i));
    // Five pushes meet three slots. The fourth discards sender 1 and the fifth sender 2, yet each
    // push still returns true, because the newcomer is the one that is kept.
    for (const auto& s : senders)
        ASSERT_TRUE(q.push(s.in(1 * kMs), 0, 1 * kMs));
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.dropped(), 2u);
    for (int expected = 3; expected <= 5; ++expected) {
        const auto* e = q.front(2 * kMs);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->datagram().data[0], expected);
        q.pop();
    }
    EXPECT_TRUE(q.empty());
}

TEST(QuicNewcomerQueue, OneThatWaitedTooLongIsDroppedAtItsTurn) {
    QuicNewcomerQueue q(8, 200ms);
    Sender old(1, 1200, 1), edge(2, 1200, 2), fresh(3, 1200, 3);
    ASSERT_TRUE(q.push(old.in(100 * kMs), 0, 100 * kMs));
    ASSERT_TRUE(q.push(edge.in(150 * kMs), 0, 150 * kMs));
    ASSERT_TRUE(q.push(fresh.in(340 * kMs), 0, 340 * kMs));
    // At 350 ms the first has waited 250 ms; the second exactly the longest wait.
    const auto* e = q.front(350 * kMs);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->datagram().data[0], 2);
    // The drop happened inside front, which passed over the expired entry before returning the
    // next one.
    EXPECT_EQ(q.dropped(), 1u);
    // This leaves the entry that arrived at 340 ms. Asked at 339 ms, a plain unsigned subtraction
    // would wrap to a huge wait and drop it, so the age must count as zero there.
    q.pop();
    // A clock behind the arrival (another socket's kernel time) is no wait at all.
    EXPECT_NE(q.front(339 * kMs), nullptr);
    // Now it has waited 660 ms, so front drops it and returns null, and the queue is empty without
    // a pop.
    EXPECT_EQ(q.front(1000 * kMs), nullptr);
    EXPECT_EQ(q.dropped(), 2u);
    EXPECT_TRUE(q.empty());
}

TEST(QuicNewcomerQueue, ADatagramLargerThanASlotIsNotKept) {
    QuicNewcomerQueue q(2, 200ms);
    // The two sizes sit on either side of the limit: slotBytes itself still fits, one byte more
    // does not.
    Sender big(1, QuicNewcomerQueue::slotBytes + 1, 1), largest(2, QuicNewcomerQueue::slotBytes, 2);
    EXPECT_FALSE(q.push(big.in(), 0, kMs));
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(q.push(largest.in(), 0, kMs));
    EXPECT_EQ(q.front(kMs)->datagram().size, QuicNewcomerQueue::slotBytes);
}

} // namespace
} // namespace vx::test
