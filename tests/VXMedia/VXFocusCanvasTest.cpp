/*
 * Checks how a canvas answers a stream of numbered frames. A key sets the region, and the pieces
 * after it come back as fractions of that region. The identifier decides first: repeats and older
 * ones are ignored, and a piece that skips a number loses the region until another key arrives.
 * Geometry comes second, so a badly placed piece is ignored without breaking the run of
 * identifiers.
 */
#include <gtest/gtest.h>

#include "VXMedia/VXFocusCanvas.h"

namespace vx {
namespace {

using Action = VXFocusCanvas::Action;

VXFocusFrame key(VXUnitRect r) {
    VXFocusFrame f;
    f.key = true;
    f.codec = VXFocusFrame::Codec::heic;
    f.rect = r;
    f.image = {1};
    return f;
}
VXFocusFrame piece(VXUnitRect r) {
    VXFocusFrame f;
    f.rect = r;
    f.image = {1};
    return f;
}

// Spans 10000 to 30000 across and 20000 to 30000 down, the edges the cases below are measured
// against.
const VXUnitRect region{10000, 20000, 20000, 10000};

TEST(VXFocusCanvas, PlacesPiecesInsideTheKeyImage) {
    VXFocusCanvas c;
    EXPECT_EQ(c.receive(piece(region), 7), Action::ignore()) << "a piece before any key";
    EXPECT_EQ(c.receive(key(region), 8), Action::key(region));
    EXPECT_EQ(c.region(), region);

    // (15000 - 10000) / 20000 = 0.25 across and (22500 - 20000) / 10000 = 0.25 down; the sizes
    // divide the same way.
    Action a = c.receive(piece({15000, 22500, 5000, 2500}), 9);
    ASSERT_EQ(a.kind, Action::Kind::piece);
    EXPECT_NEAR(a.fx, 0.25, 1e-12);
    EXPECT_NEAR(a.fy, 0.25, 1e-12);
    EXPECT_NEAR(a.fw, 0.25, 1e-12);
    EXPECT_NEAR(a.fh, 0.25, 1e-12);

    // Sticking out is not drawn, but moves the identifier on.
    EXPECT_EQ(c.receive(piece({9999, 20000, 100, 100}), 10), Action::ignore());
    // 29000 + 1003 = 30003 is three units past the right edge of 30000, one more than is
    // tolerated; 1001 below is one past and is drawn.
    EXPECT_EQ(c.receive(piece({29000, 20000, 1003, 100}), 11), Action::ignore());
    EXPECT_EQ(c.receive(piece({29000, 20000, 1001, 100}), 12).kind, Action::Kind::piece);
    EXPECT_EQ(c.lostCount(), 0);
}

TEST(VXFocusCanvas, ToleratesTwoUnitsOfRoundingAtTheEdges) {
    // Nearly the display's width: two units are about 2 / 64000 of the region.
    const VXUnitRect wide{1000, 0, 64000, 65535};
    VXFocusCanvas c;
    c.receive(key(wide), 1);
    Action a = c.receive(piece({999, 0, 100, 100}), 2);
    ASSERT_EQ(a.kind, Action::Kind::piece);
    EXPECT_EQ(a.fx, 0) << "a little before the origin is put at 0";
    EXPECT_EQ(c.receive(piece({997, 0, 100, 100}), 3), Action::ignore());
    // The right edge is 65000: 60000 + 5002 is two units over and passes, 5004 is four over and
    // does not.
    EXPECT_EQ(c.receive(piece({60000, 0, 5002, 100}), 4).kind, Action::Kind::piece);
    EXPECT_EQ(c.receive(piece({60000, 0, 5004, 100}), 5), Action::ignore());
}

TEST(VXFocusCanvas, GapsRepeatsAndWrap) {
    VXFocusCanvas c;
    ASSERT_EQ(c.receive(key(region), 0xFFFFFFFE), Action::key(region));
    EXPECT_EQ(c.receive(piece(region), 0xFFFFFFFE), Action::ignore()) << "repeat";
    EXPECT_EQ(c.receive(piece(region), 0xFFFFFFFF).kind, Action::Kind::piece);
    EXPECT_EQ(c.receive(piece(region), 0).kind, Action::Kind::piece) << "wraps";
    // Being a key does not help an old frame: this identifier is 16 behind 0 across the wrap, and
    // the region stays as it was.
    EXPECT_EQ(c.receive(key(region), 0xFFFFFFF0), Action::ignore()) << "older";
    EXPECT_EQ(c.region(), region);

    // A gap with a key: a fresh start, no loss.
    const VXUnitRect other{0, 0, 100, 100};
    EXPECT_EQ(c.receive(key(other), 2), Action::key(other));
    EXPECT_EQ(c.lostCount(), 0);
    // A gap with a piece: lost; pieces wait for the next key.
    EXPECT_EQ(c.receive(piece(other), 4), Action::lost());
    EXPECT_EQ(c.lostCount(), 1);
    EXPECT_EQ(c.region(), std::nullopt);
    // Still waiting for a key, so this is ignored and not counted as a second loss.
    EXPECT_EQ(c.receive(piece(other), 5), Action::ignore());
    EXPECT_EQ(c.receive(key(other), 6), Action::key(other));
    EXPECT_EQ(c.receive(piece(other), 7).kind, Action::Kind::piece);

    c.reset();
    EXPECT_EQ(c.lostCount(), 0);
    EXPECT_EQ(c.region(), std::nullopt);
    EXPECT_EQ(c.receive(piece(other), 3), Action::ignore()) << "no identifier after reset";
    EXPECT_EQ(c.receive(key(region), 4), Action::key(region));
}

TEST(VXFocusCanvas, EmptyKeyRegionPlacesNothing) {
    VXFocusCanvas c;
    // A region of zero width has nothing to divide a piece's position by.
    c.receive(key({100, 100, 0, 50}), 1);
    EXPECT_EQ(c.receive(piece({100, 100, 0, 10}), 2), Action::ignore());
}

} // namespace
} // namespace vx
