// The media server and the device through an impairing relay on loopback: packets dropped on
// purpose are asked for and re-sent, parity rebuilds a lost packet without asking, and a delayed,
// jittery, reordering path still delivers every frame without stalling.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "streaming/MediaLinkFixture.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using Direction = UdpRelay::Direction;

/// A QUIC packet carrying a full media datagram (about 1,240 bytes on the wire); nothing else
/// toward the device is that large, and a path probe is larger still.
constexpr size_t fullPacket = 1'000;
constexpr size_t probePacket = 1'300;

/// Drops the media packets at `indices` (counted among the full packets toward the device from
/// the moment it is installed).
UdpRelay::DropRule dropFullPackets(std::set<uint64_t> indices) {
    auto seen = std::make_shared<uint64_t>(0);
    return [seen, indices](Direction d, size_t size, uint64_t) {
        if (d != Direction::toClient || size < fullPacket || size >= probePacket) return false;
        return indices.contains((*seen)++);
    };
}

struct Arrived {
    std::mutex m;
    std::map<uint32_t, bool> frames;                // identifier → contents as sent
    std::map<uint32_t, std::set<uint16_t>> packets; // identifier → data packet indices seen
    std::vector<VXMediaNack> nacks;
};

class MediaRelay : public MediaLinkFixture {
protected:
    std::shared_ptr<Arrived> arrived = std::make_shared<Arrived>();
    std::map<uint32_t, size_t> sizes;

    void watch() {
        auto a = arrived;
        auto sizes = std::make_shared<std::map<uint32_t, size_t>>();
        sizes_ = sizes;
        device->onFrame = [a, sizes](const VXAssembledFrame& f, uint64_t) {
            std::lock_guard l(a->m);
            auto it = sizes->find(f.header.frameID);
            a->frames[f.header.frameID] =
                it != sizes->end() && f.data == payloadOf(f.header.frameID, it->second);
        };
        device->onNack = [a](const VXMediaNack& n) {
            std::lock_guard l(a->m);
            a->nacks.push_back(n);
        };
        device->onMediaDatagram = [a](ByteSpan d) {
            auto h = VXMediaHeader::parse(d);
            if (!h) return;
            std::lock_guard l(a->m);
            a->packets[h->frameID].insert(h->packetIndex);
        };
    }
    /// Frame sizes must be known before the frame can arrive.
    void expect(uint32_t id, size_t size) {
        device->queue().sync([&] { (*sizes_)[id] = size; });
    }
    bool arrivedIntact(uint32_t id) {
        std::lock_guard l(arrived->m);
        auto it = arrived->frames.find(id);
        return it != arrived->frames.end() && it->second;
    }
    std::set<uint16_t> packetsSeen(uint32_t id) {
        std::lock_guard l(arrived->m);
        return arrived->packets[id];
    }

private:
    std::shared_ptr<std::map<uint32_t, size_t>> sizes_;
};

TEST_F(MediaRelay, TwoDroppedPacketsAreAskedForOnceAndResent) {
    startLink(defaults(), UdpRelay::Impairment{});
    watch();
    connect();
    const uint32_t id = warmUp();
    expect(id, 6 * 1179);
    // The device looks for losses only when told: on a loaded machine a periodic tick may fall
    // between two arrivals (two NACKs for one frame), or a slow re-send may outlast the spacing
    // between requests (the same packets asked for twice).
    device->setTicking(false);
    const int64_t retransmittedBefore = server->retransmittedPackets();
    const int64_t nacksBefore = server->nacksReceived();
    relay->setDrop(dropFullPackets({1, 4}));
    ASSERT_TRUE(sendAndWait(id, payloadOf(id, 6 * 1179), 0));
    ASSERT_TRUE(within(3s,
                       [&] {
                           return packetsSeen(id) == std::set<uint16_t>{0, 2, 3, 5};
                       }))
        << "dropped " << relay->dropped();
    const auto nack = device->tickNow();
    ASSERT_TRUE(nack);
    ASSERT_EQ(nack->entries.size(), 1u);
    EXPECT_EQ(nack->entries[0].frameID, id);
    EXPECT_EQ(nack->entries[0].indices, (std::vector<uint16_t>{1, 4}));

    ASSERT_TRUE(within(3s, [&] { return arrivedIntact(id); }));
    EXPECT_EQ(relay->dropped(), 2);
    EXPECT_EQ(server->retransmittedPackets() - retransmittedBefore, 2);
    EXPECT_EQ(server->nacksReceived() - nacksBefore, 1);
    // The frame is whole: nothing more is asked for.
    EXPECT_FALSE(device->tickNow());
    std::lock_guard l(arrived->m);
    EXPECT_EQ(arrived->nacks.size(), 1u);
    EXPECT_EQ(arrived->packets[id], (std::set<uint16_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(MediaRelay, ParityRebuildsALostKeyframePacketWithoutAsking) {
    auto media = defaults();
    media.fec = true;
    startLink(media, UdpRelay::Impairment{});
    watch();
    connect();
    const uint32_t id = warmUp();
    // The device's own reports are replaced by two that show 20 % loss: parity switches on.
    // Radio pings keep the link from stalling meanwhile.
    device->setReporting(false);
    device->client()->startRadioKeepalive(40, VXChannel::media, Bytes{4});
    VXReceiverReport r;
    r.packetsReceived = 1'000;
    device->sendFeedback(r.encode());
    r.packetsReceived = 1'016;
    r.packetsLost = 4;
    device->sendFeedback(r.encode());
    ASSERT_TRUE(within(2s, [&] { return server->fecActive(); }));

    expect(id, 6 * 1177);
    const int64_t nacksBefore = server->nacksReceived();
    relay->setDrop(dropFullPackets({2}));
    ASSERT_TRUE(sendAndWait(id, payloadOf(id, 6 * 1177), VXMediaHeader::keyframe));
    ASSERT_TRUE(within(3s, [&] { return arrivedIntact(id); }));
    EXPECT_EQ(relay->dropped(), 1);
    EXPECT_GE(server->paritySent(), 1);
    EXPECT_EQ(device->counters().reassembly.packetsRecoveredByFec, 1);
    EXPECT_EQ(server->nacksReceived(), nacksBefore);
    std::lock_guard l(arrived->m);
    EXPECT_TRUE(arrived->nacks.empty());
}

TEST_F(MediaRelay, DelayJitterAndReorderingDeliverEveryFrameWithoutAStall) {
    UdpRelay::Impairment path;
    path.seed = 7;
    path.delay = 40ms;
    path.jitter = 10ms;
    path.reorderPermille = 20;
    startLink(defaults(), path);
    watch();
    connect();
    // One second of 60 frames a second, a keyframe first.
    const int frames = 60;
    for (int i = 0; i < frames; ++i)
        expect(uint32_t(i), 4'000 + size_t(i) * 300);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(start + i * 16'667us);
        server->sendMedia(
            mediaMessage(uint32_t(i), payloadOf(uint32_t(i), 4'000 + size_t(i) * 300),
                         i == 0 ? VXMediaHeader::keyframe : 0),
            false, [] {}, [] {});
    }
    ASSERT_TRUE(within(3s,
                       [&] {
                           for (int i = 0; i < frames; ++i)
                               if (!arrivedIntact(uint32_t(i))) return false;
                           return true;
                       }))
        << "reordered " << relay->reordered();
    EXPECT_GT(relay->reordered(), 0);
    EXPECT_EQ(server->stallsTotal(), 0);
    EXPECT_EQ(device->counters().reassembly.framesDroppedDeadline, 0);
}

} // namespace
} // namespace vx::test
