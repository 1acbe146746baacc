/*
 * Checks how a focus region is chosen, turned into images and paid for. Hints and pointer
 * positions go into a FocusPlanner, whose update settles the region for a given time; a
 * FocusSession given a region then answers each image with a key, a piece or nothing. FocusPacer
 * admits images by size, rate and spacing, and FocusBudget divides a bitrate target. Time is
 * passed in as plain numbers, so expiry and pacing limits are tested to the microsecond without
 * waiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "VXHostKit/streaming/FocusPacer.h"
#include "VXHostKit/streaming/FocusPlanner.h"
#include "VXHostKit/streaming/FocusSession.h"

namespace vx {
namespace {

using Source = FocusPlanner::Source;
using Send = FocusSession::Send;
using Dirty = FocusSession::DirtyRect;

VXFocusHint hint(VXFocusHint::Reason reason, uint16_t seq, VXUnitRect rect) {
    return {reason, seq, rect};
}
// The hint's box is almost a point, so the size of the region that results comes from the
// planner's own box, a third of the display each way.
VXFocusHint touchAt(uint16_t seq, double cx, double cy) {
    return hint(VXFocusHint::Reason::touch, seq, VXUnitRect::fromFractions(cx, cy, 0.0001, 0.0001));
}
VXFocusHint clearHint(uint16_t seq) {
    return hint(VXFocusHint::Reason::clear, seq, {});
}

// Times are in microseconds.
constexpr uint64_t ms = 1000;
constexpr uint64_t s = 1'000'000;

TEST(FocusPlanner, SourceTextsRoundTripAndNothingElseParses) {
    for (Source src : {Source::viewport, Source::touch, Source::cursor})
        EXPECT_EQ(FocusPlanner::sourceFromText(FocusPlanner::text(src)), src);
    EXPECT_EQ(FocusPlanner::text(Source::viewport), "viewport");
    // Matching is exact: case and trailing spaces count, and the hint reasons "prefetch" and
    // "clear" are not sources.
    for (const char* bad : {"", "Viewport", "cursor ", "prefetch", "clear"})
        EXPECT_EQ(FocusPlanner::sourceFromText(bad), std::nullopt) << bad;
}

TEST(FocusPlanner, HintsAreTakenInSerialOrderAcrossTheWrap) {
    FocusPlanner p;
    const VXUnitRect a = VXUnitRect::fromFractions(0.1, 0.1, 0.2, 0.2);
    const VXUnitRect b = VXUnitRect::fromFractions(0.6, 0.6, 0.2, 0.2);
    p.received(hint(VXFocusHint::Reason::viewport, 65535, a), 0);
    EXPECT_EQ(p.update(0), a);
    p.received(hint(VXFocusHint::Reason::viewport, 0, b), 1);
    EXPECT_EQ(p.update(1), b) << "0 follows 65535";
    // A repeat or an older number changes nothing, even with another rectangle.
    p.received(hint(VXFocusHint::Reason::viewport, 0, a), 2);
    // Modulo 65536, 65535 is one step behind 0, so it counts as older although the number is
    // larger.
    p.received(hint(VXFocusHint::Reason::viewport, 65535, a), 3);
    EXPECT_EQ(p.update(4), b);
    EXPECT_EQ(p.changes(), 2);
}

TEST(FocusPlanner, TouchBoxIsClampedInsideTheDisplay) {
    FocusPlanner p;
    // A box a third wide centred on 0.95 would reach about 1.117, so it is shifted left to start
    // at 2/3 and keeps its full width.
    p.received(touchAt(1, 0.95, 0.5), 0);
    auto r = p.update(0);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->fx(), 2.0 / 3.0, 1.0 / 65535);
    EXPECT_NEAR(r->fw(), 1.0 / 3.0, 1.0 / 65535);
    EXPECT_NEAR(r->fy() + r->fh() / 2, 0.5, 1e-4);
    EXPECT_EQ(p.current()->source, Source::touch);

    p.received(touchAt(2, 0.0, 0.0), 1);
    r = p.update(1);
    EXPECT_EQ(r->x, 0);
    EXPECT_EQ(r->y, 0);
}

TEST(FocusPlanner, ViewportAreaLimitDecidesAndThePointerDoesNotStandIn) {
    FocusPlanner p;
    // Each side is 32767/65535, just under a half, so the area is just under a quarter of the
    // display.
    const VXUnitRect justUnder{100, 200, 32767, 32767};
    p.received(hint(VXFocusHint::Reason::viewport, 1, justUnder), 0);
    EXPECT_EQ(p.update(0), justUnder);
    EXPECT_EQ(p.current()->source, Source::viewport);

    // A viewport never expires.
    EXPECT_EQ(p.update(3600 * s), justUnder);

    // An area of 0.6 x 0.5 = 0.30 is over the limit. The hint still replaces the earlier viewport,
    // and while it stands even a moving pointer yields no region.
    const VXUnitRect large = VXUnitRect::fromFractions(0.1, 0.1, 0.6, 0.5);
    p.received(hint(VXFocusHint::Reason::prefetch, 2, large), 10 * s);
    for (int i = 0; i < 5; ++i) {
        p.cursorAt(0.1 * i, 0.5, 10 * s + i * ms);
        EXPECT_EQ(p.update(10 * s + i * ms), std::nullopt);
    }
    // One change for taking the viewport and one for losing it; the repeated updates without a
    // region add none.
    EXPECT_EQ(p.changes(), 2);
}

TEST(FocusPlanner, ExpiredTouchGivesWayToThePointerThenToNothing) {
    FocusPlanner p;
    p.cursorAt(0.5, 0.5, 0);
    p.received(touchAt(1, 0.2, 0.2), 0);
    EXPECT_EQ(p.update(3 * s).has_value(), true);
    EXPECT_EQ(p.current()->source, Source::touch) << "3 s exactly still holds";
    p.cursorAt(0.5, 0.5000001, 2 * s); // jitter: not a movement
    p.cursorAt(0.6, 0.5, 2 * s);
    auto r = p.update(3 * s + 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(p.current()->source, Source::cursor);
    // The pointer last moved at 2 s and holds for 2 s inclusive, so 4 s is the last moment with a
    // region.
    EXPECT_EQ(p.update(4 * s)->x, r->x);
    EXPECT_EQ(p.changes(), 2);
    // The pointer rests: past 2 s the region goes, and the drop counts.
    EXPECT_EQ(p.update(4 * s + 1), std::nullopt);
    EXPECT_EQ(p.changes(), 3);
    EXPECT_EQ(p.update(5 * s), std::nullopt);
    EXPECT_EQ(p.changes(), 3) << "staying without a region is no change";
}

// Shifts of 0.00005 are too small to count as movement, so the two seconds run from time 0. Had
// the call at 1.5 s renewed them, the region would last until 3.5 s.
TEST(FocusPlanner, PointerJitterDoesNotRenewItsMovementTime) {
    FocusPlanner p;
    p.cursorAt(0.5, 0.5, 0);
    p.cursorAt(0.50005, 0.49995, 1500 * ms);
    ASSERT_TRUE(p.update(2 * s));
    EXPECT_EQ(p.update(2 * s + 1), std::nullopt);
}

TEST(FocusPlanner, ClearHintHandsTheRegionBackToThePointer) {
    FocusPlanner p;
    p.received(hint(VXFocusHint::Reason::viewport, 1, VXUnitRect::fromFractions(0, 0, 0.1, 0.1)),
               0);
    p.cursorAt(0.5, 0.5, 0);
    // Hints and pointer positions are merely recorded; current() stays empty until update has run.
    ASSERT_EQ(p.current(), std::nullopt);
    p.update(0);
    EXPECT_EQ(p.current()->source, Source::viewport);
    p.received(clearHint(2), 1);
    p.update(1);
    EXPECT_EQ(p.current()->source, Source::cursor);
}

TEST(FocusPlanner, DeadZoneAndSizeThresholdKeepTheRegionStill) {
    struct Case {
        double toX, toY;
        bool moves;
    };
    // A pointer region of width 1/3: a centre shift up to 1/12 is ignored.
    const Case cases[] = {
        {0.5 + 0.08, 0.5, false}, {0.5 + 0.09, 0.5, true},         {0.5, 0.5 - 0.08, false},
        {0.5, 0.5 - 0.09, true},  {0.5 + 0.08, 0.5 + 0.08, false},
    };
    // Each axis is compared by itself: the diagonal case moves about 0.113 in a straight line,
    // more than 1/12, yet stays put because neither axis exceeds it.
    for (const Case& c : cases) {
        FocusPlanner p;
        p.cursorAt(0.5, 0.5, 0);
        const VXUnitRect first = *p.update(0);
        p.cursorAt(c.toX, c.toY, 1);
        const VXUnitRect now = *p.update(1);
        EXPECT_EQ(now != first, c.moves) << c.toX << "," << c.toY;
        EXPECT_EQ(p.changes(), c.moves ? 2 : 1);
    }

    // Another source is a change even at the same place; a size change over 0.02 is a move.
    FocusPlanner p;
    p.cursorAt(0.5, 0.5, 0);
    const VXUnitRect atPointer = *p.update(0);
    p.received(touchAt(1, 0.5, 0.5), 1);
    // The touch box starts at the pointer and is 0.0001 wide, so its centre is about 3 units of
    // 65535 away; the tolerance covers that.
    EXPECT_NEAR(p.update(1)->x, atPointer.x, 8);
    EXPECT_EQ(p.current()->source, Source::touch);
    EXPECT_EQ(p.changes(), 2);
    auto cfg = p.config();
    // The width grows from 0.333 to 0.36, by 0.027, which is over the threshold. The touch is
    // still in force here, so this size applies to touch regions as well.
    cfg.cursorBox = {0.36, 1.0 / 3.0};
    p.setConfig(cfg);
    EXPECT_NE(p.update(2), atPointer);
    EXPECT_EQ(p.changes(), 3);
}

TEST(FocusPlanner, PixelRectanglesAreEvenAndInside) {
    struct Case {
        VXUnitRect rect;
        int64_t width, height;
        FocusPlanner::Pixels want;
    };
    // Sizes end up even too: the whole display on a 641 x 361 image gives 640 x 360, leaving out
    // the last column and row.
    const Case cases[] = {
        // 1/3 of 1280: x 426.66 -> 426, w 426.67 -> 427 -> 426.
        {VXUnitRect::fromFractions(1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3),
         1280,
         720,
         {426, 240, 426, 240}},
        // Odd truncated origin made even; the side is cut at the image's edge.
        {VXUnitRect{65535 - 100, 0, 100, 65535}, 1280, 720, {1278, 0, 2, 720}},
        // An empty rectangle still gives 2 x 2.
        {VXUnitRect{0, 0, 0, 0}, 640, 360, {0, 0, 2, 2}},
        {VXUnitRect{0, 0, 65535, 65535}, 641, 361, {0, 0, 640, 360}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FocusPlanner::pixels(c.rect, c.width, c.height), c.want)
            << c.rect.x << "," << c.rect.y << " " << c.rect.w << "x" << c.rect.h;
}

TEST(FocusSession, DecidesKeysAndPieces) {
    FocusSession f;
    // An empty rectangle means nothing changed, yet the first image must still be a key.
    const Dirty none[] = {Dirty{0, 0, 0, 0}};
    EXPECT_EQ(f.next(std::nullopt, 640, 360, 0), std::nullopt) << "no region";
    f.setRect(VXUnitRect::fromFractions(0.25, 0.25, 0.5, 0.5));
    EXPECT_EQ(f.next(none, 1, 360, 0), std::nullopt) << "width 1";
    EXPECT_EQ(f.next(none, 640, 360, 0), Send::key()) << "first image";

    // Pieces cover the bounding box of all changes, widened to even edges: left 10.5 to 10, top 7
    // to 6, right and bottom 101 to 102, hence 92 x 96.
    const Dirty two[] = {{10.5, 7, 20, 20}, {100, 100, 1, 1}};
    EXPECT_EQ(f.next(two, 640, 360, 1), Send::piece(10, 6, 92, 96));
    const Dirty outside[] = {{700, 10, 5, 5}, {-30, 0, 20, 20}};
    EXPECT_EQ(f.next(outside, 640, 360, 2), std::nullopt);
    // An empty list says that nothing changed, so nothing is sent; nullopt says the changes are
    // unknown and forces a key.
    EXPECT_EQ(f.next(std::span<const Dirty>{}, 640, 360, 3), std::nullopt);
    // 400 x 300 is 120,000 pixels, over half of the 230,400 in the image.
    const Dirty big[] = {{0, 0, 400, 300}};
    EXPECT_EQ(f.next(big, 640, 360, 4), Send::key()) << "more than half the image";
    EXPECT_EQ(f.next(std::nullopt, 640, 360, 5), Send::key()) << "changes not known";
    // The left edge goes down to 636, and the right and bottom edges are cut at 640 and 360,
    // leaving 4 x 2.
    const Dirty corner[] = {{637.5, 358.2, 10, 10}};
    EXPECT_EQ(f.next(corner, 640, 360, 6), Send::piece(636, 358, 4, 2));
    EXPECT_EQ(f.next(two, 640, 360, 5 + 2 * s), Send::key()) << "2 s after the last key";
    EXPECT_EQ(f.next(two, 640, 360, 5 + 2 * s + 1)->kind, Send::Kind::piece);
    // Keys went out at 0, 4, 5 and 5 + 2 s; calls that returned nothing are not counted.
    EXPECT_EQ(f.keys(), 4);
    EXPECT_EQ(f.pieces(), 3);
}

TEST(FocusSession, RegionChangesAndRequestsAskForAKey) {
    FocusSession f;
    // Widened to 4 x 4 of 64 x 64 pixels, this is far below half the image, so later keys here
    // come from the region or the request, not from the amount changed.
    const Dirty small[] = {{1, 1, 2, 2}};
    const VXUnitRect a = VXUnitRect::fromFractions(0, 0, 0.5, 0.5);
    f.setRect(a);
    ASSERT_EQ(f.next(small, 64, 64, 0), Send::key());
    f.setRect(a);
    EXPECT_EQ(f.next(small, 64, 64, 1)->kind, Send::Kind::piece) << "same region";
    f.setRect(VXUnitRect::fromFractions(0.1, 0, 0.5, 0.5));
    EXPECT_EQ(f.next(small, 64, 64, 2), Send::key());
    f.requestKey();
    EXPECT_EQ(f.next(small, 64, 64, 3), Send::key());
    f.setRect(std::nullopt);
    EXPECT_EQ(f.next(small, 64, 64, 4), std::nullopt);
    f.setRect(a);
    EXPECT_EQ(f.next(small, 64, 64, 5), Send::key()) << "back from no region";
}

TEST(FocusSession, MapsSendsOntoTheDisplay) {
    FocusSession f;
    EXPECT_EQ(f.unitRect(Send::key(), 640, 360), std::nullopt);
    const VXUnitRect r{6553, 13107, 32768, 16384};
    f.setRect(r);
    EXPECT_EQ(f.unitRect(Send::key(), 640, 360), r);
    auto whole = f.unitRect(Send::piece(0, 0, 640, 360), 640, 360);
    EXPECT_NEAR(whole->x, r.x, 1);
    EXPECT_NEAR(whole->w, r.w, 1);
    // The piece starts halfway along each axis, so its x is 6553 + 16384 = 22937, and its width is
    // half of 32768.
    auto half = f.unitRect(Send::piece(320, 180, 320, 180), 640, 360);
    EXPECT_NEAR(half->x, r.x + r.w / 2.0, 1);
    EXPECT_NEAR(half->y, r.y + r.h / 2.0, 1);
    EXPECT_NEAR(half->w, r.w / 2.0, 1);
    EXPECT_NEAR(half->h, r.h / 2.0, 1);
    EXPECT_TRUE(half->isInside());
}

TEST(FocusPacer, FirstImageGoesThenTheBucketPaysBackItsDebt) {
    FocusPacer p;
    // 1000 kbit/s: 125 bytes a ms; the bucket holds at most max(image, 25,000 bytes).
    EXPECT_TRUE(p.admit(200'000, 1000, 0));
    // The bucket starts empty, and the first image is let through on credit.
    EXPECT_DOUBLE_EQ(p.tokens(), -200'000);
    EXPECT_FALSE(p.admit(1000, 1000, 100 * ms));
    // Debt of 200,000 bytes is paid back after 1.6 s, then 1000 bytes need 8 ms more.
    EXPECT_FALSE(p.admit(1000, 1000, 1600 * ms));
    EXPECT_TRUE(p.admit(1000, 1000, 1608 * ms));
    // Two images 20 ms apart never both go at 30 images a second, whatever the tokens.
    EXPECT_FALSE(p.admit(10, 1000, 1628 * ms));
    // Spacing is measured from the last admitted image, 33,333 us at 30 a second; the refusal in
    // between does not restart it.
    EXPECT_TRUE(p.admit(10, 1000, 1608 * ms + 33'333));

    // A long pause banks no more than 0.2 s of rate (25,000 bytes): 5,000 are left after
    // 20,000, and 34 ms add 4,250.
    EXPECT_TRUE(p.admit(20'000, 1000, 100 * s));
    EXPECT_FALSE(p.admit(10'000, 1000, 100 * s + 34 * ms));
    // 36 ms add 4,500 to the 5,000 left, enough for 9,000; the refused image cost nothing.
    EXPECT_TRUE(p.admit(9'000, 1000, 100 * s + 36 * ms));
    // A larger image than that raises the cap to its own size, so it can still go.
    EXPECT_TRUE(p.admit(60'000, 1000, 200 * s));
}

TEST(FocusPacer, NoRateRefusesEverything) {
    FocusPacer p;
    EXPECT_FALSE(p.admit(10, 0, 0));
    EXPECT_FALSE(p.admit(10, -5, 1 * s));
    EXPECT_TRUE(p.admit(10, 100, 2 * s));
    EXPECT_FALSE(p.admit(0, 0, 10 * s));
    p.setMaxFps(0); // treated as 1 a second
    // At this rate the bytes are no obstacle, so the spacing alone refuses, one microsecond short
    // of a second after the image admitted at 2 s. The refused call at 10 s did not move that
    // starting point.
    EXPECT_FALSE(p.admit(1, 100'000, 2 * s + 999'999));
    EXPECT_TRUE(p.admit(1, 100'000, 3 * s));
}

TEST(FocusBudget, SplitsTheTarget) {
    struct Case {
        int64_t target;
        bool active;
        FocusBudget::Split want;
    };
    // The second share is 40 percent, but the first is kept at 1500 or more while the target
    // allows: 2000 would split 1200 and 800, so it becomes 1500 and 500. When inactive, the first
    // share takes everything.
    const Case cases[] = {
        {12000, true, {7200, 4800}}, {2000, true, {1500, 500}},   {1500, true, {1500, 0}},
        {12000, false, {12000, 0}},  {10000, true, {6000, 4000}}, {1501, true, {1500, 1}},
        {0, true, {0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FocusBudget{}.split(c.target, c.active), c.want) << c.target;
}

} // namespace
} // namespace vx
