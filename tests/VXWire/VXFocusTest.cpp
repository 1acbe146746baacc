/*
 * Checks the rectangle in 16-bit units and the two little-endian records that carry it: a 12-byte
 * hint and a frame with a 16-byte header followed by an image. Each record is compared with its
 * exact bytes, parsed back, and then damaged one rule at a time to see parse return nullopt. Both
 * parsers demand an exact length, so a missing or an extra byte is refused.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "VXWire/media/VXFocusFrame.h"
#include "VXWire/media/VXFocusHint.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Reason = VXFocusHint::Reason;

TEST(VXUnitRect, FromFractionsClampsEdges) {
    struct Case {
        double fx, fy, fw, fh;
        VXUnitRect rect;
    };
    // The edges are clamped to 0..1, scaled by 65535 and rounded, and the size is their
    // difference. In the first row the right edge 1.4 becomes 1, so the width is 65535 - 58982 =
    // 6553. In the third, the edges 16384 and 49151 give 32767, where rounding half of 65535 on
    // its own would give 32768.
    const Case cases[] = {
        {0.9, 0, 0.5, 1, {58982, 0, 6553, 65535}},
        {-0.2, 0.5, 0.1, 0.1, {0, 32768, 0, 6553}}, // right edge -0.1: empty
        {0.25, 0.25, 0.5, 0.5, {16384, 16384, 32767, 32767}},
        {1.5, 0, 1, 1, {65535, 0, 0, 65535}},
        {0.5, 0.5, -0.1, 0, {32768, 32768, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VXUnitRect::fromFractions(c.fx, c.fy, c.fw, c.fh), c.rect) << c.fx << "," << c.fy;
}

TEST(VXUnitRect, InsideEmptyAndHash) {
    // A rectangle may end at 65535 but not beyond. The sum needs more than 16 bits: 65535 + 65535
    // would wrap to 65534 and pass as inside.
    EXPECT_FALSE((VXUnitRect{65535, 0, 1, 1}).isInside());
    EXPECT_TRUE((VXUnitRect{65534, 0, 1, 1}).isInside());
    EXPECT_FALSE((VXUnitRect{0, 65535, 65535, 65535}).isInside());
    EXPECT_TRUE((VXUnitRect{0, 0, 65535, 65535}).isInside());
    EXPECT_TRUE((VXUnitRect{5, 5, 0, 9}).isEmpty());
    EXPECT_FALSE((VXUnitRect{5, 5, 1, 1}).isEmpty());
    std::unordered_set<VXUnitRect> set{{1, 2, 3, 4}, {4, 3, 2, 1}, {1, 2, 3, 4}};
    EXPECT_EQ(set.size(), 2u);
    // The byte already in the buffer must stay, since write appends.
    Bytes out{0xAA};
    VXUnitRect{0x0102, 0x0304, 0x0506, 0x0708}.write(out);
    EXPECT_EQ(hex(out), "aa0201040306050807");
}

TEST(VXFocusHint, EncodesAndRefuses) {
    VXFocusHint hint{Reason::touch, 0x0102, {0x0304, 0x0506, 0x0708, 0x090A}};
    Bytes wire = hint.encode();
    EXPECT_EQ(hex(wire), "f0020201040306050807"
                         "0a09");
    EXPECT_EQ(VXFocusHint::parse(wire), hint);

    struct Case {
        const char* what;
        Reason reason;
        VXUnitRect rect;
        bool ok;
    };
    // A clear hint must have an empty rectangle, for which one zero side is enough; the other
    // reasons need a non-empty one inside the display. In the last row 1 + 65535 = 65536 is one
    // unit too far.
    const Case cases[] = {
        {"clear, empty", Reason::clear, {0, 0, 0, 0}, true},
        {"clear, one empty side", Reason::clear, {7, 7, 10, 0}, true},
        {"clear with a region", Reason::clear, {0, 0, 10, 10}, false},
        {"touch, empty", Reason::touch, {0, 0, 0, 10}, false},
        {"viewport, whole display", Reason::viewport, {0, 0, 65535, 65535}, true},
        {"prefetch past the right edge", Reason::prefetch, {65535, 0, 1, 1}, false},
        {"past the bottom edge", Reason::viewport, {0, 1, 1, 65535}, false},
    };
    for (const auto& c : cases) {
        Bytes b = VXFocusHint{c.reason, 9, c.rect}.encode();
        EXPECT_EQ(VXFocusHint::parse(b).has_value(), c.ok) << c.what;
    }
    Bytes bad = wire;
    bad[1] = 4;
    EXPECT_EQ(VXFocusHint::parse(bad), std::nullopt);
    bad = wire;
    bad[0] = 0xF1;
    EXPECT_EQ(VXFocusHint::parse(bad), std::nullopt);
    EXPECT_EQ(VXFocusHint::parse(ByteSpan(wire).first(11)), std::nullopt);
    wire.push_back(0);
    EXPECT_EQ(VXFocusHint::parse(wire), std::nullopt);
}

TEST(VXFocusHint, NewerWraps) {
    // Sequence numbers are compared by their distance modulo 65536. From 65535 to 1 is 2 steps
    // forward, so 1 is newer. A distance of 0x7FFF still counts as newer; 0x8000, exactly half the
    // range, does not.
    auto hint = [](uint16_t seq) { return VXFocusHint{Reason::viewport, seq, {0, 0, 1, 1}}; };
    EXPECT_TRUE(hint(1).newer(hint(65535)));
    EXPECT_FALSE(hint(0x8001).newer(hint(1)));
    EXPECT_TRUE(hint(0x8000).newer(hint(1)));
    EXPECT_FALSE(hint(3).newer(hint(3)));
}

// Python's struct module reads our little-endian layout as the device would.
TEST(VXFocusHint, PythonReadsTheLayout) {
    if (!test::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    VXFocusHint hint{Reason::prefetch, 65000, {1, 2, 300, 40000}};
    // The format "<BBHHHHH" means 12 bytes without padding. unpack raises an error for any other
    // length, which would show as a non-zero exit status.
    auto result =
        test::run("/usr/bin/python3 -c 'import sys,struct; print(struct.unpack(\"<BBHHHHH\", "
                  "sys.stdin.buffer.read()))'",
                  textOf(hint.encode()));
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "(240, 3, 65000, 1, 2, 300, 40000)\n");
}

TEST(VXFocusFrame, EncodesAndRefuses) {
    VXFocusFrame frame{true, VXFocusFrame::Codec::heic, {1, 2, 3, 4}, {0xDE, 0xAD}};
    Bytes wire = frame.encode();
    EXPECT_EQ(hex(wire), "01020100"
                         "0100020003000400"
                         "02000000"
                         "dead");
    EXPECT_EQ(VXFocusFrame::parse(wire), frame);

    auto edited = [&](size_t at, uint8_t v) {
        Bytes b = wire;
        b[at] = v;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The offsets follow the header: version 0, codec 1, key 2, reserved 3, rectangle 4 to 11,
    // image length 12 to 15. The image has 2 bytes, so a stated length of 1 or 3 is refused alike.
    const Case refused[] = {
        {"15 bytes", Bytes(wire.begin(), wire.begin() + 15)},
        {"version 2", edited(0, 2)},
        {"codec 0", edited(1, 0)},
        {"codec 3", edited(1, 3)},
        {"key 2", edited(2, 2)},
        {"reserved", edited(3, 1)},
        {"zero width", edited(8, 0)},
        {"past the right edge",
         [&] {
             Bytes b = edited(4, 0xFF);
             b[5] = 0xFF;
             return b;
         }()},
        {"length 0", edited(12, 0)},
        {"one byte short", edited(12, 3)},
        {"one byte over", edited(12, 1)},
    };
    for (const auto& c : refused)
        EXPECT_EQ(VXFocusFrame::parse(c.bytes), std::nullopt) << c.what;
}

TEST(VXFocusFrame, ImageLimitIsOneMiB) {
    VXFocusFrame frame{
        false, VXFocusFrame::Codec::jpeg, {0, 0, 10, 10}, Bytes(VXFocusFrame::maxImageBytes, 7)};
    Bytes wire = frame.encode();
    EXPECT_EQ(VXFocusFrame::parse(wire), frame);
    wire.push_back(7);
    // The length is raised along with the image, so the two still agree and only the size limit is
    // broken.
    storeLE32(wire.data() + 12, VXFocusFrame::maxImageBytes + 1);
    EXPECT_EQ(VXFocusFrame::parse(wire), std::nullopt);
}

} // namespace
} // namespace vx
