/*
 * Covers the cursor as it travels from host to client: small fixed-size states with position,
 * visibility and a shape identifier, and larger shape messages with the pixels. The model joins
 * the two: it keeps the newest state and a bounded store of shapes, and looks up the shape that
 * the state names. Either may arrive first, so a state without its shape is a normal condition.
 * The limits on shapes are checked both for direct construction and for parsing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VXWire/frame/Proto.h"
#include "VXWire/media/VXCursorModel.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

// A square shape with four bytes for each pixel. The result of make is dereferenced unchecked, so
// side has to stay within the limits. Tests pass another side to tell a replaced shape from the
// earlier one.
VXCursorShape shape(uint32_t id, int side = 2) {
    return *VXCursorShape::make(id, side, side, 0, 0, Bytes(size_t(side * side * 4), 0x80), 2000);
}

// Two pixels that no protobuf reader mistakes for a nested message.
Bytes twoPixels() {
    // The leading FF 00 reads as the tag 127, field 15 with wire type 7, which doesn't exist. That
    // keeps a reader without a schema from printing the pixels as a message.
    return test::hexBytes("FF0000FF 808080FF");
}

// The sequence number comes first because every call sets it; y and the host time stay fixed, so
// two states differ only in what a test names.
VXCursorState state(uint16_t seq, uint16_t x = 100, uint32_t shapeID = 1, bool visible = true) {
    return {visible, seq, x, 200, shapeID, 5000};
}

TEST(VXCursorState, UnitCoordinates) {
    const std::pair<double, uint16_t> cases[] = {
        {0.5, 32768},
        {1.7, 65535},
        {1.0, 65535},
        {-0.2, 0},
        {0.0, 0},
        {0.00001, 1},
        {1e-9, 0},
        {std::numeric_limits<double>::infinity(), 65535},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::nan(""), 0}, // what a zero-sized display produces
    };
    for (auto [fraction, unit] : cases)
        EXPECT_EQ(VXCursorState::unit(fraction), unit) << fraction;
}

TEST(VXCursorState, EncodesAndParsesTwentyBytes) {
    // No byte value occurs twice across the numeric fields, so a swapped field or wrong byte order
    // can't go unnoticed. The fields follow the kind byte C5 and the visibility byte in
    // little-endian order.
    VXCursorState s{true, 0x0102, 0x0304, 0x0506, 0x0708090A, 0x1112131415161718ull};
    Bytes wire = s.encode();
    EXPECT_EQ(hex(wire), "c501"
                         "0201"
                         "0403"
                         "0605"
                         "0a090807"
                         "1817161514131211");
    EXPECT_EQ(VXCursorState::parse(wire), s);
    EXPECT_DOUBLE_EQ(s.fx(), 0x0304 / 65535.0);

    Bytes hidden = VXCursorState{false, 1, 2, 3, 4, 5}.encode();
    EXPECT_EQ(hidden[1], 0);
    // A visibility byte of 2 is refused rather than taken as true.
    hidden[1] = 2;
    EXPECT_EQ(VXCursorState::parse(hidden), std::nullopt);
    EXPECT_EQ(VXCursorState::parse(ByteSpan(wire).first(19)), std::nullopt);
    wire[0] = 0xC4;
    EXPECT_EQ(VXCursorState::parse(wire), std::nullopt);
}

TEST(VXCursorModel, AppliesOnlyNewerStatesAndReportsVisibleChanges) {
    VXCursorModel model;
    EXPECT_TRUE(model.apply(state(5)));
    // A repeated sequence number must not move the cursor, even though x differs.
    EXPECT_FALSE(model.apply(state(5, 999))); // same seq: stale
    EXPECT_EQ(model.stale(), 1);
    EXPECT_EQ(model.state()->x, 100);

    VXCursorState keepalive = state(6);
    keepalive.tHostUs = 9999;
    // apply also returns false for a state that it did store. Only the stale counter tells this
    // apart from a rejected one.
    EXPECT_FALSE(model.apply(keepalive)); // stored, nothing to redraw
    EXPECT_EQ(model.state()->tHostUs, 9999u);
    // Position, shape and visibility change one at a time here, and each alone is reason enough to
    // redraw.
    EXPECT_TRUE(model.apply(state(7, 101)));
    EXPECT_TRUE(model.apply(state(8, 101, 2)));
    EXPECT_TRUE(model.apply(state(9, 101, 2, false)));

    // From 9 to 40000 is 39991 steps forward but only 25545 back around the 16-bit circle, so it
    // counts as older.
    EXPECT_FALSE(model.apply(state(40000))); // behind by wrapping
    EXPECT_EQ(model.stale(), 2);

    VXCursorModel wrap;
    wrap.apply(state(65535));
    // 0 follows 65535 directly and must be accepted as newer.
    EXPECT_TRUE(wrap.apply(state(0, 1)));
    wrap.reset();
    EXPECT_FALSE(wrap.state().has_value());
    EXPECT_EQ(wrap.stale(), 0);
}

TEST(VXCursorModel, ShapeFollowsTheStateAndTheOldestAddedIsEvicted) {
    VXCursorModel model;
    model.add(shape(1));
    EXPECT_EQ(model.shape(), nullptr); // no state yet
    model.apply(state(1, 0, 7));
    EXPECT_EQ(model.shape(), nullptr); // its shape has not arrived
    model.add(shape(7));
    ASSERT_NE(model.shape(), nullptr);
    EXPECT_EQ(model.shape()->shapeID, 7u);

    // Shape 1 was added first; replacing it keeps its place, so it is the one evicted.
    for (uint32_t id = 100; id < 130; ++id)
        model.add(shape(id));
    model.add(shape(1, 3));
    model.apply(state(2, 0, 1));
    ASSERT_NE(model.shape(), nullptr);
    EXPECT_EQ(model.shape()->width, 3);
    model.add(shape(200)); // the 33rd identifier
    // The current state still names shape 1, so its eviction shows at once as a null pointer: use
    // doesn't protect a shape.
    EXPECT_EQ(model.shape(), nullptr);
    // Shape 7 was added second and is still there, so exactly the oldest one went.
    model.apply(state(3, 0, 7));
    EXPECT_NE(model.shape(), nullptr);
    model.apply(state(4, 0, 200));
    EXPECT_NE(model.shape(), nullptr);
}

TEST(VXCursorShape, Limits) {
    struct Case {
        const char* what;
        // Signed and wide, so that negative and oversized values reach the checks unchanged. A
        // hotspot has to lie inside the picture, hence 63 is the last valid one for 64 and 4 fails
        // for 4. The byte count must be w * h * 4; the row of width 65 gets a matching 260, which
        // leaves the width as the only reason to refuse.
        int64_t w, h, hx, hy;
        size_t bytes;
        bool ok;
    };
    const Case cases[] = {
        {"64x64", 64, 64, 63, 63, 16384, true},
        {"one byte short", 64, 64, 0, 0, 16383, false},
        {"one byte long", 64, 64, 0, 0, 16385, false},
        {"hotspot x at width", 4, 4, 4, 0, 64, false},
        {"hotspot y at height", 4, 4, 0, 4, 64, false},
        {"negative hotspot", 4, 4, -1, 0, 64, false},
        {"width 65", 65, 1, 0, 0, 260, false},
        {"height 0", 1, 0, 0, 0, 0, false},
        {"1x1", 1, 1, 0, 0, 4, true},
    };
    for (const auto& c : cases) {
        auto s = VXCursorShape::make(9, c.w, c.h, c.hx, c.hy, Bytes(c.bytes, 1), 1000);
        EXPECT_EQ(s.has_value(), c.ok) << c.what;

        // The message parser applies the same limits to what arrives.
        ProtoWriter w;
        // Written field by field because make would refuse the bad rows. The hotspot -1 turns into
        // 2^64 - 1 here and must not wrap back into range. Field 7, the scale, is left out, and
        // the valid rows still parse.
        w.message(20, [&](ProtoWriter& m) {
            m.uint(1, 9);
            m.uint(2, uint64_t(c.w));
            m.uint(3, uint64_t(c.h));
            m.uint(4, uint64_t(c.hx));
            m.uint(5, uint64_t(c.hy));
            m.bytes(6, Bytes(c.bytes, 1));
        });
        EXPECT_EQ(VXCursorShape::parse(w.bytes()).has_value(), c.ok) << c.what;
    }
}

TEST(VXCursorShape, MessageRoundTripsAndReadsLeniently) {
    VXCursorShape s = *VXCursorShape::make(0xFFFFFFFFu, 2, 1, 0, 0, twoPixels(), 2000);
    Bytes message = s.rpcResponse();
    // 20 * 8 + 2 = 162, the tag of field 20 as length-delimited, which takes two bytes as a
    // varint.
    EXPECT_EQ(hex(ByteSpan(message).first(2)), "a201");
    EXPECT_EQ(VXCursorShape::parse(message), s);
    auto inner = ProtoMessage::parse(message).value().sub(20).value().value();
    EXPECT_FALSE(inner.has(4)); // zero hotspot left out
    EXPECT_FALSE(inner.has(5));

    // Request identifier 1 beside field 20; no shapeID; scale a varint above 32 bits whose low
    // 32 bits are 1000.
    auto lenient =
        VXCursorShape::parse(test::hexBytes("0801 a20110 1001 1801 3204 01020304 38 e887808010"));
    ASSERT_TRUE(lenient.has_value());
    // A missing shapeID reads as 0, and the scale 2^32 + 1000 keeps only its low 32 bits.
    EXPECT_EQ(*lenient, *VXCursorShape::make(0, 1, 1, 0, 0, test::hexBytes("01020304"), 1000));

    struct Case {
        const char* what;
        const char* hex;
    };
    const Case refused[] = {
        {"no field 20", "0801"},
        {"field 20 not length-delimited", "a00101"},
        {"malformed outer", "0a05"},
        {"malformed inner", "a20102 1080"},
        {"huge width is capped, then refused", "a20113 10ffffffffffffffffff01 1801 320401020304"},
        {"rgba mistyped", "a20106 1001 1801 3001"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(VXCursorShape::parse(test::hexBytes(c.hex)), std::nullopt) << c.what;
}

TEST(VXCursorShape, ProtocReadsTheMessage) {
    // Needs an external program, so a machine without it skips the test instead of failing.
    if (!test::haveProgram("protoc")) GTEST_SKIP() << "protoc is not installed";
    VXCursorShape s = *VXCursorShape::make(300, 2, 1, 1, 0, twoPixels(), 2000);
    auto result = test::run("protoc --decode_raw", textOf(s.rpcResponse()));
    ASSERT_EQ(result.status, 0);
    // An independent reader confirms the framing. The zero hotspot y, field 5, is absent, and the
    // scale (7) stands before the pixels (6), as the encoder writes them.
    EXPECT_EQ(result.out, "20 {\n"
                          "  1: 300\n"
                          "  2: 2\n"
                          "  3: 1\n"
                          "  4: 1\n"
                          "  7: 2000\n"
                          "  6: \"\\377\\000\\000\\377\\200\\200\\200\\377\"\n"
                          "}\n");
}

} // namespace
} // namespace vx
