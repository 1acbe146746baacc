#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "VXHostKit/streaming/FocusEncoder.h"
#include "platform/capture/PixelConvert.h"
#include "support/StillImageDecode.h"
#include "support/XPainter.h"

// Debian 12's x265 leaks about 6 KB of its own per encoder it opens, and libheif opens one per
// HEIC picture: not ours to fix here, and it would hide our own leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace vx {
namespace {

using Codec = VXFocusFrame::Codec;

using RGB = test::RGBPicture;
using test::decodeHEIC;
using test::decodeJPEG;
using test::rgbPSNR;

NV12Image picture(int w, int h, const std::vector<uint8_t>& bgrx) {
    NV12Image pic(w, h);
    convertBGRXToNV12(bgrx.data(), size_t(w) * 4, {0, 0, w, h}, pic);
    return pic;
}

// What the picture's `area` is in R,G,B, as the encoder's input should be.
RGB reference(const NV12Image& pic, PixelRect area) {
    RGB out{area.width, area.height, std::vector<uint8_t>(size_t(area.width) * area.height * 3)};
    convertNV12ToRGB(pic, area.x, area.y, area.width, area.height, out.px.data(),
                     size_t(area.width) * 3);
    return out;
}

TEST(FocusEncoder, PiecesAreCutToEvenRectanglesAndWrittenAsJPEG) {
    const NV12Image pic = picture(640, 360, test::testPattern(640, 360, 5));
    FocusEncoder jpeg(Codec::jpeg, 0.7);
    EXPECT_EQ(jpeg.codec(), Codec::jpeg);
    struct Case {
        std::optional<PixelRect> crop;
        PixelRect area;
    };
    const Case cases[] = {
        {PixelRect{10, 6, 92, 96}, {10, 6, 92, 96}},
        // Odd edges widen to the chroma grid.
        {PixelRect{11, 7, 91, 95}, {10, 6, 92, 96}},
        // Partly outside: the inside part.
        {PixelRect{600, 350, 100, 100}, {600, 350, 40, 10}},
        // Wholly outside, or none: the whole picture.
        {PixelRect{700, 0, 10, 10}, {0, 0, 640, 360}},
        {std::nullopt, {0, 0, 640, 360}},
    };
    for (const Case& c : cases) {
        auto out = jpeg.encode(pic, c.crop);
        ASSERT_TRUE(out);
        RGB back = decodeJPEG(out->bytes);
        EXPECT_EQ(back.width, c.area.width);
        EXPECT_EQ(back.height, c.area.height);
        EXPECT_GE(rgbPSNR(back, reference(pic, c.area)), 28) << c.area.x << "," << c.area.y;
    }
}

TEST(FocusEncoder, KeysAreWrittenWholeAsHEIC) {
    if (!FocusEncoder::canEncode(Codec::heic)) GTEST_SKIP() << "no HEIC writing here";
    const NV12Image pic = picture(640, 360, test::testPattern(640, 360, 9));
    FocusEncoder heic(Codec::heic, 0.5);
    auto out = heic.encode(pic, std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_GT(out->encodeUs, 0u);
    RGB back = decodeHEIC(out->bytes);
    ASSERT_EQ(back.width, 640);
    ASSERT_EQ(back.height, 360);
    EXPECT_GE(rgbPSNR(back, reference(pic, {0, 0, 640, 360})), 30);
}

TEST(FocusEncoder, ImagesOverOneMebibyteAreRefused) {
    std::mt19937 rng(1);
    std::vector<uint8_t> noise(size_t(1280) * 720 * 4);
    for (auto& b : noise)
        b = uint8_t(rng());
    const NV12Image pic = picture(1280, 720, noise);
    FocusEncoder jpeg(Codec::jpeg, 1.0);
    EXPECT_EQ(jpeg.encode(pic, std::nullopt), std::nullopt);
    // The same picture at a lower quality fits.
    jpeg.setQuality(0.3);
    auto out = jpeg.encode(pic, std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_LE(out->bytes.size(), VXFocusFrame::maxImageBytes);
}

} // namespace
} // namespace vx
