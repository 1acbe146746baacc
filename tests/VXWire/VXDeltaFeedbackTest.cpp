/*
 * Covers the feedback that a client sends about delta frames and the logic that produces it. The
 * applier compares each delta with the picture on screen and says apply, refresh or ignore; the
 * caller then reports back what it did through applied, corrupt or handledByRegionNack. From this
 * state ack() builds the acknowledgement with the displayed frame, the running counters and a
 * one-time request for a full frame. Region NACKs are a separate message that lists damaged
 * rectangles. Frame numbers wrap at 32 bits, so newer and older are judged by distance.
 */
#include <gtest/gtest.h>

#include "VXWire/delta/VXDeltaApplier.h"
#include "VXWire/delta/VXDeltaFeedback.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Decision = VXDeltaApplier::Decision;

TEST(VXDeltaAck, LayoutAndFlags) {
    // The members are the miss flag, the last displayed frame, the number of applied deltas and
    // the number of base misses. On the wire that makes a kind byte, a flag byte and three
    // little-endian 32-bit numbers, 14 bytes in all.
    VXDeltaAck ack{true, 0x01020304, 0x0A0B0C0D, 0xFFFFFFFF};
    Bytes wire = ack.encode();
    EXPECT_EQ(hex(wire), "0501"
                         "04030201"
                         "0d0c0b0a"
                         "ffffffff");
    EXPECT_EQ(VXDeltaAck::parse(wire), ack);
    EXPECT_EQ(hex(VXDeltaAck{false, 1, 2, 3}.encode()), "0500010000000200000003000000");

    struct Case {
        const char* what;
        uint8_t flags;
        bool baseMiss;
    };
    // Only the lowest bit of the flag byte is read: 0xFE has seven others set and still means no
    // miss.
    const Case flags[] = {
        {"0", 0, false}, {"1", 1, true}, {"0xFF", 0xFF, true}, {"0xFE", 0xFE, false}};
    for (const auto& c : flags) {
        Bytes b = wire;
        b[1] = c.flags;
        auto got = VXDeltaAck::parse(b);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->baseMiss, c.baseMiss) << c.what;
        EXPECT_EQ(got->lastFrameID, 0x01020304u) << c.what;
    }

    // The length has to match exactly; a byte too many is refused just like one too few.
    Bytes longer = wire;
    longer.push_back(0);
    EXPECT_EQ(VXDeltaAck::parse(longer), std::nullopt);
    EXPECT_EQ(VXDeltaAck::parse(ByteSpan(wire).first(13)), std::nullopt);
    Bytes otherKind = wire;
    otherKind[0] = 6;
    EXPECT_EQ(VXDeltaAck::parse(otherKind), std::nullopt);
}

