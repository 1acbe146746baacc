/*
 * Checks that dirty rectangles of an NV12 picture become delta frames which rebuild that picture
 * exactly on the receiving side. Small helpers paint repeatable pictures and compare areas of
 * them. The first tests use the builder alone, to see what it refuses and what it produces. The
 * last joins it to a session and an applier in a loop where each turn needs the previous frame
 * committed, applied and acknowledged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "VXHostKit/streaming/DeltaFrameBuilder.h"
#include "VXHostKit/streaming/DeltaSession.h"
#include "VXWire/delta/VXDeltaApplier.h"
#include "VXWire/media/VXNV12.h"

namespace vx {
namespace {

// A desktop-like picture: a flat background with a few lines of "text" and a coloured block.
NV12Image desktop(int32_t w, int32_t h, uint32_t seed = 3) {
    NV12Image img(w, h);
    std::memset(img.y(), 235, img.yStride() * size_t(h));
    std::memset(img.uv(), 128, img.uvStride() * size_t(img.chromaHeight()));
    std::mt19937 rng(seed);
    for (int32_t line = 4; line + 12 < h; line += 24)
        for (int32_t x = 8; x + 6 < w; x += 7)
            for (int32_t r = 0; r < 12; ++r)
                if (rng() % 3 == 0) img.y()[size_t(line + r) * img.yStride() + size_t(x)] = 30;
    // Only the first byte of each chroma pair changes. One sample spans two pixels, so w / 4
    // samples colour the left half: for w = 320, columns 0 to 159.
    for (int32_t t = 0; t < img.chromaHeight() / 3; ++t)
        for (int32_t x = 0; x < w / 4; ++x)
            img.uv()[size_t(t) * img.uvStride() + size_t(2 * x)] = 90;
    return img;
}

// Paints a hatched 9 x 14 mark and one chroma byte under its top left corner. Nothing is clipped,
// so the caller must keep the whole mark inside the picture.
void drawGlyph(NV12Image& img, int32_t x, int32_t y, uint8_t luma, uint8_t cb) {
    for (int32_t r = 0; r < 14; ++r)
        for (int32_t c = 0; c < 9; ++c)
            if ((r + c) % 3) img.y()[size_t(y + r) * img.yStride() + size_t(x + c)] = luma;
    img.uv()[size_t(y / 2) * img.uvStride() + size_t(x)] = cb;
}

bool samePixels(const NV12Image& a, const NV12Image& b, const VXPixelRect& r) {
    return VXNV12::copy(r, a) == VXNV12::copy(r, b);
}

// A missing picture gives no grid, and neither does one that rounds down to nothing: 3 x 1 becomes
// 2 x 0.
TEST(DeltaFrameBuilder, CellGridOfAPictureRoundsItsSizeDownToEven) {
    EXPECT_EQ(DeltaFrameBuilder::cellGrid(nullptr, 16), nullptr);
    NV12Image tiny(3, 1);
    EXPECT_EQ(DeltaFrameBuilder::cellGrid(&tiny, 16), nullptr);

    NV12Image odd = desktop(101, 51);
    auto g = DeltaFrameBuilder::cellGrid(&odd, 16);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->width, 100);
    EXPECT_EQ(g->height, 50);
    EXPECT_EQ(*g, CellGrid::hash(100, 50, 16, odd.y(), odd.yStride(), odd.uv(), odd.uvStride()));
    // The odd last column and row are not looked at.
    odd.y()[size_t(50) * odd.yStride() + 100] ^= 0xFF;
    EXPECT_EQ(*DeltaFrameBuilder::cellGrid(&odd, 16), *g);
}

// One bad rectangle refuses the frame even beside a good one. Right and bottom edges are
// exclusive: 84 + 16 = 100 fits, 86 + 16 = 102 does not. In the area case both rectangles are
// valid alone, but 256 + 6400 pixels exceed the 6400 of the picture.
TEST(DeltaFrameBuilder, AnyUnusableRectangleRefusesTheWholeFrame) {
    NV12Image img = desktop(101, 64); // rounded to 100 x 64
    const VXPixelRect good{0, 0, 16, 16};
    const struct {
        const char* name;
        std::vector<VXPixelRect> rects;
        bool built;
    } cases[] = {
        {"even and inside", {good, {84, 48, 16, 16}}, true},
        {"the whole rounded picture", {{0, 0, 100, 64}}, true},
        {"more area than the picture", {good, {0, 0, 100, 64}}, false},
        {"odd x", {good, {1, 0, 16, 16}}, false},
        {"odd height", {good, {0, 0, 16, 15}}, false},
        {"past the rounded width", {good, {86, 0, 16, 16}}, false},
        {"past the height", {good, {0, 50, 16, 16}}, false},
        {"negative origin", {good, {-2, 0, 16, 16}}, false},
        {"negative size", {good, {20, 20, -2, 4}}, false},
        {"empty", {good, {20, 20, 0, 4}}, false},
        {"no rectangles", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = DeltaFrameBuilder::regions(&img, c.rects, VXDeltaCodec::lz4);
        EXPECT_EQ(built.has_value(), c.built);
        if (built) {
            EXPECT_EQ(built->width, 100);
            EXPECT_EQ(built->height, 64);
            EXPECT_EQ(built->regions.size(), c.rects.size());
        }
    }
    EXPECT_FALSE(DeltaFrameBuilder::regions(nullptr, std::vector{good}, VXDeltaCodec::lz4));
}

TEST(DeltaFrameBuilder, NeverBuildsWhatTheDeviceWouldRefuse) {
    NV12Image img = desktop(256, 64);
    std::vector<VXPixelRect> many;
    for (int64_t i = 0; i < 65; ++i)
        many.push_back({(i % 16) * 16, (i / 16) * 16, 16, 16});
    EXPECT_FALSE(DeltaFrameBuilder::regions(&img, many, VXDeltaCodec::lz4));
    // The 64 rectangles that remain tile the 256 x 64 picture exactly, sixteen across and four
    // down.
    many.pop_back();
    EXPECT_TRUE(DeltaFrameBuilder::regions(&img, many, VXDeltaCodec::lz4));

    // The rectangle is even, small and inside the picture, so the refusal comes from the picture's
    // own width.
    NV12Image wide(8194, 4);
    std::memset(wide.y(), 0, wide.yStride() * 4);
    std::memset(wide.uv(), 128, wide.uvStride() * 2);
    EXPECT_FALSE(DeltaFrameBuilder::regions(&wide, std::vector<VXPixelRect>{{0, 0, 16, 4}},
                                            VXDeltaCodec::raw));
}

// Identifier, base, capture time and tile size all differ, so a swapped pair of arguments would
// show. Regions must keep the order of the rectangles.
TEST(DeltaFrameBuilder, BuildsAFrameWithItsHeaderAndCompressedRegions) {
    NV12Image img = desktop(128, 64);
    const std::vector<VXPixelRect> rects{{16, 0, 32, 16}, {96, 32, 32, 32}};
    for (VXDeltaCodec codec : {VXDeltaCodec::lz4, VXDeltaCodec::lzfse}) {
        SCOPED_TRACE(codec.name());
        for (bool chainStart : {false, true}) {
            auto f = DeltaFrameBuilder::build(&img, rects, 12, 11, 777, 16, codec, chainStart);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->flags, chainStart ? VXDeltaFrame::Flag::chainStart : 0);
            EXPECT_EQ(f->frameID, 12u);
            EXPECT_EQ(f->baseFrameID, 11u);
            EXPECT_EQ(f->captureTsUs, 777u);
            EXPECT_EQ(f->tileSize, 16);
            EXPECT_EQ(f->width, 128);
            EXPECT_EQ(f->height, 64);
            ASSERT_EQ(f->regions.size(), 2u);
            for (size_t i = 0; i < rects.size(); ++i) {
                EXPECT_EQ(f->regions[i].rect, rects[i]);
                EXPECT_EQ(f->regions[i].decodedNV12(), VXNV12::copy(rects[i], img));
            }
            // The flat picture compresses.
            EXPECT_EQ(f->regions[1].codec, codec);
        }
    }
    EXPECT_FALSE(DeltaFrameBuilder::build(&img, std::vector<VXPixelRect>{{1, 0, 2, 2}}, 1, 0, 0, 16,
                                          VXDeltaCodec::lz4, false));
}

// The whole host path against the device's own judge and its decoder: a picture changes glyph by
// glyph, each change is hashed, planned, decided, built and encoded; the device parses each
// frame, has it judged by its applier, pastes the regions onto the picture it shows and must end
// up with the host's picture, byte for byte, in every region and everywhere else.
TEST(DeltaFrameBuilder, DeltasRebuildTheHostPictureOnTheDevice) {
    constexpr int32_t w = 320, h = 180;
    NV12Image host = desktop(w, h);
    DeltaSession session(DeltaPolicy::Mode::on, DirtyRegionPlanner(), DeltaPolicy(),
                         VXDeltaCodec::lz4, true);
    session.setClientSupportsDelta(true);

    // The first frame goes as a full frame; the device shows it exactly (a lossless stand-in
    // for the video path, whose losses the deltas never repair outside their regions).
    uint64_t now = 1'000'000;
    auto hashed = session.grid(&host);
    ASSERT_TRUE(hashed);
    auto first = session.decide(*hashed->grid, hashed->us, std::nullopt, now, false);
    ASSERT_EQ(first.decision.kind, DeltaPolicy::Decision::Kind::fullFrame);
    // Until a full frame is committed there is no base for a delta. The grid goes in with it, for
    // later pictures to be compared with.
    session.commit(first.decision, hashed->grid, now, std::nullopt, now, std::nullopt);
    session.h264Sent(now, 1);
    NV12Image device(w, h);
    std::memcpy(device.y(), host.y(), host.yStride() * h);
    std::memcpy(device.uv(), host.uv(), host.uvStride() * size_t(host.chromaHeight()));
    VXDeltaApplier applier;
    // The first delta names frame 1 as its base, so the applier must first learn that this picture
    // is on show.
    applier.videoDisplayed(1, w, h);

    uint32_t frameID = 1;
    int deltas = 0;
    for (int glyph = 0; glyph < 24; ++glyph) {
        // Steps of 100 ms are too far apart to count as motion, and 24 of them take 2.4 s, well
        // within the 10 s a chain may last.
        now += 100'000;
        drawGlyph(host, 10 + (glyph % 12) * 25, 40 + (glyph / 12) * 70, uint8_t(20 + glyph),
                  uint8_t(100 + glyph));
        hashed = session.grid(&host);
        ASSERT_TRUE(hashed);
        auto out = session.decide(*hashed->grid, hashed->us, std::nullopt, now, false);
        ASSERT_TRUE(out.decision.isDelta()) << glyph;
        // Each frame builds on the one before: 2 on base 1, then 3 on base 2. The chain length
        // below is read before commit() adds this frame, so it is zero only for the first.
        const uint32_t id = frameID + 1;
        auto frame = DeltaFrameBuilder::build(&host, out.decision.regions, id, frameID, now,
                                              session.planner().config().cell, session.codec(),
                                              session.chainLength() == 0);
        ASSERT_TRUE(frame);
        const Bytes wire = frame->encode();
        // The budget judges encoded bytes, so encoding comes first. The commit waits until the
        // size is accepted; otherwise the session could take as its base a frame the device never
        // got.
        ASSERT_TRUE(session.budget(int64_t(wire.size()) + 20, now));
        session.commit(out.decision, hashed->grid, now, id, std::nullopt, std::nullopt);
        frameID = id;

        auto parsed = VXDeltaFrame::parse(wire);
        ASSERT_TRUE(parsed) << describe(parsed.error());
        EXPECT_EQ(parsed->flags & VXDeltaFrame::Flag::chainStart, glyph == 0 ? 1 : 0);
        // The applier judges the frame before any pixel is pasted and hears of success only
        // afterwards, so its acknowledgement stands for pixels already in place.
        ASSERT_EQ(applier.decide(*parsed), VXDeltaApplier::Decision::apply);
        for (const VXDeltaRegion& region : parsed->regions) {
            auto pixels = region.decodedNV12();
            ASSERT_TRUE(pixels);
            VXNV12::paste(*pixels, region.rect, device);
            EXPECT_TRUE(samePixels(device, host, region.rect));
        }
        applier.applied(*parsed);
        // Acknowledging every turn keeps unconfirmed deltas from piling up and forcing a full
        // frame.
        session.clientAcked(applier.ack().lastFrameID);
        ++deltas;
    }
    EXPECT_EQ(deltas, 24);
    EXPECT_EQ(applier.stats().applied, 24);
    // Comparing the whole picture also catches a change that no region covered, which the check on
    // each region cannot see.
    EXPECT_TRUE(samePixels(device, host, {0, 0, w, h}));
}

} // namespace
} // namespace vx
