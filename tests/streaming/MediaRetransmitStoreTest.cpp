// The retransmission store: the newest frames' data packets by identifier, and buffers handed to
// later frames once the store and the pacer have both let go of them.

#include <gtest/gtest.h>

#include "VXHostKit/streaming/MediaRetransmitStore.h"

namespace vx {
namespace {

std::shared_ptr<VXMediaPackets> frame(MediaRetransmitStore& store, uint32_t id, size_t bytes) {
    auto packets = store.acquire();
    EXPECT_TRUE(
        VXMediaPacketizer::packetize(0, id, 0, 0, Bytes(bytes, uint8_t(id)), 1199, *packets));
    return packets;
}

TEST(MediaRetransmitStore, KeepsTheNewestFramesDataPackets) {
    MediaRetransmitStore store(2);
    for (uint32_t id = 1; id <= 3; ++id) {
        auto p = frame(store, id, 3000); // 3 data packets, and pretend a 4th is parity
        const Bytes parity((*p)[0].begin(), (*p)[0].end());
        p->append(parity);
        store.remember(id, p, 3);
    }
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(store.dataPackets(1), std::nullopt);
    EXPECT_EQ(store.dataPackets(3), 3u);
    ASSERT_TRUE(store.packet(2, 2));
    EXPECT_EQ(VXMediaHeader::parse(*store.packet(2, 2))->packetIndex, 2);
    EXPECT_EQ(store.packet(2, 3), std::nullopt); // parity is never handed out
    // A frame identifier seen again replaces the older frame.
    store.remember(3, frame(store, 3, 100), 1);
    EXPECT_EQ(store.dataPackets(3), 1u);
    EXPECT_EQ(store.dataPackets(2), 3u);
}

TEST(MediaRetransmitStore, ABufferReturnsOnceStoreAndPacerLetGoAndKeepsItsMemory) {
    MediaRetransmitStore store(1);
    auto first = frame(store, 1, 20'000);
    const uint8_t* memory = (*first)[0].data();
    const VXMediaPackets* buffer = first.get();
    store.remember(1, first, first->size());
    // The pacer is still sending the frame when the next one pushes it out of the store.
    store.remember(2, frame(store, 2, 100), 1);
    EXPECT_NE(store.acquire().get(), buffer);
    // Once the pacer lets go too, the next frame gets that buffer and its memory back.
    store.release(std::move(first));
    auto reused = store.acquire();
    EXPECT_EQ(reused.get(), buffer);
    EXPECT_TRUE(reused->empty());
    ASSERT_TRUE(VXMediaPacketizer::packetize(0, 3, 0, 0, Bytes(20'000, 3), 1199, *reused));
    EXPECT_EQ((*reused)[0].data(), memory);
}

} // namespace
} // namespace vx
