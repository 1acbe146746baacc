#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VXHostKit/streaming/CursorReader.h"
#include "VXHostKit/streaming/CursorSendPolicy.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

constexpr uint64_t ms = 1000;

TEST(CursorSendPolicy, SendsChangesAtOnceAndAStillPointerEvery250ms) {
    CursorSendPolicy p;
    auto first = p.next(true, 100, 200, 7, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (VXCursorState{true, 1, 100, 200, 7, 0}));
    EXPECT_EQ(p.next(true, 100, 200, 7, 100 * ms), std::nullopt);
    EXPECT_EQ(p.next(true, 100, 200, 7, 249 * ms), std::nullopt);
    auto kept = p.next(true, 100, 200, 7, 260 * ms);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->seq, 2);
    EXPECT_EQ(kept->tHostUs, 260 * ms);

    struct Change {
        bool visible;
        uint16_t x, y;
        uint32_t shape;
    };
    // Each differs from the one before in one field only, 1 ms apart.
    const Change changes[] = {
        {false, 100, 200, 7}, {false, 100, 200, 8}, {false, 101, 200, 8}, {false, 101, 199, 8}};
    uint64_t t = 261 * ms;
    uint16_t seq = 2;
    for (const Change& c : changes) {
        auto s = p.next(c.visible, c.x, c.y, c.shape, t += ms);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->seq, ++seq);
        EXPECT_EQ(*s, (VXCursorState{c.visible, seq, c.x, c.y, c.shape, t}));
    }
}

TEST(CursorSendPolicy, SequenceWrapsAndResetStartsAgain) {
    CursorSendPolicy p;
    for (uint32_t i = 0; i < 65535; ++i)
        ASSERT_TRUE(p.next(true, uint16_t(i), 0, 1, i));
    EXPECT_EQ(p.seq(), 65535);
    EXPECT_EQ(p.next(true, 1, 1, 1, 70000)->seq, 0);
    EXPECT_EQ(p.next(true, 2, 1, 1, 70001)->seq, 1);

    EXPECT_TRUE(p.needsShape(42));
    EXPECT_FALSE(p.needsShape(42));
    EXPECT_TRUE(p.needsShape(43));
    p.reset();
    EXPECT_TRUE(p.needsShape(42));
    // The first state after a reset is always sent, numbered 1, even when nothing moved.
    auto s = p.next(true, 2, 1, 1, 70002);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->seq, 1);
}

