/*
 * Checks the BGRX to NV12 conversion from four sides: against a floating-point BT.709 model,
 * against fixed codes for six colours, on partial rectangles, and between instruction sets. The
 * rectangle scaling helper gets its own table of cases. Random pictures come from a seeded
 * generator, so a failure repeats with the same pixels. The formula test allows one step of
 * rounding error, while the comparisons between conversions demand identical bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/capture/PixelConvert.h"

namespace vx {
namespace {

// Rows are packed without padding, so the stride is w * 4. The fourth byte of each pixel is random
// too, which means a conversion that let it leak into the result would fail the comparisons.
std::vector<uint8_t> randomBGRX(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    for (auto& b : px)
        b = uint8_t(rng());
    return px;
}

// BT.709, video range, in double precision.
struct YCbCr {
    double y, cb, cr;
};
// Takes the channels in memory order, blue first. Dividing by 2 * (1 - kb) scales the blue
// difference to half the channel range: for pure blue luma is 18.4, (255 - 18.4) / 1.8556 is
// 127.5, and 224 / 255 of that is 112, giving Cb 240.
YCbCr reference(double b, double g, double r) {
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    double luma = kr * r + kg * g + kb * b;
    return {16 + 219.0 / 255 * luma, 128 + 224.0 / 255 * (b - luma) / (2 * (1 - kb)),
            128 + 224.0 / 255 * (r - luma) / (2 * (1 - kr))};
}

TEST(PixelConvert, MatchesTheBT709VideoRangeFormulaWithinOneStep) {
    // Sizes that exercise the 16-pixel SIMD blocks, their scalar tails and odd edges.
    const std::pair<int, int> sizes[] = {{64, 4}, {37, 5}, {18, 3}, {1, 1}, {130, 2}};
    for (auto [w, h] : sizes) {
        auto src = randomBGRX(w, h, uint32_t(w * 31 + h));
        NV12Image img(w, h);
        convertBGRXToNV12(src.data(), size_t(w) * 4, {0, 0, w, h}, img);
        // Holds the largest error over both planes, so each size yields one verdict instead of one
        // failure per pixel.
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = &src[(size_t(y) * w + x) * 4];
                double want = reference(p[0], p[1], p[2]).y;
                worst = std::max(worst, std::abs(int(std::lround(want)) -
                                                 img.y()[size_t(y) * img.yStride() + x]));
            }
        for (int cy = 0; cy < img.chromaHeight(); ++cy)
            for (int cx = 0; cx < img.chromaWidth(); ++cx) {
                // The chroma sample averages the 2x2 block; edges repeat their last pixel.
                double b = 0, g = 0, r = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        // Clamping repeats the last column or row when a block hangs over an odd
                        // edge. In the 1x1 picture all four taps read pixel 0,0, so its chroma is
                        // that pixel's own.
                        int x = std::min(w - 1, 2 * cx + dx), y = std::min(h - 1, 2 * cy + dy);
                        const uint8_t* p = &src[(size_t(y) * w + x) * 4];
                        b += p[0] / 4.0;
                        g += p[1] / 4.0;
                        r += p[2] / 4.0;
                    }
                YCbCr want = reference(b, g, r);
                // Cb and Cr are interleaved, so a chroma column takes two bytes and cx is doubled,
                // while cy counts rows of the half-height plane.
                const uint8_t* uv = img.uv() + size_t(cy) * img.uvStride() + 2 * cx;
                worst = std::max(worst, std::abs(int(std::lround(want.cb)) - uv[0]));
                worst = std::max(worst, std::abs(int(std::lround(want.cr)) - uv[1]));
            }
        EXPECT_LE(worst, 1) << w << "x" << h;
    }
}

TEST(PixelConvert, PrimaryColoursLandOnTheirBT709Codes) {
    struct Case {
        uint8_t b, g, r;
        uint8_t y, cb, cr;
    };
    // Each row is blue, green, red and then the expected Y, Cb, Cr. Red, for example, has luma
    // 0.2126 * 255 = 54.2, so Y is 16 + 46.6, rounded to 63.
    const Case cases[] = {
        {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},  {128, 128, 128, 126, 128, 128},
        {0, 0, 255, 63, 102, 240},      {0, 255, 0, 173, 42, 26}, {255, 0, 0, 32, 240, 118},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> src(16 * 2 * 4);
        for (size_t i = 0; i < src.size(); i += 4) {
            src[i] = c.b;
            src[i + 1] = c.g;
            src[i + 2] = c.r;
        }
        NV12Image img(16, 2);
        convertBGRXToNV12(src.data(), 64, {0, 0, 16, 2}, img);
        // The picture is one flat colour, so any sample would do. Bytes 4 and 5 of the chroma row
        // are the Cb and Cr of its third column.
        EXPECT_EQ(img.y()[5], c.y) << int(c.b) << "," << int(c.g) << "," << int(c.r);
        EXPECT_EQ(img.uv()[4], c.cb);
        EXPECT_EQ(img.uv()[5], c.cr);
    }
}

TEST(PixelConvert, ARectangleIsWidenedToEvenCoordinatesAndNothingElseIsTouched) {
    const int w = 40, h = 20;
    auto src = randomBGRX(w, h, 7);
    NV12Image whole(w, h), part(w, h);
    convertBGRXToNV12(src.data(), w * 4, {0, 0, w, h}, whole);
    // Zeroing both planes first turns a write outside the rectangle into a visible difference,
    // since the loops below expect 0 there.
    std::memset(part.y(), 0, part.yStride() * h);
    std::memset(part.uv(), 0, part.uvStride() * part.chromaHeight());
    convertBGRXToNV12(src.data(), w * 4, {5, 3, 20, 10}, part); // becomes 4,2 .. 26,14
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Columns 5 to 24 and rows 3 to 12 are asked for; rounding the start down and the end
            // up to even gives 4 to 25 and 2 to 13, so no 2x2 chroma block is converted in part.
            bool inside = x >= 4 && x < 26 && y >= 2 && y < 14;
            uint8_t got = part.y()[size_t(y) * part.yStride() + x];
            uint8_t want = inside ? whole.y()[size_t(y) * whole.yStride() + x] : 0;
            ASSERT_EQ(got, want) << x << "," << y;
        }
    for (int cy = 0; cy < h / 2; ++cy)
        for (int i = 0; i < w; ++i) {
            // The same rectangle halved: chroma columns 2 to 12 and rows 1 to 6. Dividing i by 2
            // maps both bytes of a Cb, Cr pair to their column.
            bool inside = i / 2 >= 2 && i / 2 < 13 && cy >= 1 && cy < 7;
            uint8_t got = part.uv()[size_t(cy) * part.uvStride() + i];
            uint8_t want = inside ? whole.uv()[size_t(cy) * whole.uvStride() + i] : 0;
            ASSERT_EQ(got, want) << i << "," << cy;
        }
    // Rectangles reaching outside the picture are clipped.
    convertBGRXToNV12(src.data(), w * 4, {-10, -10, 100, 100}, part);
    for (int y = 0; y < h; ++y)
        EXPECT_EQ(std::memcmp(part.y() + y * part.yStride(), whole.y() + y * whole.yStride(), w),
                  0);
}

TEST(PixelConvert, EveryInstructionSetGivesTheSameCodes) {
    // A screen-wide row pair plus an odd tail, with the extremes of every channel among random
    // pixels: the wide paths split each coefficient in two and must lose nothing doing so.
    const int w = 1931, h = 5;
    auto src = randomBGRX(w, h, 99);
    // Every seventh pixel becomes black or white in turn: byte 0 gets 0, byte 28 gets 255, byte 56
    // gets 0. As 7 is odd, the extremes drift through all positions of a 16-pixel block.
    for (size_t i = 0; i < src.size(); i += 4 * 7)
        for (size_t c = 0; c < 3; ++c)
            src[i + c] = (i / 28) % 2 ? 255 : 0;
    NV12Image want(w, h);
    convertBGRXToNV12(src.data(), size_t(w) * 4, {0, 0, w, h}, want, ConvertPath::scalar);
    for (ConvertPath path : convertPaths()) {
        NV12Image got(w, h);
        convertBGRXToNV12(src.data(), size_t(w) * 4, {0, 0, w, h}, got, path);
        // Only the w picture bytes of a row are compared; what lies between them and the stride is
        // not part of the result.
        for (int y = 0; y < h; ++y)
            ASSERT_EQ(std::memcmp(got.y() + y * got.yStride(), want.y() + y * want.yStride(), w),
                      0)
                << "path " << int(path) << " row " << y;
        for (int y = 0; y < got.chromaHeight(); ++y)
            ASSERT_EQ(std::memcmp(got.uv() + y * got.uvStride(), want.uv() + y * want.uvStride(),
                                  size_t(got.chromaWidth()) * 2),
                      0)
                << "path " << int(path) << " chroma row " << y;
    }
}

TEST(PixelConvert, ScaledRectangleCoversWhatAChangeCanReach) {
    struct Case {
        PixelRect in;
        int sw, sh, dw, dh;
        PixelRect want;
    };
    // The wanted rectangles reach two pixels past the scaled edges and are then clipped. Halving
    // 100..110 gives 50..55, widened to 48..57, hence width 9. For 999..1000 the scaled span
    // rounds out to 499..500 and widens to 497..502, which the 500-pixel target cuts to width 3.
    // An empty input stays empty.
    const Case cases[] = {
        {{100, 100, 10, 10}, 1000, 1000, 500, 500, {48, 48, 9, 9}},
        {{0, 0, 1000, 1000}, 1000, 1000, 500, 500, {0, 0, 500, 500}},
        {{999, 999, 1, 1}, 1000, 1000, 500, 500, {497, 497, 3, 3}},
        {{10, 20, 30, 40}, 100, 100, 200, 200, {18, 38, 64, 84}},
        {{0, 0, 0, 0}, 100, 100, 50, 50, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scaledRect(c.in, c.sw, c.sh, c.dw, c.dh), c.want)
            << c.in.x << "," << c.in.y << " " << c.in.width << "x" << c.in.height;
}

} // namespace
} // namespace vx
