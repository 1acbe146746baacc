#include <gtest/gtest.h>

#include <libheif/heif.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "VXHostKit/streaming/FocusEncoder.h"
#include "platform/capture/PixelConvert.h"
#include "support/XPainter.h"

// Debian 12's x265 leaks about 6 KB of its own per encoder it opens, and libheif opens one per
// HEIC picture: not ours to fix here, and it would hide our own leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace vx {
namespace {

using Codec = VXFocusFrame::Codec;

struct RGB {
    int width = 0, height = 0;
    std::vector<uint8_t> px;
};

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

double psnr(const RGB& a, const RGB& b) {
    if (a.px.size() != b.px.size() || a.px.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.px.size(); ++i)
        sum += (double(a.px[i]) - b.px[i]) * (double(a.px[i]) - b.px[i]);
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.px.size()) / sum);
}

RGB decodeJPEG(const Bytes& jpeg) {
    RGB out;
    tjhandle h = tjInitDecompress();
    int sub = 0, cs = 0;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &out.width, &out.height, &sub, &cs) == 0) {
        out.px.resize(size_t(out.width) * out.height * 3);
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), out.px.data(), out.width, 0, out.height,
                          TJPF_RGB, 0) != 0)
            out = {};
    }
    tjDestroy(h);
    return out;
}

RGB decodeHEIC(const Bytes& heic) {
    RGB out;
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* img = nullptr;
    if (heif_context_read_from_memory_without_copy(ctx, heic.data(), heic.size(), nullptr).code ==
            heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
                .code == heif_error_Ok) {
        out.width = heif_image_get_width(img, heif_channel_interleaved);
        out.height = heif_image_get_height(img, heif_channel_interleaved);
        int stride = 0;
        const uint8_t* plane =
            heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
        out.px.resize(size_t(out.width) * out.height * 3);
        for (int y = 0; y < out.height; ++y)
            std::memcpy(&out.px[size_t(y) * out.width * 3], plane + size_t(y) * size_t(stride),
                        size_t(out.width) * 3);
    }
    if (img) heif_image_release(img);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(ctx);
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
        EXPECT_GE(psnr(back, reference(pic, c.area)), 28) << c.area.x << "," << c.area.y;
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
    EXPECT_GE(psnr(back, reference(pic, {0, 0, 640, 360})), 30);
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