TEST(VXRegionNack, LayoutAndLimits) {
    // The second rectangle exceeds 16 bits on both sides: -4 is written as 0 and 70000 as 65535.
    // Reading back therefore gives the clamped values, not the ones put in.
    VXRegionNack nack{true, 0x11223344, 0x55667788, {{2, 4, 6, 8}, {-4, 70000, 100, 200}}};
    Bytes wire = nack.encode();
    // A header of 12 bytes (kind, flags, two frame numbers, the count and a reserved zero), then 8
    // bytes for each rectangle.
    EXPECT_EQ(hex(wire), "0601"
                         "44332211"
                         "88776655"
                         "0200"
                         "0200040006000800"
                         "0000ffff6400c800");
    auto back = VXRegionNack::parse(wire);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->noBase);
    EXPECT_EQ(back->rects[1], (VXPixelRect{0, 65535, 100, 200}));

    VXRegionNack many;
    // One more than a message can hold. x grows by 2, so the last rectangle read back shows which
    // were kept: x 30 belongs to number 16, and the seventeenth was cut. The size is 12 + 16 * 8 =
    // 140.
    for (int i = 0; i < 17; ++i)
        many.rects.push_back({i * 2, 0, 2, 2});
    Bytes cut = many.encode();
    EXPECT_EQ(cut.size(), 140u);
    EXPECT_EQ(cut[10], 16);
    auto got = VXRegionNack::parse(cut);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rects.size(), 16u);
    EXPECT_EQ(got->rects.back(), (VXPixelRect{30, 0, 2, 2}));

    Bytes empty = VXRegionNack{false, 5, 6, {}}.encode();
    EXPECT_EQ(empty.size(), 12u);
    EXPECT_EQ(VXRegionNack::parse(empty), (VXRegionNack{false, 5, 6, {}}));

    // Copies the valid message and changes one byte, so that each refusal has a single cause.
    // Rectangles begin at offset 12: 16 is the low byte of the first width, 26 that of the second
    // height.
    auto edited = [&](size_t at, uint8_t v) {
        Bytes b = wire;
        b[at] = v;
        return b;
    };
    Bytes seventeen = cut;
    seventeen[10] = 17;
    // The length is made to fit the count of 17, and the filler 1 gives the added rectangle
    // non-zero sides, so only the count itself can cause the refusal.
    seventeen.resize(12 + 8 * 17, 1);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Flags are stricter here than in the acknowledgement: an unknown bit refuses the message. The
    // count must also agree with the length, whether it claims too many rectangles or too few.
    const Case refused[] = {
        {"11 bytes", Bytes(empty.begin(), empty.end() - 1)},
        {"kind 5", edited(0, 5)},
        {"flags 2", edited(1, 2)},
        {"reserved byte", edited(11, 1)},
        {"count 17", seventeen},
        {"count says 3", edited(10, 3)},
        {"count says 1", edited(10, 1)},
        {"0 x 8 rectangle", edited(16, 0)},
        {"8 x 0 rectangle", edited(26, 0)},
        {"one byte extra",
         [&] {
             Bytes b = wire;
             b.push_back(0);
             return b;
         }()},
    };
    for (const auto& c : refused)
        EXPECT_EQ(VXRegionNack::parse(c.bytes), std::nullopt) << c.what;
    // Odd and out-of-frame rectangles are the host's to judge.
    EXPECT_TRUE(VXRegionNack::parse(edited(12, 1)));
}

// Sets just the numbers and sizes that the applier decides by; the frame carries no picture data
// in these tests.
VXDeltaFrame delta(uint32_t frameID, uint32_t base, int64_t w, int64_t h) {
    VXDeltaFrame f;
    f.frameID = frameID;
    f.baseFrameID = base;
    f.width = w;
    f.height = h;
    return f;
}

TEST(VXDeltaApplier, DecidesAgainstTheDisplayedFrame) {
    struct Case {
        const char* what;
        VXDeltaFrame frame;
        Decision decision;
    };
    // Video frame 10 of 1920 x 1088 (the encoder's macroblock-padded picture) is on screen.
    const Case cases[] = {
        {"1080 delta on the 1088 picture", delta(11, 10, 1920, 1080), Decision::apply},
        {"same size", delta(11, 10, 1920, 1088), Decision::apply},
        {"15 short in both sides", delta(12, 10, 1905, 1073), Decision::apply},
        {"16 short in height", delta(11, 10, 1920, 1072), Decision::refresh},
        {"16 short in width", delta(11, 10, 1904, 1088), Decision::refresh},
        {"larger than the picture", delta(11, 10, 1920, 1090), Decision::refresh},
        {"wrong base", delta(11, 9, 1920, 1080), Decision::refresh},
        {"newer base than displayed", delta(12, 11, 1920, 1080), Decision::refresh},
        {"repeated frame", delta(10, 10, 1920, 1080), Decision::ignore},
        {"late frame", delta(9, 8, 1920, 1080), Decision::ignore},
        {"half the circle ahead is not newer", delta(10 + 0x80000000u, 10, 1920, 1080),
         Decision::ignore},
    };
    for (const auto& c : cases) {
        VXDeltaApplier a;
        a.videoDisplayed(10, 1920, 1088);
        EXPECT_EQ(a.decide(c.frame), c.decision) << c.what;
        VXDeltaApplier::Stats want;
        // The comparison converts to 0 or 1, so the expected counters follow from the decision: a
        // refresh counts as a base miss, and apply counts nowhere until applied is called.
        want.baseMisses = c.decision == Decision::refresh;
        want.ignored = c.decision == Decision::ignore;
        EXPECT_EQ(a.stats(), want) << c.what;
        EXPECT_EQ(a.baseMissPending(), c.decision == Decision::refresh) << c.what;
        // Deciding changes nothing about what is on screen.
        EXPECT_EQ(a.displayedFrameID(), 10u) << c.what;
    }
}