TEST(CursorSendPolicy, FractionOfTheDisplay) {
    using P = CursorSendPolicy::Point;
    using R = CursorSendPolicy::Rect;
    struct Case {
        P p;
        R r;
        std::optional<std::pair<uint16_t, uint16_t>> want;
    };
    const R display{1920, 0, 1280, 720};
    const Case cases[] = {
        {{1920, 0}, display, std::pair<uint16_t, uint16_t>{0, 0}},
        {{1920 + 640, 360}, display, std::pair<uint16_t, uint16_t>{32768, 32768}},
        {{3199, 719}, display, std::pair<uint16_t, uint16_t>{65484, 65444}},
        {{3200, 100}, display, std::nullopt}, // the maximum edge is off the display
        {{2000, 720}, display, std::nullopt},
        {{1919, 100}, display, std::nullopt},
        {{0, 0}, {0, 0, 0, 100}, std::nullopt},
        {{0, 0}, {0, 0, 100, -1}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CursorSendPolicy::fraction(c.p, c.r), c.want) << c.p.x << "," << c.p.y;
}

X11CursorImage image(int w, int h, int hotX, int hotY, uint32_t fill = 0xFF102030) {
    return {w, h, hotX, hotY, std::vector<uint32_t>(size_t(w) * size_t(h), fill)};
}

TEST(CursorReader, ShapesAreScaledByTheRuleAndNamedByTheirPixels) {
    struct Case {
        X11CursorImage img;
        int width, height, hotX, hotY;
        uint32_t scale;
    };
    const Case cases[] = {
        {image(32, 32, 5, 7), 64, 64, 10, 14, 2000},
        {image(16, 24, 0, 23), 32, 48, 0, 46, 2000},
        {image(128, 96, 127, 0), 64, 48, 63, 0, 500},
        {image(1, 200, 0, 199), 1, 64, 0, 63, 320},
    };
    for (const Case& c : cases) {
        auto shape = CursorReader::shapeFrom(c.img);
        ASSERT_TRUE(shape) << c.img.width << "x" << c.img.height;
        EXPECT_EQ(shape->width, c.width);
        EXPECT_EQ(shape->height, c.height);
        EXPECT_EQ(shape->hotspotX, c.hotX);
        EXPECT_EQ(shape->hotspotY, c.hotY);
        EXPECT_EQ(shape->scale, c.scale);
        EXPECT_EQ(shape->shapeID, CursorSendPolicy::shapeID(*shape));
        EXPECT_NE(shape->shapeID, 0u);
    }
    EXPECT_EQ(CursorReader::shapeFrom(image(0, 10, 0, 0)), std::nullopt);

    // A, R, G, B words become R, G, B, A bytes, exactly, whether enlarged or shrunk: an
    // opaque cursor stays opaque.
    for (auto [w, h] : {std::pair{2, 2}, std::pair{128, 96}}) {
        X11CursorImage img = image(w, h, 0, 0, 0x80402010);
        img.argb[1] = 0xFFFFFFFF;
        auto shape = CursorReader::shapeFrom(img);
        ASSERT_TRUE(shape);
        const size_t last = shape->rgba.size() - 4;
        EXPECT_EQ(shape->rgba[last], 0x40);
        EXPECT_EQ(shape->rgba[last + 1], 0x20);
        EXPECT_EQ(shape->rgba[last + 2], 0x10);
        EXPECT_EQ(shape->rgba[last + 3], 0x80);
        if (w == 2) {
            // Pixel (1, 0) doubled covers (2..3, 0..1).
            EXPECT_EQ(shape->rgba[2 * 4 + 3], 0xFF);
            EXPECT_EQ(shape->rgba[4 * 4 + 3 * 4], 0xFF);
        }
    }

    // The same pixels with another hotspot are another shape; the same image the same one.
    auto a = CursorReader::shapeFrom(image(16, 16, 1, 1));
    auto b = CursorReader::shapeFrom(image(16, 16, 2, 1));
    auto again = CursorReader::shapeFrom(image(16, 16, 1, 1));
    EXPECT_NE(a->shapeID, b->shapeID);
    EXPECT_EQ(a->shapeID, again->shapeID);
}

TEST(CursorSendPolicy, ShapeIdentifierIsFNV1aOfSizeHotspotAndPixels) {
    VXCursorShape s;
    s.width = 1;
    s.height = 1;
    s.rgba = {0, 0, 0, 0};
    // FNV-1a of the bytes 01 01 00 00 00 00 00 00, worked out by hand from the standard basis.
    uint32_t h = 2166136261u;
    for (uint8_t b : {1, 1, 0, 0, 0, 0, 0, 0}) {
        h ^= b;
        h *= 16777619u;
    }
    EXPECT_EQ(CursorSendPolicy::shapeID(s), h);
}

TEST(CursorReader, ReadsThePointerAndItsImageFromX) {
    if (!test::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    test::XvfbServer server(640, 480);
    ASSERT_TRUE(server.ok());
    test::XPainter painter(server.display());
    painter.movePointer(123, 45);
    painter.sync();
    CursorReader reader(server.display());
    auto at = reader.location();
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, 123);
    EXPECT_EQ(at->y, 45);
    auto shape = reader.currentShape();
    ASSERT_TRUE(shape);
    EXPECT_GE(shape->width, 1);
    EXPECT_EQ(shape->rgba.size(), size_t(shape->width) * size_t(shape->height) * 4);
    EXPECT_EQ(shape->shapeID, CursorSendPolicy::shapeID(*shape));

    // With the server gone the reader finds nothing, though it tries to connect again. Another
    // test's server may take the display's number as soon as it is free, and would then be
    // found: the answers only count while no server listens on that number.
    const std::string socket = "/tmp/.X11-unix/X" + server.display().substr(1);
    server.kill();
    const auto gone = reader.location();
    const auto noShape = reader.currentShape();
    if (std::filesystem::exists(socket)) return;
    EXPECT_EQ(gone, std::nullopt);
    EXPECT_EQ(noShape, std::nullopt);
}

} // namespace
} // namespace vx
