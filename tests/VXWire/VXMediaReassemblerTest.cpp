#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <vector>

#include "VXWire/media/VXMediaFEC.h"
#include "VXWire/media/VXMediaPacketizer.h"
#include "VXWire/media/VXMediaReassembler.h"
#include "VXWire/session/VXSeq.h"

namespace {
// What this thread holds through operator new, so that a test can weigh what a call keeps on the
// heap; under AddressSanitizer too, which takes malloc over but lets a program's own operator new
// stand. Every form that pairs with a delete here is replaced, so that none mixes with another's.
thread_local int64_t heapHeld = 0;

void* counted(size_t n) noexcept {
    void* p = std::malloc(n ? n : 1);
    if (p) heapHeld += int64_t(malloc_usable_size(p));
    return p;
}
void uncounted(void* p) noexcept {
    if (!p) return;
    heapHeld -= int64_t(malloc_usable_size(p));
    std::free(p);
}
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return counted(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return counted(n);
}
void operator delete(void* p) noexcept {
    uncounted(p);
}
void operator delete[](void* p) noexcept {
    uncounted(p);
}
void operator delete(void* p, size_t) noexcept {
    uncounted(p);
}
void operator delete[](void* p, size_t) noexcept {
    uncounted(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    uncounted(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    uncounted(p);
}
#pragma GCC diagnostic pop

namespace vx {

// Failures list the counters that differ from zero, by name.
void PrintTo(const VXMediaReassembler::Stats& s, std::ostream* os) {
    const std::pair<const char*, int64_t> counters[] = {
        {"framesCompleted", s.framesCompleted},
        {"framesDroppedDeadline", s.framesDroppedDeadline},
        {"framesDroppedNoKeyframe", s.framesDroppedNoKeyframe},
        {"framesSkippedByKeyframe", s.framesSkippedByKeyframe},
        {"packetsReceived", s.packetsReceived},
        {"packetsRecovered", s.packetsRecovered},
        {"packetsDuplicate", s.packetsDuplicate},
        {"packetsLate", s.packetsLate},
        {"packetsWhileWaitingKeyframe", s.packetsWhileWaitingKeyframe},
        {"packetsInvalid", s.packetsInvalid},
        {"nackMessages", s.nackMessages},
        {"nackedPackets", s.nackedPackets},
        {"packetsMissing", s.packetsMissing},
        {"retransmitsUnnecessary", s.retransmitsUnnecessary},
        {"packetsRecoveredByFec", s.packetsRecoveredByFec},
        {"parityReceived", s.parityReceived},
        {"packetsDelayed", s.packetsDelayed},
        {"parityLate", s.parityLate},
        {"offChannelGaps", s.offChannelGaps},
        {"tailNacksHeld", s.tailNacksHeld},
        {"deltasSkipped", s.deltasSkipped},
    };
    *os << "{";
    for (const auto& [name, value] : counters)
        if (value != 0) *os << " " << name << "=" << value;
    *os << " }";
}

namespace {

using Stats = VXMediaReassembler::Stats;
using Anchor = VXMediaReassembler::DeadlineAnchor;
using Ids = std::vector<uint32_t>;

constexpr uint64_t ms = 1000;
constexpr size_t kRoom = 100; // payload bytes per datagram
constexpr uint8_t kKey = VXMediaHeader::keyframe;
constexpr uint8_t kRecovery = VXMediaHeader::recovery;
constexpr uint8_t kDelta = VXMediaHeader::delta;

struct Frame {
    Bytes data;
    VXMediaPackets packets; // data packets, then parity
};

// A frame of `count` data packets (the last one half full) and `parity` parity packets.
Frame makeFrame(uint32_t id, uint8_t flags, size_t count, int parity = 0, uint64_t captureUs = 0) {
    Frame f;
    f.data.resize(count * kRoom - kRoom / 2);
    std::mt19937 rng(id);
    for (auto& b : f.data)
        b = uint8_t(rng());
    EXPECT_TRUE(VXMediaPacketizer::packetize(0, id, captureUs, flags, f.data,
                                             int64_t(kRoom + VXMediaHeader::length), f.packets));
    VXMediaFEC::protect(f.packets, parity);
    return f;
}

Bytes datagram(uint32_t id, uint8_t flags, uint16_t index, uint16_t count, uint8_t fec = 0,
               uint8_t scheme = 0, uint64_t captureUs = 0) {
    Bytes d = VXMediaHeader{.flags = flags,
                            .packetIndex = index,
                            .packetCount = count,
                            .frameID = id,
                            .captureTsUs = captureUs,
                            .fecCount = fec,
                            .fecScheme = scheme}
                  .encode();
    d.resize(d.size() + 10, 0xAB);
    return d;
}

Ids ids(const std::vector<VXAssembledFrame>& frames) {
    Ids out;
    for (const auto& f : frames)
        out.push_back(f.header.frameID);
    return out;
}

// The settings most scenarios use: deadline 100 ms, tail gap 20 ms, three requests per packet
// 10 ms apart (20 ms in effect), eight frames in flight.
VXMediaReassembler standard(int maxInFlight = 8) {
    return VXMediaReassembler(100 * ms, 20 * ms, 3, 10 * ms, maxInFlight);
}

// Pushes every datagram of a frame at `t`; returns what was delivered.
Ids pushAll(VXMediaReassembler& r, const Frame& f, uint64_t t) {
    Ids out;
    for (ByteSpan d : f.packets)
        for (uint32_t id : ids(r.push(d, t)))
            out.push_back(id);
    return out;
}

TEST(VXMediaReassembler, RefusesFramesBeforeTheFirstKeyframeButKeepsThoseAfterOneInProgress) {
    auto r = standard();
    EXPECT_EQ(ids(r.push(makeFrame(1, 0, 1).packets[0], 1 * ms)), Ids{});
    const Frame key = makeFrame(2, kKey, 3);
    EXPECT_EQ(ids(r.push(key.packets[0], 2 * ms)), Ids{});
    // Newer than the keyframe being assembled: kept; older: refused.
    EXPECT_EQ(ids(r.push(makeFrame(3, 0, 1).packets[0], 3 * ms)), Ids{});
    EXPECT_EQ(ids(r.push(makeFrame(1, 0, 1).packets[0], 4 * ms)), Ids{});
    EXPECT_EQ(ids(r.push(key.packets[1], 5 * ms)), Ids{});
    auto frames = r.push(key.packets[2], 6 * ms);
    ASSERT_EQ(ids(frames), (Ids{2, 3}));
    EXPECT_EQ(frames[0].data, key.data);
    EXPECT_TRUE(frames[0].isKeyframe());
    EXPECT_EQ(frames[0].header.packetCount, 1);
    EXPECT_EQ(frames[0].firstPacketUs, 2 * ms);
    EXPECT_EQ(frames[0].completedUs, 6 * ms);
    EXPECT_EQ(
        r.stats(),
        (Stats{.framesCompleted = 2, .packetsReceived = 6, .packetsWhileWaitingKeyframe = 2}));
    EXPECT_FALSE(r.keyframeNeeded());
}

// While no restart point is complete, the oldest keyframe or recovery frame in progress decides
// which later frames are kept, whatever order the keyframes arrived in.
TEST(VXMediaReassembler, TheOldestKeyframeInProgressIsTheReferenceWhileWaiting) {
    for (bool olderFirst : {true, false}) {
        SCOPED_TRACE(olderFirst ? "older keyframe first" : "newer keyframe first");
        auto r = standard();
        const Frame older = makeFrame(10, kKey, 2), newer = makeFrame(20, kRecovery, 2);
        const Frame* first = olderFirst ? &older : &newer;
        const Frame* second = olderFirst ? &newer : &older;
        r.push(first->packets[0], 1 * ms);
        r.push(second->packets[0], 2 * ms);
        // Frame 15 lies between the two: kept, although it is older than frame 20.
        EXPECT_EQ(ids(r.push(makeFrame(15, 0, 1).packets[0], 3 * ms)), Ids{});
        EXPECT_EQ(r.stats().packetsWhileWaitingKeyframe, 0);
        EXPECT_EQ(r.stats().framesDroppedNoKeyframe, 0);
        EXPECT_EQ(r.framesHeld(), 3u);
        EXPECT_EQ(ids(r.push(older.packets[1], 4 * ms)), Ids{10});
    }
}

TEST(VXMediaReassembler, RebuildsOneLostPacketOfAGroupFromParity) {
    // Ten data packets and two parity packets: groups {0, 2, 4, 6, 8} and {1, 3, 5, 7, 9}.
    // Packet 3 is lost; the frame completes with the last member of its group, whichever that
    // is.
    const std::vector<size_t> orders[] = {
        {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11},
        {11, 0, 1, 2, 4, 5, 6, 7, 8, 10, 9},
    };
    for (const auto& order : orders) {
        auto r = standard();
        const Frame key = makeFrame(1, kKey, 10, 2);
        ASSERT_EQ(key.packets.size(), 12u);
        std::vector<VXAssembledFrame> frames;
        for (size_t k = 0; k < order.size(); ++k) {
            frames = r.push(key.packets[order[k]], (1 + k) * ms);
            if (k + 1 < order.size()) {
                EXPECT_EQ(ids(frames), Ids{}) << k;
            }
        }
        ASSERT_EQ(ids(frames), Ids{1});
        EXPECT_EQ(frames[0].data, key.data);
        const Stats rebuilt{.framesCompleted = 1,
                            .packetsReceived = 11,
                            .packetsRecovered = 1,
                            .packetsMissing = 1,
                            .packetsRecoveredByFec = 1,
                            .parityReceived = 2};
        EXPECT_EQ(r.stats(), rebuilt);

        // The lost packet was only delayed: its copy turns up after the frame left.
        EXPECT_EQ(ids(r.push(key.packets[3], 20 * ms)), Ids{});
        Stats late = rebuilt;
        late.packetsReceived = 12;
        late.packetsLate = 1;
        late.packetsDelayed = 1;
        EXPECT_EQ(r.stats(), late);
    }
}

TEST(VXMediaReassembler, ALateCopyOfARebuiltPacketOfAHeldFrameIsADelayedDuplicate) {
    auto r = standard();
    EXPECT_EQ(pushAll(r, makeFrame(1, kKey, 1), 1 * ms), Ids{1});
    const Frame stuck = makeFrame(2, 0, 2);
    r.push(stuck.packets[0], 2 * ms);
    // Frame 3 is rebuilt but waits behind frame 2.
    const Frame held = makeFrame(3, 0, 10, 2);
    for (size_t i = 0; i < held.packets.size(); ++i) {
        if (i != 3) {
            EXPECT_EQ(ids(r.push(held.packets[i], 3 * ms)), Ids{});
        }
    }
    EXPECT_EQ(ids(r.push(held.packets[3], 4 * ms)), Ids{});
    EXPECT_EQ(r.stats(), (Stats{.framesCompleted = 1,
                                .packetsReceived = 14,
                                .packetsRecovered = 1,
                                .packetsDuplicate = 1,
                                .packetsMissing = 1,
                                .packetsRecoveredByFec = 1,
                                .parityReceived = 2,
                                .packetsDelayed = 1}));
    auto frames = r.push(stuck.packets[1], 5 * ms);
    ASSERT_EQ(ids(frames), (Ids{2, 3}));
    EXPECT_EQ(frames[1].data, held.data);
}

TEST(VXMediaReassembler, TwoLossesInOneGroupAreAskedForWhenParityCannotHelp) {
    // Packets 1 and 3 of group 1 are lost.
    for (bool parityOutstanding : {false, true}) {
        SCOPED_TRACE(parityOutstanding ? "parity 1 outstanding" : "all parity in");
        auto r = standard();
        const Frame key = makeFrame(1, kKey, 10, 2);
        const uint64_t last = 10 * ms;
        for (size_t i = 0; i < key.packets.size(); ++i)
            if (i != 1 && i != 3 && !(parityOutstanding && i == 11)) r.push(key.packets[i], last);
        const VXMediaNack wanted{{{1, {1, 3}}}};
        if (parityOutstanding) {
            // The parity may still fill a gap: nothing until the frame's tail is due.
            EXPECT_EQ(r.tick(last).nack, std::nullopt);
            EXPECT_EQ(r.tick(last + 20 * ms - 1).nack, std::nullopt);
            EXPECT_EQ(r.tick(last + 20 * ms).nack, wanted);
        } else {
            EXPECT_EQ(r.tick(last).nack, wanted);
        }
        EXPECT_EQ(r.stats().packetsMissing, 2);
        EXPECT_EQ(r.stats().nackedPackets, 2);
        EXPECT_EQ(r.stats().packetsRecoveredByFec, 0);
        if (!parityOutstanding) {
            // The resent packet 1 lets the parity rebuild packet 3, already declared missing.
            auto frames = r.push(key.packets[1], last + 30 * ms);
            ASSERT_EQ(ids(frames), Ids{1});
            EXPECT_EQ(frames[0].data, key.data);
            EXPECT_EQ(r.stats().packetsRecovered, 2);
            EXPECT_EQ(r.stats().packetsRecoveredByFec, 1);
            EXPECT_EQ(r.stats().packetsMissing, 2);
        }
    }
}

TEST(VXMediaReassembler, PlaceholdersStandForMissingFramesUnlessTheyOverflowTheTable) {
    for (int maxInFlight : {8, 5}) {
        SCOPED_TRACE(maxInFlight);
        auto r = standard(maxInFlight);
        EXPECT_EQ(pushAll(r, makeFrame(10, kKey, 1), 1 * ms), Ids{10});
        // Nothing of frames 11 ... 15 arrived.
        EXPECT_EQ(pushAll(r, makeFrame(16, 0, 1), 2 * ms), Ids{});
        auto tick = r.tick(2 * ms);
        EXPECT_EQ(tick.frames, std::vector<VXAssembledFrame>{});
        if (maxInFlight == 8) {
            EXPECT_EQ(r.framesHeld(), 6u);
            EXPECT_EQ(tick.nack, (VXMediaNack{{{11, {}}, {12, {}}, {13, {}}, {14, {}}, {15, {}}}}));
            EXPECT_FALSE(r.keyframeNeeded());
            EXPECT_EQ(r.stats(), (Stats{.framesCompleted = 1,
                                        .packetsReceived = 2,
                                        .nackMessages = 1,
                                        .nackedPackets = 5,
                                        .packetsMissing = 5}));
        } else {
            // Six frames for five places: trimming drops frame 11, the next one due, and with it
            // the stream, until a keyframe arrives; frame 16 is then of no use.
            EXPECT_EQ(r.framesHeld(), 4u);
            EXPECT_EQ(tick.nack, std::nullopt);
            EXPECT_TRUE(r.keyframeNeeded());
            EXPECT_EQ(r.stats(), (Stats{.framesCompleted = 1,
                                        .framesDroppedDeadline = 1,
                                        .framesDroppedNoKeyframe = 1,
                                        .packetsReceived = 2}));
        }
    }
}

TEST(VXMediaReassembler, ANewerCompleteRestartPointSkipsTheFrameMissingItsDeadline) {
    const struct {
        const char* what;
        uint8_t flags; // of frame 12, behind the incomplete frame 11
        Ids atPush;    // delivered when frame 12 arrives
        Stats stats;   // once the deadline of frame 11 passed
    } cases[] = {
        {"ordinary",
         0,
         {},
         {.framesCompleted = 1,
          .framesDroppedDeadline = 1,
          .framesDroppedNoKeyframe = 1,
          .packetsReceived = 3,
          .nackMessages = 1, // frame 11's tail, before its deadline
          .nackedPackets = 1,
          .packetsMissing = 1}},
        {"keyframe",
         kKey,
         {12},
         {.framesCompleted = 2, .framesSkippedByKeyframe = 1, .packetsReceived = 3}},
        {"recovery",
         kRecovery,
         {12},
         {.framesCompleted = 2, .framesSkippedByKeyframe = 1, .packetsReceived = 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = standard();
        EXPECT_EQ(pushAll(r, makeFrame(10, kKey, 1), 1 * ms), Ids{10});
        r.push(makeFrame(11, 0, 2).packets[0], 5 * ms);
        EXPECT_EQ(pushAll(r, makeFrame(12, c.flags, 1), 6 * ms), c.atPush);
        EXPECT_EQ(ids(r.tick(105 * ms).frames), Ids{});
        EXPECT_FALSE(r.keyframeNeeded());
        EXPECT_EQ(ids(r.tick(105 * ms + 1).frames), Ids{});
        EXPECT_EQ(r.keyframeNeeded(), c.flags == 0);
        EXPECT_EQ(r.stats(), c.stats);
        // A keyframe restarts delivery the moment it is complete.
        EXPECT_EQ(pushAll(r, makeFrame(13, kKey, 1), 200 * ms), Ids{13});
    }
}

TEST(VXMediaReassembler, DeadlinesCountFromTheAnchorAndLastFourTimesLongerForALoneFrame) {
    const struct {
        const char* what;
        Anchor anchor;
        bool newerHeld;
        uint64_t dropAfter; // frame 11 has packets at 5 ms and 50 ms
    } cases[] = {
        {"last packet", Anchor::lastPacket, true, 150 * ms},
        {"first packet", Anchor::firstPacket, true, 105 * ms},
        {"alone, last packet", Anchor::lastPacket, false, 450 * ms},
        {"alone, first packet", Anchor::firstPacket, false, 405 * ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VXMediaReassembler r(100 * ms, 20 * ms, 3, 10 * ms, 8, c.anchor);
        pushAll(r, makeFrame(10, kKey, 1), 1 * ms);
        const Frame f = makeFrame(11, 0, 3);
        r.push(f.packets[0], 5 * ms);
        r.push(f.packets[1], 50 * ms);
        if (c.newerHeld) r.push(makeFrame(12, 0, 2).packets[0], 50 * ms);
        r.tick(c.dropAfter);
        EXPECT_EQ(r.stats().framesDroppedDeadline, 0);
        r.tick(c.dropAfter + 1);
        EXPECT_EQ(r.stats().framesDroppedDeadline, 1);
        EXPECT_TRUE(r.keyframeNeeded());
    }
}

TEST(VXMediaReassembler, LostDeltaFramesAreSkippedWhenAllowed) {
    const struct {
        const char* what;
        bool skip;
        bool placeholder; // nothing of frame 11 arrived, so its kind is unknown
        Ids delivered;
        Stats stats;
    } cases[] = {
        {"skipped",
         true,
         false,
         {12},
         {.framesCompleted = 2,
          .framesDroppedDeadline = 1,
          .packetsReceived = 3,
          .deltasSkipped = 1}},
        {"not allowed",
         false,
         false,
         {},
         {.framesCompleted = 1,
          .framesDroppedDeadline = 1,
          .framesDroppedNoKeyframe = 1,
          .packetsReceived = 3}},
        {"nothing arrived",
         true,
         true,
         {},
         {.framesCompleted = 1,
          .framesDroppedDeadline = 1,
          .framesDroppedNoKeyframe = 1,
          .packetsReceived = 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = standard();
        r.skipLostDeltas = c.skip;
        pushAll(r, makeFrame(10, kKey, 1), 1 * ms);
        if (!c.placeholder) r.push(makeFrame(11, kDelta, 2).packets[0], 5 * ms);
        EXPECT_EQ(pushAll(r, makeFrame(12, kDelta, 1), 5 * ms), Ids{});
        EXPECT_EQ(ids(r.tick(105 * ms + 1).frames), c.delivered);
        EXPECT_EQ(r.keyframeNeeded(), c.delivered.empty());
        EXPECT_EQ(r.stats(), c.stats);
    }
}

// Frame 2 waits incomplete from 2 ms on; frame 3 arrived at 3 ms; after a silence, a packet of
// frame 4 arrives whose capture time advanced by less, or as much.
TEST(VXMediaReassembler, OffChannelSilencesOpenAWindowAndFreezeTheFramesClocks) {
    const struct {
        const char* what;
        uint64_t silence, captureAdvance;
        bool window;
        uint64_t shift; // of frame 2's clock, and so of its deadline
    } cases[] = {
        {"30 ms: never examined", 30 * ms, 0, false, 0},
        {"60 ms the host also paused", 60 * ms, 60 * ms, false, 0},
        {"60 ms off-channel", 60 * ms, 10 * ms, true, 60 * ms},
        {"300 ms off-channel: too long to freeze", 300 * ms, 10 * ms, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = standard();
        pushAll(r, makeFrame(1, kKey, 1, 0, 1 * ms), 1 * ms);
        r.push(makeFrame(2, 0, 2, 0, 2 * ms).packets[0], 2 * ms);
        const Frame f3 = makeFrame(3, 0, 2, 0, 3 * ms);
        r.push(f3.packets[0], 3 * ms);
        const uint64_t closing = 3 * ms + c.silence;
        r.push(makeFrame(4, 0, 2, 0, 3 * ms + c.captureAdvance).packets[0], closing);
        EXPECT_EQ(r.stats().offChannelGaps, c.window ? 1 : 0);
        EXPECT_EQ(r.offChannel(), c.window);

        const uint64_t dropAt = std::max(closing, 2 * ms + c.shift + 100 * ms + 1);
        if (dropAt > closing) {
            // Arrivals keep coming (copies of a held packet, never 50 ms apart), so that the
            // window does not pause delivery decisions.
            uint64_t t = closing;
            for (; t + 20 * ms < dropAt - 1; t += 20 * ms)
                r.push(f3.packets[0], t + 20 * ms);
            r.push(f3.packets[0], dropAt - 1);
            r.tick(dropAt - 1);
            EXPECT_EQ(r.stats().framesDroppedDeadline, 0);
            r.push(f3.packets[0], dropAt);
            r.tick(dropAt);
        }
        EXPECT_EQ(r.stats().framesDroppedDeadline, 1);
        EXPECT_EQ(r.stats().offChannelGaps, c.window ? 1 : 0);
    }
}

TEST(VXMediaReassembler, InsideTheWindowDecisionsPauseAndTheNewestTailWaits) {
    auto r = standard();
    pushAll(r, makeFrame(1, kKey, 1, 0, 1 * ms), 1 * ms);
    const Frame f2 = makeFrame(2, 0, 3, 0, 2 * ms);
    // 60 ms of silence over 10 ms of capture time.
    r.push(f2.packets[0], 61 * ms);
    ASSERT_TRUE(r.offChannel());
    // Frame 2's last packet is the link's last arrival: its tail may be just behind.
    EXPECT_EQ(r.tick(81 * ms).nack, std::nullopt);
    EXPECT_EQ(r.stats().tailNacksHeld, 1);
    // 25 ms or more of silence inside the window pauses requests.
    EXPECT_EQ(r.tick(86 * ms).nack, std::nullopt);
    EXPECT_EQ(r.tick(99 * ms).nack, std::nullopt);
    // Once something newer arrived, frame 2's tail is no longer the last thing sent.
    r.push(makeFrame(3, 0, 2, 0, 3 * ms).packets[0], 100 * ms);
    EXPECT_EQ(r.tick(100 * ms).nack, (VXMediaNack{{{2, {1, 2}}}}));
    EXPECT_EQ(r.stats().tailNacksHeld, 1);
    EXPECT_EQ(r.stats().offChannelGaps, 1);
}

TEST(VXMediaReassembler, CountsInvalidDatagramsAndKeepsNoFrameForThem) {
    auto r = standard();
    pushAll(r, makeFrame(1, kKey, 1), 1 * ms);
    r.push(datagram(2, 0, 0, 3), 2 * ms);
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"shorter than a header", Bytes(19, 0)},
        {"no packets", datagram(2, 0, 0, 0)},
        {"index beyond count and parity", datagram(3, 0, 3, 3, 0)},
        {"count differs from the frame's first packet", datagram(2, 0, 1, 4)},
        {"parity of another frame shape", datagram(2, 0, 3, 3, 1)},
        {"parity of an unknown scheme", datagram(3, 0, 3, 3, 1, 7)},
    };
    int64_t invalid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r.push(c.bytes, 3 * ms);
        EXPECT_EQ(r.stats().packetsInvalid, ++invalid);
    }
    EXPECT_EQ(r.framesHeld(), 1u);
}

// A run of refused packets, each of a new frame, must not grow the table: only stored packets
// trim it.
TEST(VXMediaReassembler, RefusedPacketsOfNewFramesHoldNoMemory) {
    for (bool streaming : {false, true}) {
        auto r = standard();
        if (streaming) pushAll(r, makeFrame(1, kKey, 1), 1 * ms);
        for (uint32_t id = 2; id < 2002; ++id)
            r.push(datagram(id, kKey, 3, 3, 1, 1), 2 * ms);
        EXPECT_EQ(r.stats().packetsInvalid, 2000);
        EXPECT_LE(r.framesHeld(), size_t(r.maxInFlight()));
    }
}

TEST(VXMediaReassembler, RequestsAreSpacedAndCapped) {
    const struct {
        uint64_t tailGapUs, nackSpacingUs, spacing;
    } cases[] = {
        {20 * ms, 10 * ms, 20 * ms},
        {5 * ms, 30 * ms, 30 * ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spacing);
        VXMediaReassembler r(100 * ms, c.tailGapUs, 2, c.nackSpacingUs, 8);
        // Answers come after long silences within one frame; the window is tested on its own.
        r.offChannelAware = false;
        const Frame key = makeFrame(1, kKey, 3);
        r.push(key.packets[0], 1 * ms);
        r.push(key.packets[2], 2 * ms);
        const VXMediaNack one{{{1, {1}}}};
        // Below the highest index seen, a gap is asked for at once.
        EXPECT_EQ(r.tick(2 * ms).nack, one);
        EXPECT_EQ(r.tick(2 * ms + c.spacing - 1).nack, std::nullopt);
        EXPECT_EQ(r.tick(2 * ms + c.spacing).nack, one);
        EXPECT_EQ(r.tick(2 * ms + 3 * c.spacing).nack, std::nullopt); // two requests at most

        EXPECT_EQ(ids(r.push(key.packets[1], 90 * ms)), Ids{1});
        // The original turns up too: late, needless, and proof that it was only delayed.
        r.push(key.packets[1], 95 * ms);
        EXPECT_EQ(r.stats(), (Stats{.framesCompleted = 1,
                                    .packetsReceived = 4,
                                    .packetsRecovered = 1,
                                    .packetsLate = 1,
                                    .nackMessages = 2,
                                    .nackedPackets = 2,
                                    .packetsMissing = 1,
                                    .retransmitsUnnecessary = 1,
                                    .packetsDelayed = 1}));
    }
}

// Two frames that lost all but their ends need more than one request datagram holds: what does
// not fit is asked for by the next request, and every index goes out on the wire once.
TEST(VXMediaReassembler, WhatOneRequestCannotCarryIsAskedForByTheNext) {
    auto r = standard();
    r.offChannelAware = false;
    std::set<std::pair<uint32_t, uint16_t>> missing;
    for (uint32_t id : {1u, 2u}) {
        r.push(datagram(id, kKey, 0, 400), 1 * ms);
        r.push(datagram(id, kKey, 399, 400), 1 * ms);
        for (uint16_t i = 1; i < 399; ++i)
            missing.insert({id, i});
    }
    std::set<std::pair<uint32_t, uint16_t>> asked;
    int requests = 0;
    for (; requests < 10; ++requests) {
        const auto nack = r.tick(2 * ms).nack;
        if (!nack) break;
        const Bytes wire = nack->encode();
        ASSERT_LE(wire.size(), VXMediaNack::maxEncodedLength);
        const auto sent = VXMediaNack::parse(wire);
        ASSERT_TRUE(sent);
        ASSERT_EQ(*sent, *nack) << "asked for more than the datagram carries";
        for (const auto& e : sent->entries)
            for (uint16_t i : e.indices)
                EXPECT_TRUE(asked.insert({e.frameID, i}).second) << e.frameID << " " << i;
    }
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(asked, missing);
    EXPECT_EQ(r.stats().nackedPackets, int64_t(missing.size()));
}

// A frame that announces the most packets a header allows and lost nearly all of them, the held
// ones scattered over its length: request after request walks the frame, every missing index is
// asked for as often as allowed and no held one ever, and then nothing more is asked.
TEST(VXMediaReassembler, TheLargestFrameIsAskedForToItsEndAndThenNoMore) {
    VXMediaReassembler r(600'000 * ms, 20 * ms, 3, 20 * ms, 8);
    r.offChannelAware = false;
    constexpr uint16_t count = 65535;
    const std::set<uint16_t> held = {0, 1, 255, 256, 257, 4'000, 40'000, 65'534};
    for (uint16_t i : held)
        r.push(datagram(1, kKey, i, count), 1 * ms);
    std::vector<int> asked(count, 0);
    int quiet = 0;
    uint64_t t = 21 * ms;
    for (int requests = 0; requests < 2'000 && quiet < 3; ++requests, t += 20 * ms) {
        const auto nack = r.tick(t).nack;
        quiet = nack ? 0 : quiet + 1;
        if (!nack) continue;
        ASSERT_LE(nack->encode().size(), VXMediaNack::maxEncodedLength);
        for (const auto& e : nack->entries)
            for (uint16_t i : e.indices)
                ++asked[i];
    }
    ASSERT_EQ(quiet, 3) << "still asking";
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(asked[i], held.contains(uint16_t(i)) ? 0 : 3) << i;
    EXPECT_EQ(r.tick(t + 1'000 * ms).nack, std::nullopt);
    EXPECT_EQ(r.stats().packetsMissing, int64_t(count - held.size()));
}

// A frame in flight that announces the most packets a header allows and holds only its last
// one costs the slots of the indices touched, not a table of every packet it announces: eight of
// them, a whole window of frames, stay well under what one such table takes (1.5 MB).
TEST(VXMediaReassembler, FramesThatAnnounceTheMostPacketsCostOnlyTheSlotsTouched) {
    VXMediaReassembler r(600'000 * ms, 20 * ms, 3, 20 * ms, 8);
    constexpr uint16_t count = 65535;
    std::vector<Bytes> datagrams;
    for (uint32_t id = 1; id <= 8; ++id)
        datagrams.push_back(datagram(id, kKey, count - 1, count));
    std::vector<VXAssembledFrame> out;
    out.reserve(8);
    const int64_t before = heapHeld;
    for (const Bytes& d : datagrams)
        r.push(d, 1 * ms, out);
    const int64_t cost = heapHeld - before;
    EXPECT_EQ(r.stats(), (Stats{.packetsReceived = 8}));
    EXPECT_LT(cost, 256 * 1024) << cost << " bytes on the heap for 8 packets";
}

TEST(VXMediaReassembler, WholeFramesAreAskedForWithTheSameSpacingAndCap) {
    VXMediaReassembler r(1000 * ms, 20 * ms, 2, 10 * ms, 8);
    r.offChannelAware = false;
    pushAll(r, makeFrame(1, kKey, 1), 1 * ms);
    r.push(makeFrame(4, 0, 2).packets[0], 2 * ms); // placeholders 2 and 3
    const VXMediaNack both{{{2, {}}, {3, {}}}};
    EXPECT_EQ(r.tick(2 * ms).nack, both);
    EXPECT_EQ(r.tick(21 * ms).nack, std::nullopt);
    EXPECT_EQ(r.tick(22 * ms).nack, (VXMediaNack{{{2, {}}, {3, {}}, {4, {1}}}}));
    EXPECT_EQ(r.tick(60 * ms).nack, (VXMediaNack{{{4, {1}}}}));
    // Frame 2 arrives whole after being asked for; its second copy is needless and was delayed.
    const Frame f2 = makeFrame(2, 0, 1);
    EXPECT_EQ(ids(r.push(f2.packets[0], 70 * ms)), Ids{2});
    r.push(f2.packets[0], 71 * ms);
    EXPECT_EQ(r.stats(), (Stats{.framesCompleted = 2,
                                .packetsReceived = 4,
                                .packetsRecovered = 1,
                                .packetsLate = 1,
                                .nackMessages = 3,
                                .nackedPackets = 6,
                                .packetsMissing = 3,
                                .retransmitsUnnecessary = 1,
                                .packetsDelayed = 1}));
}

TEST(VXMediaReassembler, DropUntilResyncWaitsForTheNextRestartPoint) {
    auto r = standard();
    pushAll(r, makeFrame(1, kKey, 1), 1 * ms);
    r.dropUntilResync();
    EXPECT_TRUE(r.keyframeNeeded());
    r.keyframeRequested();
    EXPECT_FALSE(r.keyframeNeeded());
    EXPECT_EQ(pushAll(r, makeFrame(2, 0, 1), 2 * ms), Ids{});
    EXPECT_EQ(pushAll(r, makeFrame(3, kRecovery, 1), 3 * ms), Ids{3});
    EXPECT_EQ(pushAll(r, makeFrame(4, 0, 1), 4 * ms), Ids{4});
    EXPECT_EQ(r.stats().packetsWhileWaitingKeyframe, 1);
}

// A retransmission that crosses a restart frame's completion arrives after the loss that follows
// it: taken as a new frame, the old restart frame would be asked for whole, cost the link all its
// packets again and be delivered a second time, an older picture after the loss.
TEST(VXMediaReassembler, ALateCopyOfADeliveredFrameStartsNothingWhileWaiting) {
    auto r = standard();
    const Frame refresh = makeFrame(5, kRecovery, 4);
    pushAll(r, makeFrame(1, kKey, 1), 1 * ms);
    r.dropUntilResync();
    EXPECT_EQ(pushAll(r, refresh, 10 * ms), Ids{5});
    r.dropUntilResync(); // frame 6 lost beyond repair
    EXPECT_EQ(ids(r.push(refresh.packets[2], 20 * ms)), Ids{});
    for (uint64_t t = 25 * ms; t < 400 * ms; t += 5 * ms) {
        std::vector<VXAssembledFrame> frames;
        const auto nack = r.tick(t, frames);
        EXPECT_FALSE(nack) << "asked again at " << t / ms << " ms";
        EXPECT_EQ(ids(frames), Ids{});
    }
    for (size_t i : {0, 1, 3})
        EXPECT_EQ(ids(r.push(refresh.packets[i], 400 * ms)), Ids{});
    EXPECT_EQ(r.framesHeld(), 0u);
    EXPECT_EQ(r.stats().packetsLate, 4);
    // The next restart point is taken as ever.
    EXPECT_EQ(pushAll(r, makeFrame(7, kRecovery, 1), 410 * ms), Ids{7});
}

// The frames after a restart frame still being assembled are kept to follow it: their losses are
// asked for meanwhile, or they would miss their deadlines waiting for it and call for another.
TEST(VXMediaReassembler, FramesKeptBehindARestartFrameInProgressAreRepaired) {
    auto r = standard();
    pushAll(r, makeFrame(1, kKey, 1), 1 * ms);
    r.dropUntilResync();
    r.keyframeRequested();
    const Frame refresh = makeFrame(5, kRecovery, 3), after = makeFrame(6, 0, 3);
    r.push(refresh.packets[0], 10 * ms);
    r.push(refresh.packets[1], 10 * ms);
    r.push(after.packets[0], 11 * ms);
    r.push(after.packets[2], 11 * ms);
    std::vector<VXAssembledFrame> frames;
    const auto nack = r.tick(40 * ms, frames);
    ASSERT_TRUE(nack);
    ASSERT_EQ(nack->entries.size(), 2u);
    EXPECT_EQ(nack->entries[0].frameID, 5u);
    EXPECT_EQ(nack->entries[0].indices, std::vector<uint16_t>{2});
    EXPECT_EQ(nack->entries[1].frameID, 6u);
    EXPECT_EQ(nack->entries[1].indices, std::vector<uint16_t>{1});
    r.push(after.packets[1], 100 * ms);
    // Frame 6 heard nothing for longer than its deadline when frame 5 is whole: it follows it.
    EXPECT_EQ(ids(r.push(refresh.packets[2], 250 * ms)), (Ids{5, 6}));
    EXPECT_FALSE(r.keyframeNeeded());
}

TEST(VXMediaReassembler, FrameNumbersWrapAroundTheCircle) {
    auto r = standard();
    const uint32_t start = 0xFFFFFFFEu;
    EXPECT_EQ(pushAll(r, makeFrame(start, kKey, 2), 1 * ms), Ids{start});
    EXPECT_EQ(pushAll(r, makeFrame(1, 0, 1), 2 * ms), Ids{}); // 0xFFFFFFFF and 0 missing
    EXPECT_EQ(pushAll(r, makeFrame(0xFFFFFFFFu, 0, 1), 3 * ms), Ids{0xFFFFFFFFu});
    EXPECT_EQ(pushAll(r, makeFrame(0, 0, 1), 4 * ms), (Ids{0, 1}));
}

TEST(VXMediaReassembler, AdaptiveTailGapFollowsTwiceTheJitterWithinBounds) {
    const struct {
        double jitter;
        uint64_t floor, ceiling, expected;
    } cases[] = {
        {10000, 5000, 50000, 20000},
        {1000, 5000, 50000, 5000},
        {12345.7, 5000, 50000, 24691},
        {1e30, 5000, 50000, 50000},
        {-3, 5000, 50000, 5000},
        {std::numeric_limits<double>::quiet_NaN(), 5000, 50000, 5000},
        {1e30, 0, UINT64_MAX, UINT64_MAX},
        {10000, 100, 50, 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VXMediaReassembler::adaptiveTailGap(c.jitter, c.floor, c.ceiling), c.expected)
            << c.jitter;
}

// A lossy, reordering, duplicating link with parity and answered NACKs: whatever is delivered is
// the frames as sent, in frame order, and every frame arrives in the end.
TEST(VXMediaReassembler, ALossyLinkWithRetransmissionDeliversEveryFrameIntact) {
    std::mt19937 rng(42);
    VXMediaReassembler r(200 * ms, 15 * ms, 10, 10 * ms, 16);
    std::map<uint32_t, Frame> sent;
    struct InFlight {
        uint64_t at;
        Bytes bytes;
    };
    std::vector<InFlight> link;
    auto send = [&](ByteSpan d, uint64_t now) {
        if (rng() % 100 < 8) return; // lost
        const uint64_t at = now + 2 * ms + rng() % (6 * ms);
        link.push_back({at, Bytes(d.begin(), d.end())});
        if (rng() % 100 < 3) link.push_back({at + 1 * ms, Bytes(d.begin(), d.end())});
    };
    std::vector<uint32_t> delivered;
    auto take = [&](std::vector<VXAssembledFrame>& frames) {
        for (auto& f : frames) {
            ASSERT_TRUE(sent.count(f.header.frameID));
            EXPECT_EQ(f.data, sent[f.header.frameID].data) << f.header.frameID;
            EXPECT_TRUE(delivered.empty() || vxSeqNewer(f.header.frameID, delivered.back()));
            delivered.push_back(f.header.frameID);
            r.recycle(std::move(f.data));
        }
        frames.clear();
    };
    std::vector<VXAssembledFrame> frames;
    const uint32_t frameCount = 300;
    for (uint64_t now = 0; now < 4'000 * ms; now += 1 * ms) {
        if (now % (10 * ms) == 0 && now / (10 * ms) < frameCount) {
            const uint32_t id = uint32_t(now / (10 * ms));
            sent[id] = makeFrame(id, id % 100 == 0 ? kKey : 0, 1 + rng() % 12, 2, now);
            for (ByteSpan d : sent[id].packets)
                send(d, now);
        }
        std::stable_sort(link.begin(), link.end(),
                         [](const auto& a, const auto& b) { return a.at < b.at; });
        while (!link.empty() && link.front().at <= now) {
            r.push(link.front().bytes, now, frames);
            link.erase(link.begin());
        }
        take(frames);
        if (now % (5 * ms) == 0) {
            auto nack = r.tick(now, frames);
            take(frames);
            if (r.keyframeNeeded()) r.keyframeRequested();
            for (const auto& e : nack ? nack->entries : std::vector<VXMediaNack::Entry>{}) {
                const Frame& f = sent[e.frameID];
                if (e.indices.empty()) {
                    for (size_t i = 0; i < f.packets.size(); ++i)
                        send(f.packets[i], now);
                }
                for (uint16_t i : e.indices)
                    send(f.packets[i], now);
            }
        }
    }
    EXPECT_EQ(delivered.size(), frameCount);
    EXPECT_EQ(r.stats().framesCompleted, int64_t(frameCount));
    EXPECT_GT(r.stats().packetsRecoveredByFec, 0);
    EXPECT_GT(r.stats().nackMessages, 0);
    EXPECT_GT(r.stats().packetsDuplicate + r.stats().packetsLate, 0);
}

} // namespace
} // namespace vx