TEST(VXDeltaApplier, WrapsFrameNumbers) {
    const uint32_t displayed = 0xFFFFFFF0u;
    VXDeltaApplier a;
    a.videoDisplayed(displayed, 64, 64);
    // From 0xFFFFFFF0 to 5 is 21 steps forward across the wrap, so the frame is newer despite the
    // smaller number.
    EXPECT_EQ(a.decide(delta(5, displayed, 64, 64)), Decision::apply);
    EXPECT_EQ(a.decide(delta(5, 4, 64, 64)), Decision::refresh);
    EXPECT_EQ(a.decide(delta(displayed, displayed, 64, 64)), Decision::ignore);
    // Only this call moves the displayed frame; the decisions above left it alone.
    a.applied(delta(5, displayed, 64, 64));
    EXPECT_EQ(a.displayedFrameID(), 5u);
    EXPECT_EQ(a.decide(delta(6, 5, 64, 64)), Decision::apply);
    // 0xFFFFFFFF lies 6 steps behind 5 and counts as late.
    EXPECT_EQ(a.decide(delta(0xFFFFFFFFu, 5, 64, 64)), Decision::ignore);
}

TEST(VXDeltaApplier, FreshAndResetAppliersRefresh) {
    VXDeltaApplier a;
    // The delta builds on frame 0, but nothing has been displayed. An empty screen must not pass
    // for frame 0, even though the acknowledgement reports 0 for it.
    EXPECT_EQ(a.decide(delta(1, 0, 64, 64)), Decision::refresh);
    EXPECT_EQ(a.stats().baseMisses, 1);
    EXPECT_EQ(a.ack(), (VXDeltaAck{true, 0, 0, 1}));

    a.videoDisplayed(20, 64, 64);
    ASSERT_EQ(a.decide(delta(21, 20, 64, 64)), Decision::apply);
    a.applied(delta(21, 20, 64, 64));
    EXPECT_EQ(a.displayedWidth(), 64);
    a.reset();
    // The counters and the size stay; nothing is on screen.
    EXPECT_EQ(a.ack(), (VXDeltaAck{false, 0, 1, 1}));
    EXPECT_EQ(a.displayedWidth(), 64);
    // Base 21 was the displayed frame before the reset and no longer counts.
    EXPECT_EQ(a.decide(delta(22, 21, 64, 64)), Decision::refresh);
    EXPECT_EQ(a.ack(), (VXDeltaAck{true, 0, 1, 2}));
}

TEST(VXDeltaApplier, AcknowledgementsAndThePendingMiss) {
    VXDeltaApplier a;
    a.videoDisplayed(100, 320, 240);
    a.applied(delta(101, 100, 320, 240));
    a.applied(delta(102, 101, 320, 240));
    EXPECT_EQ(a.ack(), (VXDeltaAck{false, 102, 2, 0}));

    // A miss covered by a region NACK is not signalled, but it is counted.
    EXPECT_EQ(a.decide(delta(104, 103, 320, 240)), Decision::refresh);
    // Must come after decide and before ack, because the miss is already pending and the next ack
    // would send it.
    a.handledByRegionNack();
    EXPECT_EQ(a.ack(), (VXDeltaAck{false, 102, 2, 1}));

    // A miss is signalled once: the next acknowledgement clears it.
    EXPECT_EQ(a.decide(delta(105, 103, 320, 240)), Decision::refresh);
    // ack() changes state: it hands over the pending miss and clears it, as the second call shows.
    // A result that is built but not sent therefore loses the request.
    EXPECT_EQ(a.ack(), (VXDeltaAck{true, 102, 2, 2}));
    EXPECT_EQ(a.ack(), (VXDeltaAck{false, 102, 2, 2}));

    // A frame that failed to apply asks for a full frame without counting as a base miss.
    a.corrupt();
    EXPECT_EQ(a.stats().corrupt, 1);
    // The miss flag is set while the miss count stays at 2; the failure shows only in the corrupt
    // counter.
    EXPECT_EQ(a.ack(), (VXDeltaAck{true, 102, 2, 2}));

    // An ignored frame shows in no acknowledgement.
    EXPECT_EQ(a.decide(delta(90, 89, 320, 240)), Decision::ignore);
    EXPECT_EQ(a.stats().ignored, 1);
    EXPECT_EQ(a.ack(), (VXDeltaAck{false, 102, 2, 2}));
    EXPECT_EQ(VXDeltaAck::parse(a.ack().encode()), (VXDeltaAck{false, 102, 2, 2}));
}

} // namespace
} // namespace vx
